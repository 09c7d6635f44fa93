import { describe, expect, it, test } from "vitest";
import { applyAdded, applyUpdated, canRetry, copyableText, formatDuration, matches, placeholderKey, recordsOf, runSteps, statusOf, wavBlob } from "./history";

const rec = (id: string, extra: Record<string, unknown> = {}) => ({ id, text: id, timestamp: 1, audio_file: `recordings/${id}.wav`, duration_ms: 1000, ...extra });

describe("history list", () => {
  test("new records go first, an update replaces in place, a repeated add does not duplicate", () => {
    let list = recordsOf({ version: "1.0", records: [rec("a"), rec("b")] });
    list = applyAdded(list, rec("c"));
    expect(list.map((r) => r.id)).toEqual(["c", "a", "b"]);
    list = applyUpdated(list, rec("a", { text: "changed" }));
    expect(list.map((r) => r.text)).toEqual(["c", "changed", "b"]);
    list = applyAdded(list, rec("a", { text: "again" }));
    expect(list.map((r) => r.id)).toEqual(["a", "c", "b"]);
  });

  test("payloads that are not records change nothing", () => {
    const list = [rec("a")];
    expect(applyAdded(list, "text")).toEqual(list);
    expect(applyUpdated(list, { id: 5 })).toEqual(list);
    expect(recordsOf({ records: [rec("a"), null, { id: "x" }] })).toHaveLength(1);
    expect(recordsOf(null)).toEqual([]);
  });

  test.each([
    [{}, "success", true],
    [{ status: "processing" }, "processing", false],
    [{ status: "error" }, "error", true],
    [{ status: "something new" }, "success", true],
    [{ audio_file: "" }, "success", false],
  ])("a record %j reads %s and can be retried: %s", (extra, status, retry) => {
    const r = rec("a", extra);
    expect(statusOf(r)).toBe(status);
    expect(canRetry(r)).toBe(retry);
  });

  test.each([
    [{ text: "Said this." }, "Said this.", null],
    [{ status: "success", text: "  " }, null, null],
    [{ status: "cancelled", text: "Cancelled" }, null, "history.textCancelled"],
    [{ status: "empty", text: "No text generated. You can retry." }, null, "history.textEmpty"],
    [{ status: "error", text: "Network request failed" }, null, null],
    [{ status: "processing", text: "Transcribing..." }, null, null],
  ])("a record %j copies %j and shows placeholder %s", (extra, copied, placeholder) => {
    const r = rec("a", extra);
    expect(copyableText(r)).toBe(copied);
    expect(placeholderKey(r)).toBe(placeholder);
  });

  test("search looks in the text, the original, the instruction and the application, without case", () => {
    const r = rec("a", { text: "Hello", original_text: "hallo", focus_info: { app_name: "Firefox" } });
    expect(matches(r, "FIRE")).toBe(true);
    expect(matches(r, "hal")).toBe(true);
    expect(matches(r, "zzz")).toBe(false);
    expect(matches(r, "  ")).toBe(true);
  });

  test.each([
    [0, "0:00"],
    [4_400, "0:04"],
    [65_000, "1:05"],
  ])("%d ms reads %s", (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  test("the byte array of a recording becomes a WAV blob of the same size", () => {
    const blob = wavBlob([82, 73, 70, 70]);
    expect(blob.size).toBe(4);
    expect(blob.type).toBe("audio/wav");
  });
});

describe("runSteps", () => {
  it("lists each model turn with what it said and the tools it called, failures marked", () => {
    const run = {
      messages: [
        { role: "user", iteration: 1, text: "write the note" },
        { role: "assistant", iteration: 1, text: "I will look at the field first.", tool_calls: [] },
        { role: "tool", iteration: 1, text: "..." },
        { role: "assistant", iteration: 2, text: "" },
      ],
      tool_executions: [
        { iteration: 1, tool_name: "text_field", title: "Read the field", status: "ok" },
        { iteration: 2, tool_name: "shell", title: "shell", status: "error", error: "Tool 'shell' timed out after 120s" },
      ],
    };
    expect(runSteps(run)).toEqual([
      { iteration: 1, text: "I will look at the field first.", tools: [{ name: "text_field", title: "Read the field", ok: true, error: null }] },
      { iteration: 2, text: null, tools: [{ name: "shell", title: "shell", ok: false, error: "Tool 'shell' timed out after 120s" }] },
    ]);
  });
  it("reads a run without steps or with a broken shape as no steps", () => {
    expect(runSteps({})).toEqual([]);
    expect(runSteps(null)).toEqual([]);
    expect(runSteps({ messages: "x", tool_executions: [null, 3] })).toEqual([]);
  });
});
