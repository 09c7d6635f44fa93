import { describe, expect, test } from "vitest";
import { IDLE, formatBytes, fromEvent, fromSnapshot, isValidHubUrl, modelView } from "./models";

const missing = { downloaded: false, size_bytes: 0, path: null, download_progress: null };

describe("download state", () => {
  test("reads the event's camelCase keys and the snapshot's snake_case keys alike", () => {
    const event = fromEvent({ modelType: "sensevoice-small", stage: "downloading", progress: 42, message: "model.onnx", inProgress: true, error: null });
    const snapshot = fromSnapshot({ in_progress: true, model_type: "sensevoice-small", stage: "downloading", progress: 42, message: "model.onnx" });
    expect(event).toEqual(snapshot);
  });

  test.each([
    [{ progress: 250 }, 100],
    [{ progress: -5 }, 0],
    [{ progress: "x" }, 0],
  ])("progress of %j is kept within 0 to 100", (payload, progress) => {
    expect(fromEvent(payload).progress).toBe(progress);
  });

  test("an unknown stage reads as idle", () => {
    expect(fromEvent({ stage: "exploded" }).stage).toBe("idle");
  });
});

describe("a model's row", () => {
  test.each([
    ["installed", { ...missing, downloaded: true, size_bytes: 10 }, IDLE, "installed"],
    ["not installed", missing, IDLE, "missing"],
    ["downloading this model", missing, fromEvent({ modelType: "m", stage: "downloading", progress: 5, inProgress: true }), "active"],
    ["downloading another model", missing, fromEvent({ modelType: "other", stage: "downloading", progress: 5, inProgress: true }), "missing"],
    ["paused", missing, fromEvent({ modelType: "m", stage: "paused", progress: 30 }), "paused"],
    ["failed", missing, fromEvent({ modelType: "m", stage: "error", message: "Model download failed. Please try again" }), "failed"],
    ["not probed yet", undefined, IDLE, "unknown"],
  ])("%s", (_name, status, download, kind) => {
    expect(modelView("m", status as any, download).kind).toBe(kind);
  });

  test("a partly downloaded model offers to resume from its percentage", () => {
    expect(modelView("m", { ...missing, partial_progress: 37 }, IDLE)).toEqual({ kind: "missing", partial: 37 });
  });

  test.each([
    [0, "0 B"],
    [512, "512 B"],
    [1536, "1.5 KB"],
    [240_000_000, "229 MB"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});

describe("the model hub address", () => {
  // The same rule as the core's: https, or plain http to this machine only.
  test.each([
    ["", true],
    ["  ", true],
    ["https://hf-mirror.example", true],
    [" https://mirror.example/hf/ ", true],
    ["http://127.0.0.1:8080", true],
    ["http://localhost:1/models", true],
    ["http://[::1]:9", true],
    ["http://mirror.example", false],
    ["ftp://mirror.example", false],
    ["mirror.example", false],
    ["https://user:secret@mirror.example", false],
    ["https://mirror.example/?token=1", false],
    ["https://mirror.example/#top", false],
  ])("%j is accepted: %s", (text, ok) => {
    expect(isValidHubUrl(text)).toBe(ok);
  });
});
