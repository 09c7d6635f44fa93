import { describe, expect, test } from "vitest";
import { fakeClient } from "../test/fakeBridge";
import { CHUNK_BYTES, appendLink, bytesToBase64, managedReferences, referenceName, removedLines, uploadAttachment } from "./memory";

// A held change is the whole new text: what it takes away is what the user
// must see before accepting it.
describe("the lines a held change removes", () => {
  test.each([
    ["one line for five: four go", "Plinva\nGPT-4o\nKubernetes\nPostgreSQL\nRust\n", "Plinva\n", ["GPT-4o", "Kubernetes", "PostgreSQL", "Rust"]],
    ["a line added: none go", "Plinva\n", "Plinva\nGPT-4o\n", []],
    ["lines only reordered: none go", "a\nb\nc", "c\nb\na", []],
    ["a line kept once of twice: one goes", "a\na\nb", "a\nb", ["a"]],
    ["Windows line ends read as lines", "a\r\nb\r\n", "a\n", ["b"]],
    ["blank lines are no loss", "a\n\n\nb", "a\nb", []],
    ["a new file: nothing held before", null, "a", []],
  ])("%s", (_name, current, proposed, removed) => {
    expect(removedLines(current, proposed)).toEqual(removed);
  });
});

function file(bytes: number, name = "clip.png", type = "image/png") {
  const data = new Uint8Array(bytes).map((_, i) => i % 251);
  return {
    name,
    type,
    size: data.length,
    slice: (start: number, end: number) => ({ arrayBuffer: async () => data.slice(start, end).buffer }),
    data,
  };
}

describe("attachment upload", () => {
  test("sends chunks at growing offsets, never larger than the core allows, and commits", async () => {
    const { bridge, client } = fakeClient();
    const chunks: { offset: number; bytes: number }[] = [];
    bridge
      .answer("begin_knowledge_asset_upload", () => ({ uploadId: "u1", nextOffset: 0, maxChunkBytes: 4 }))
      .answer("append_knowledge_asset_upload_chunk", (args) => {
        chunks.push({ offset: args.offset as number, bytes: atob(args.chunkBase64 as string).length });
        return null;
      })
      .answer("commit_knowledge_asset_upload", () => ({ displayName: "clip.png", markdown: "![clip.png](./assets/clip.png)" }));
    const progress: number[] = [];
    const f = file(10);
    // Chunks of 5 asked for, 4 allowed by the core.
    const asset = await uploadAttachment(client, f, "drop", (sent) => progress.push(sent), 5);
    expect(asset.markdown).toBe("![clip.png](./assets/clip.png)");
    expect(chunks).toEqual([
      { offset: 0, bytes: 4 },
      { offset: 4, bytes: 4 },
      { offset: 8, bytes: 2 },
    ]);
    expect(progress).toEqual([0, 4, 8, 10]);
    expect(CHUNK_BYTES).toBe(1024 * 1024);
    expect(bridge.calls[0].args).toEqual({ fileName: "clip.png", mediaType: "image/png", totalBytes: f.size, source: "drop" });
  });

  test("a refused chunk cancels the upload and reports the core's text", async () => {
    const { bridge, client } = fakeClient();
    bridge
      .answer("begin_knowledge_asset_upload", () => ({ uploadId: "u2", nextOffset: 0, maxChunkBytes: 4194304 }))
      .answer("append_knowledge_asset_upload_chunk", () => {
        throw "Attachment chunk is not valid base64";
      })
      .answer("abort_knowledge_asset_upload", () => null);
    await expect(uploadAttachment(client, file(10), "paste")).rejects.toThrow("Attachment chunk is not valid base64");
    expect(bridge.names()).toEqual(["begin_knowledge_asset_upload", "append_knowledge_asset_upload_chunk", "abort_knowledge_asset_upload"]);
    expect(bridge.calls[2].args).toEqual({ uploadId: "u2" });
  });
});

describe("note references", () => {
  test("base64 matches the standard alphabet with padding", () => {
    expect(bytesToBase64(new Uint8Array([0x89, 0x50, 0x4e, 0x47]))).toBe("iVBORw==");
    expect(bytesToBase64(new Uint8Array([]))).toBe("");
  });

  test("finds managed links once, with their decoded names", () => {
    const text = "![](./assets/a%20b.png) [x](<./.assets/old.pdf>) [y](./assets/a%20b.png) [web](https://x) ./assets/plain.txt";
    expect(managedReferences(text)).toEqual(["./assets/a%20b.png", "./.assets/old.pdf"]);
    expect(referenceName("./assets/a%20b.png")).toBe("a b.png");
    expect(referenceName("./assets/100%")).toBe("100%");
  });

  test("appends a link on a line of its own", () => {
    expect(appendLink("", "[a](./assets/a)")).toBe("[a](./assets/a)\n");
    expect(appendLink("Text", "[a](./assets/a)")).toBe("Text\n[a](./assets/a)\n");
    expect(appendLink("Text\n", "[a](./assets/a)")).toBe("Text\n[a](./assets/a)\n");
  });
});
