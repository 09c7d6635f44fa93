import { describe, expect, test } from "vitest";
import { fakeClient } from "../test/fakeBridge";
import { levelPercent } from "./audio";
import { addEntry, entryProblem } from "./dictionary";
import { DeviceWarnings } from "./warnings";

describe("level meter", () => {
  test.each([
    [0, 0],
    [0.001, 0],
    [0.1, 66.67],
    [1, 100],
    [5, 100],
    [Number.NaN, 0],
  ])("RMS %d shows %d %%", (rms, percent) => {
    expect(levelPercent(rms)).toBeCloseTo(percent, 1);
  });
});

describe("dictionary", () => {
  const list = [{ id: "1", term: "Plinva" }];
  test.each([
    ["", "dictionary.termRequired"],
    ["   ", "dictionary.termRequired"],
    [" plinva ", "dictionary.duplicate"],
    ["Quenlark", null],
  ])("term %j: %s", (term, problem) => {
    expect(entryProblem(list, term)).toBe(problem);
  });

  test("a new entry is trimmed and has no empty replacement", () => {
    expect(addEntry(list, " kubectl ", "  ", () => "2")).toEqual([...list, { id: "2", term: "kubectl" }]);
    expect(addEntry([], "k8s", " Kubernetes ", () => "3")).toEqual([{ id: "3", term: "k8s", replacement: "Kubernetes" }]);
  });
});

describe("device warnings", () => {
  test("collects the audio thread's events, newest first, one per kind", () => {
    const { bridge, client } = fakeClient();
    let now = 0;
    const warnings = new DeviceWarnings(client, () => ++now);
    bridge.emit("microphone-low-volume", "USB Mic");
    bridge.emit("audio-device-disconnected", null);
    bridge.emit("microphone-low-volume", "USB Mic");
    expect(warnings.items.map((w) => [w.kind, w.detail])).toEqual([
      ["low-volume", "USB Mic"],
      ["disconnected", null],
    ]);
    warnings.dismiss(warnings.items[0].id);
    expect(warnings.items.map((w) => w.kind)).toEqual(["disconnected"]);
  });

  test("a microphone lost while idle is told apart from one lost during a recording", () => {
    const { bridge, client } = fakeClient();
    const warnings = new DeviceWarnings(client);
    bridge.emit("audio-device-disconnected", null);
    expect(warnings.items[0].duringRecording).toBe(false);
    bridge.emit("recording-status-changed", "recording");
    bridge.emit("audio-device-disconnected", null);
    expect(warnings.items[0].duringRecording).toBe(true);
    bridge.emit("recording-status-changed", "idle");
    bridge.emit("audio-device-disconnected", null);
    expect(warnings.items[0].duringRecording).toBe(false);
  });

  test("a newer warning of a kind replaces the older one, and a new recording ends the old recording's warnings", () => {
    const { bridge, client } = fakeClient();
    const warnings = new DeviceWarnings(client);
    bridge.emit("recording-error", "first failure");
    bridge.emit("recording-error", "second failure");
    bridge.emit("microphone-low-volume", "USB Mic");
    bridge.emit("microphone-low-volume", "Headset");
    bridge.emit("audio-device-fallback", null);
    expect(warnings.items.map((w) => [w.kind, w.detail])).toEqual([
      ["fallback", null],
      ["low-volume", "Headset"],
      ["recording-error", "second failure"],
    ]);
    bridge.emit("recording-status-changed", "processing");
    expect(warnings.items).toHaveLength(3);
    bridge.emit("recording-status-changed", "recording");
    expect(warnings.items.map((w) => w.kind)).toEqual(["fallback"]);
    warnings.clear(["fallback", "auto-reverted"]);
    expect(warnings.items).toEqual([]);
  });
});
