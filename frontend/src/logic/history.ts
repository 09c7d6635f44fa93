// The history list: records as "get_transcriptions" and the
// "transcription-added"/"transcription-updated" events carry them.

export interface TokenUsage {
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  credits?: number;
}

export interface OutputSummary {
  schema_version?: number;
  attachment_count?: number;
  text_delivery?: string;
  attachment_delivery?: string;
  send_verification?: string;
  detail_state?: string;
}

export interface TranscriptionRecord {
  id: string;
  text: string;
  original_text?: string;
  normalized_text?: string;
  ai_corrected_text?: string;
  ai_token_usage?: TokenUsage;
  ai_duration_ms?: number;
  ai_model?: string;
  asr_provider?: string;
  asr_model?: string;
  asr_duration_ms?: number;
  timestamp: number;
  audio_file: string;
  duration_ms: number;
  status?: string;
  error_message?: string;
  focus_info?: { app_name: string; window_title?: string };
  record_type?: string;
  voice_instruction?: string;
  screenshot_path?: string;
  screenshot_paths?: string[];
  agent_run_id?: string;
  output_summary?: OutputSummary;
}

export interface TranscriptionStore {
  version: string;
  records: TranscriptionRecord[];
}

function isRecord(value: unknown): value is TranscriptionRecord {
  const r = value as TranscriptionRecord;
  return !!r && typeof r === "object" && typeof r.id === "string" && typeof r.text === "string";
}

export function recordsOf(store: unknown): TranscriptionRecord[] {
  const records = (store as TranscriptionStore | null)?.records;
  return Array.isArray(records) ? records.filter(isRecord) : [];
}

// New records go first; an update replaces the record in place.
export function applyAdded(list: readonly TranscriptionRecord[], record: unknown): TranscriptionRecord[] {
  if (!isRecord(record)) return [...list];
  return [record, ...list.filter((r) => r.id !== record.id)];
}

export function applyUpdated(list: readonly TranscriptionRecord[], record: unknown): TranscriptionRecord[] {
  if (!isRecord(record)) return [...list];
  const index = list.findIndex((r) => r.id === record.id);
  if (index < 0) return [record, ...list];
  const next = [...list];
  next[index] = record;
  return next;
}

export function removeRecord(list: readonly TranscriptionRecord[], id: string): TranscriptionRecord[] {
  return list.filter((r) => r.id !== id);
}

export type RecordStatus = "success" | "error" | "processing" | "empty" | "cancelled";

export function statusOf(record: TranscriptionRecord): RecordStatus {
  const s = record.status ?? "success";
  return (["success", "error", "processing", "empty", "cancelled"] as const).includes(s as RecordStatus)
    ? (s as RecordStatus)
    : "success";
}

export function isAssistant(record: TranscriptionRecord): boolean {
  return record.record_type === "voice_assistant";
}

// A record can be recognised again when its work is over and it kept audio.
export function canRetry(record: TranscriptionRecord): boolean {
  return statusOf(record) !== "processing" && record.audio_file.trim() !== "";
}

// The text a record gives to copy: only a finished one holds what was said.
// Empty, cancelled and failed records keep a stored placeholder or an error
// message in `text`, which is no dictation.
export function copyableText(record: TranscriptionRecord): string | null {
  return statusOf(record) === "success" && record.text.trim() !== "" ? record.text : null;
}

// What a record without a dictated text shows in place of its stored
// placeholder, which is written in one language only.
export function placeholderKey(record: TranscriptionRecord): "history.textEmpty" | "history.textCancelled" | null {
  const status = statusOf(record);
  if (status === "empty") return "history.textEmpty";
  if (status === "cancelled") return "history.textCancelled";
  return null;
}

// What a failed record says in place of its stored text, which is the core's
// English "Transcription failed:" in front of the reason (also where nothing
// was sent to be transcribed): the reason alone, in the user's words.
const STORED_FAILURE_PREFIX = "Transcription failed:";
export function failureText(record: TranscriptionRecord): string {
  const reason = record.error_message?.trim();
  if (reason) return reason;
  const text = record.text.trim();
  return text.startsWith(STORED_FAILURE_PREFIX) ? text.slice(STORED_FAILURE_PREFIX.length).trim() : text;
}

// The output detail exists only where the summary says it was stored.
export function hasOutputDetail(record: TranscriptionRecord): boolean {
  return !!record.output_summary;
}

export function matches(record: TranscriptionRecord, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [record.text, record.original_text, record.voice_instruction, record.focus_info?.app_name]
    .filter((s): s is string => typeof s === "string")
    .some((s) => s.toLowerCase().includes(q));
}

export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.round(ms / 1000));
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}:${String(seconds).padStart(2, "0")}`;
}

export function formatTime(seconds: number, locale: string): string {
  const date = new Date(seconds * 1000);
  return date.toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

// The byte array of "get_recording_audio" as a playable WAV blob.
export function wavBlob(bytes: unknown): Blob {
  const array = Array.isArray(bytes) ? Uint8Array.from(bytes as number[]) : new Uint8Array();
  return new Blob([array], { type: "audio/wav" });
}

// --- an assistant run, as get_agent_run answers it ---

export interface RunTool {
  name: string;
  title: string;
  ok: boolean;
  error: string | null;
}
export interface RunStep {
  iteration: number;
  text: string | null;
  tools: RunTool[];
}

function asArray(value: unknown): Record<string, unknown>[] {
  return Array.isArray(value) ? (value.filter((v) => v !== null && typeof v === "object") as Record<string, unknown>[]) : [];
}

// The model's turns in order, each with what it said and the tools it called.
export function runSteps(run: unknown): RunStep[] {
  const detail = (run ?? {}) as Record<string, unknown>;
  const steps = new Map<number, RunStep>();
  const step = (iteration: number) => {
    let s = steps.get(iteration);
    if (!s) {
      s = { iteration, text: null, tools: [] };
      steps.set(iteration, s);
    }
    return s;
  };
  for (const m of asArray(detail.messages)) {
    if (m.role !== "assistant" || typeof m.iteration !== "number") continue;
    if (typeof m.text === "string" && m.text.trim() !== "") step(m.iteration).text = m.text;
  }
  for (const e of asArray(detail.tool_executions)) {
    const iteration = typeof e.iteration === "number" ? e.iteration : 0;
    const error = typeof e.error === "string" && e.error !== "" ? e.error : null;
    step(iteration).tools.push({
      name: String(e.tool_name ?? ""),
      title: typeof e.title === "string" ? e.title : "",
      ok: e.status !== "error" && error === null,
      error,
    });
  }
  return [...steps.values()].sort((a, b) => a.iteration - b.iteration);
}
