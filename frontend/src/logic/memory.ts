// The memory tree and the skills as the Memory page sees them: records the
// core answers (the changes a model asked for among them), the chunked upload
// of a note attachment, and the references a note's Markdown makes to its
// attachments.
import type { Client } from "../bridge/client";
import { Cmd } from "../bridge/names";

export type MemoryType = "dictionary" | "style" | "user" | "preference" | "note";

export interface MemoryFile {
  meta: { id: string; title: string; type: MemoryType; created_at: string; updated_at: string; description?: string };
  content: string;
  revision: string;
}

export interface NoteSummary {
  id: string;
  title: string;
  body_preview: string;
  updated_at: string;
  type: MemoryType;
  description?: string;
  heading_titles?: string[];
  always_load_role?: string;
}

export type SkillScope = "voice_input" | "voice_assistant";

export interface SkillEntry {
  name: string;
  description: string;
  content: string;
  scope: SkillScope;
  enabled: boolean;
  source: "builtin" | "user";
}

export interface KnowledgeAsset {
  displayName: string;
  relativePath: string;
  kind: "image" | "video" | "audio" | "document" | "file";
  mimeType: string;
  sizeBytes: number;
  markdown: string;
}

interface UploadStart {
  uploadId: string;
  nextOffset: number;
  maxChunkBytes: number;
}

// A change a model asked for in the memory, held until the user accepts it.
export interface HeldChange {
  id: string;
  path: string;
  kind: "style" | "dictionary" | "note" | "file";
  name: string;
  action: "write" | "delete";
  creates: boolean;
  text: string;
  current: string | null;
  // The revision of `current`, handed back with an accept: a file changed
  // since the user saw it is not overwritten unseen.
  currentRevision: string;
  by: string;
  heldAt: string;
}

// The message of a held change's heading: what it would do to what.
export function heldHeading(change: HeldChange): { key: "memory.held.style" | "memory.held.dictionary" | "memory.held.noteNew" | "memory.held.noteWrite" | "memory.held.noteDelete" | "memory.held.fileWrite" | "memory.held.fileDelete"; name: string } {
  const { kind, action, name } = change;
  if (kind === "style" || kind === "dictionary") return { key: `memory.held.${kind}`, name };
  if (kind === "note") return { key: action === "delete" ? "memory.held.noteDelete" : change.creates ? "memory.held.noteNew" : "memory.held.noteWrite", name };
  return { key: action === "delete" ? "memory.held.fileDelete" : "memory.held.fileWrite", name };
}

// The lines of `current` that `proposed` no longer holds, in their order: a
// change is the whole new text, so one new line can stand for several lost.
// Each line counts as often as it occurs; a line only moved is not lost.
export function removedLines(current: string | null, proposed: string): string[] {
  if (current === null) return [];
  const left = new Map<string, number>();
  for (const line of proposed.split(/\r?\n/)) left.set(line, (left.get(line) ?? 0) + 1);
  const out: string[] = [];
  for (const line of current.split(/\r?\n/)) {
    const n = left.get(line) ?? 0;
    if (n > 0) left.set(line, n - 1);
    else if (line.trim() !== "") out.push(line);
  }
  return out;
}

// The core's answer when a save was made from a stale copy of a note.
export const REVISION_CONFLICT = "MEMORY_REVISION_CONFLICT";

// The front end sends 1 MiB per chunk, well inside the core's 4 MiB limit.
export const CHUNK_BYTES = 1024 * 1024;

// The always-loaded notes keep their names and cannot be deleted.
export function isBuiltInKnowledge(title: string): boolean {
  return title === "About Me" || title === "FAQ";
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(binary);
}

export interface UploadFile {
  name: string;
  type: string;
  size: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

// Sends a file in chunks and publishes it; a failure cancels the upload on
// the core's side and is thrown on.
export async function uploadAttachment(
  client: Client,
  file: UploadFile,
  source: "paste" | "drop",
  onProgress: (sent: number, total: number) => void = () => undefined,
  chunkBytes = CHUNK_BYTES,
): Promise<KnowledgeAsset> {
  const start = await client.invoke<UploadStart>(Cmd.beginKnowledgeAssetUpload, {
    fileName: file.name,
    mediaType: file.type || null,
    totalBytes: file.size,
    source,
  });
  const chunk = Math.min(chunkBytes, start.maxChunkBytes || chunkBytes);
  try {
    let offset = start.nextOffset ?? 0;
    onProgress(offset, file.size);
    while (offset < file.size) {
      const end = Math.min(file.size, offset + chunk);
      const bytes = new Uint8Array(await file.slice(offset, end).arrayBuffer());
      await client.invoke(Cmd.appendKnowledgeAssetUploadChunk, { uploadId: start.uploadId, chunkBase64: bytesToBase64(bytes), offset });
      offset = end;
      onProgress(offset, file.size);
    }
    return await client.invoke<KnowledgeAsset>(Cmd.commitKnowledgeAssetUpload, { uploadId: start.uploadId });
  } catch (error) {
    await client.invoke(Cmd.abortKnowledgeAssetUpload, { uploadId: start.uploadId }).catch(() => undefined);
    throw error;
  }
}

// The managed attachments a note links, once each, in order.
export function managedReferences(markdown: string): string[] {
  const seen = new Set<string>();
  const pattern = /\]\(<?(\.\/\.?assets\/[^)\s>]+)>?/g;
  for (let match = pattern.exec(markdown); match; match = pattern.exec(markdown)) seen.add(match[1]);
  return Array.from(seen);
}

// The file name a reference names, for showing it.
export function referenceName(reference: string): string {
  const name = reference.replace(/^\.\/\.?assets\//, "");
  try {
    return decodeURIComponent(name);
  } catch {
    return name;
  }
}

// A link appended to the note's text on its own line.
export function appendLink(content: string, markdown: string): string {
  if (content.length === 0) return `${markdown}\n`;
  return `${content}${content.endsWith("\n") ? "" : "\n"}${markdown}\n`;
}
