import { describe, expect, test } from "vitest";
import { fakeClient, settle } from "../test/fakeBridge";
import { type CaptureState, HotkeyCapture, comboText, dictationHint, orderKeys, pressAction, readCombo, withCombo } from "./hotkeys";

describe("hotkey display", () => {
  test.each([
    [["Space", "LCtrl"], "Left Ctrl + Space"],
    [["RShift", "F5", "LAlt"], "Left Alt + Right Shift + F5"],
    [["Num1", "LCmd"], "Left Super + 1"],
    // The keys as this desktop's keyboards name them, never "Cmd" or "Option".
    [["RCmd"], "Right Super"],
    [["ROption", "RControl"], "Right Ctrl + Right Alt"],
    [["LWin", "Space"], "Left Super + Space"],
    [["Escape"], "Esc"],
    [[], ""],
  ])("%j reads %j, modifiers first", (keys, text) => {
    expect(comboText(orderKeys(keys))).toBe(text);
  });
});

describe("how dictation starts, for the first-start directions", () => {
  test.each([
    [{ unified_hotkey_mode: "ShortPressRecord", unified_hotkey: { keys: ["RCmd"] }, short_press_action: "VoiceInput" }, { keys: "Right Super", how: "press" }],
    [{ unified_hotkey_mode: "LongPressRecord", unified_hotkey: { keys: ["RControl"] } }, { keys: "Right Ctrl", how: "hold" }],
    [{ unified_hotkey_mode: "ShortPressRecord", unified_hotkey: { keys: ["F9"] }, short_press_action: "None", long_press_action: "VoiceAssistant" }, null],
    [{ recording_hotkey: { keys: ["F5", "LCtrl"] }, freemode_hotkey: { keys: ["F6"] } }, { keys: "Left Ctrl + F5", how: "hold" }],
    [{ recording_hotkey: null, freemode_hotkey: { keys: ["F6"] } }, { keys: "F6", how: "press" }],
    [{}, null],
  ])("%j", (config, hint) => {
    expect(dictationHint(config as never)).toEqual(hint);
  });
});

describe("hotkey settings", () => {
  test("press actions: the stored one, else what the unified mode implies", () => {
    expect(pressAction({ unified_hotkey_mode: "ShortPressRecord" }, "short")).toBe("VoiceInput");
    expect(pressAction({ unified_hotkey_mode: "ShortPressRecord" }, "long")).toBe("VoiceAssistant");
    expect(pressAction({ unified_hotkey_mode: "LongPressRecord" }, "long")).toBe("VoiceInput");
    expect(pressAction({ unified_hotkey_mode: "LongPressRecord", long_press_action: "None" }, "long")).toBe("None");
  });

  test("a new combination keeps the slot's key blocking", () => {
    const config = { unified_hotkey: { keys: ["RCmd"], block_keys: false } };
    expect(withCombo(config, "unified_hotkey", ["LCtrl", "Space"]).unified_hotkey).toEqual({ keys: ["LCtrl", "Space"], block_keys: false });
    expect(withCombo({}, "recording_hotkey", ["F5"]).recording_hotkey).toEqual({ keys: ["F5"], block_keys: true });
    expect(readCombo({ recording_hotkey: null }, "recording_hotkey")).toBeNull();
  });
});

describe("hotkey capture", () => {
  function setup(commit: (keys: string[]) => Promise<string | null>) {
    const { bridge, client } = fakeClient();
    for (const name of ["pause_global_hotkeys", "start_hotkey_recording", "stop_hotkey_recording", "resume_global_hotkeys", "restart_keyboard_monitor"]) {
      bridge.answer(name, () => null);
    }
    const states: CaptureState[] = [];
    const capture = new HotkeyCapture(client, commit, (s) => states.push(s));
    return { bridge, capture, states };
  }

  test("pauses the hotkeys, follows the keys, stores the combination and restarts the monitor", async () => {
    const committed: string[][] = [];
    const { bridge, capture, states } = setup(async (keys) => {
      committed.push(keys);
      return null;
    });
    await capture.start();
    expect(bridge.names()).toEqual(["pause_global_hotkeys", "start_hotkey_recording"]);
    bridge.emit("hotkey-recording-keys", ["Space", "LCtrl"]);
    expect(capture.current).toEqual({ phase: "listening", keys: ["LCtrl", "Space"] });
    bridge.emit("hotkey-recording-complete", ["Space", "LCtrl"]);
    await settle();
    await settle();
    expect(committed).toEqual([["LCtrl", "Space"]]);
    expect(bridge.names().slice(2)).toEqual(["stop_hotkey_recording", "restart_keyboard_monitor"]);
    expect(states.at(-1)).toEqual({ phase: "idle" });
    // The capture no longer listens once it ended.
    expect(bridge.listeners("hotkey-recording-keys")).toBe(0);
  });

  test("a refused combination is reported and the old hotkeys resume", async () => {
    const { bridge, capture } = setup(async () => "Escape alone is reserved for cancelling the running Agent");
    await capture.start();
    bridge.emit("hotkey-recording-complete", ["Escape"]);
    await settle();
    await settle();
    expect(capture.current).toEqual({ phase: "error", keys: ["Escape"], message: "Escape alone is reserved for cancelling the running Agent" });
    expect(bridge.names()).toContain("resume_global_hotkeys");
    expect(bridge.names()).not.toContain("restart_keyboard_monitor");
  });

  test("cancelled by the keyboard: capture mode ends and nothing is stored", async () => {
    let committed = false;
    const { bridge, capture } = setup(async () => {
      committed = true;
      return null;
    });
    await capture.start();
    bridge.emit("hotkey-recording-cancelled", null);
    await settle();
    await settle();
    expect(committed).toBe(false);
    expect(capture.current).toEqual({ phase: "idle" });
    expect(bridge.names()).toEqual(["pause_global_hotkeys", "start_hotkey_recording", "stop_hotkey_recording", "resume_global_hotkeys"]);
  });

  test("a capture that cannot start reports the keyboard layer's text and resumes the hotkeys", async () => {
    const { bridge, capture } = setup(async () => null);
    bridge.answer("start_hotkey_recording", () => {
      throw "Failed to start hotkey recording: no monitor";
    });
    await capture.start();
    expect(capture.current).toMatchObject({ phase: "error", message: "Failed to start hotkey recording: no monitor" });
    expect(bridge.names()).toContain("resume_global_hotkeys");
    expect(bridge.listeners("hotkey-recording-complete")).toBe(0);
  });

  test("leaving the page during a capture ends capture mode", async () => {
    const { bridge, capture } = setup(async () => null);
    await capture.start();
    capture.dispose();
    await settle();
    expect(bridge.names()).toContain("stop_hotkey_recording");
    expect(bridge.names()).toContain("resume_global_hotkeys");
  });
});
