// Hotkey settings as config.json holds them, their display, and the capture
// of a new combination by pressing it.
import { Client, errorText } from "../bridge/client";
import { Cmd, Ev } from "../bridge/names";
import { type AppConfig, type Json, getIn } from "../config/store";
import { t } from "../i18n/i18n";

export interface HotkeyCombo {
  keys: string[];
  block_keys?: boolean;
}

// The slots a combination can be stored in.
export type HotkeySlot = "unified_hotkey" | "recording_hotkey" | "freemode_hotkey";
export type PressAction = "VoiceInput" | "VoiceAssistant" | "None";
export const PRESS_ACTIONS: readonly PressAction[] = ["VoiceInput", "VoiceAssistant", "None"];
export type UnifiedMode = "ShortPressRecord" | "LongPressRecord";

// Display labels of the stored key names that are not shown as they are:
// the names printed on this desktop's keyboards, so the stored Command,
// Option and Windows keys read as Super and Alt.
const LABELS: Record<string, string> = {
  LCtrl: "Left Ctrl", RCtrl: "Right Ctrl", LShift: "Left Shift", RShift: "Right Shift",
  LAlt: "Left Alt", RAlt: "Right Alt", LWin: "Left Super", RWin: "Right Super",
  LCmd: "Left Super", RCmd: "Right Super", LOption: "Left Alt", ROption: "Right Alt",
  LControl: "Left Ctrl", RControl: "Right Ctrl", Cmd: "Super", Option: "Alt", Control: "Ctrl", Win: "Super",
  Escape: "Esc",
  UpArrow: "↑", DownArrow: "↓", LeftArrow: "←", RightArrow: "→",
  Minus: "-", Equal: "=", LeftBracket: "[", RightBracket: "]", Semicolon: ";", Quote: "'",
  Comma: ",", Period: ".", Slash: "/", Backslash: "\\", Backtick: "`",
};

export function keyLabel(name: string): string {
  const label = LABELS[name];
  // Which side of the keyboard, in the edition's language.
  const side = label ? /^(Left|Right) (.+)$/.exec(label) : null;
  if (side) return `${t(side[1] === "Left" ? "hotkeys.keyLeft" : "hotkeys.keyRight")} ${side[2]}`;
  if (label) return label;
  const digit = /^Num(\d)$/.exec(name);
  return digit ? digit[1] : name;
}

const MODIFIER_ORDER = ["Ctrl", "Control", "Cmd", "Win", "Alt", "Option", "Shift", "Fn", "CapsLock"];

function modifierRank(name: string): number {
  const bare = name.replace(/^[LR](?=[A-Z])/, "");
  const index = MODIFIER_ORDER.indexOf(bare);
  return index < 0 ? MODIFIER_ORDER.length : index;
}

// Modifiers first, in a fixed order, then the other keys as pressed; the
// events carry the keys in no particular order.
export function orderKeys(keys: readonly string[]): string[] {
  return keys
    .map((key, index) => ({ key, index }))
    .sort((a, b) => modifierRank(a.key) - modifierRank(b.key) || a.index - b.index)
    .map((entry) => entry.key);
}

export function comboText(keys: readonly string[] | undefined): string {
  return keys && keys.length > 0 ? keys.map(keyLabel).join(" + ") : "";
}

export function readCombo(config: AppConfig | null, slot: HotkeySlot): HotkeyCombo | null {
  const value = config ? getIn(config, [slot]) : undefined;
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const keys = (value as Record<string, Json>).keys;
  if (!Array.isArray(keys)) return null;
  const block = (value as Record<string, Json>).block_keys;
  return { keys: keys.filter((k): k is string => typeof k === "string"), block_keys: block === false ? false : true };
}

export function isUnified(config: AppConfig | null): boolean {
  const mode = config ? getIn(config, ["unified_hotkey_mode"]) : undefined;
  return typeof mode === "string";
}

// The configuration with `keys` in `slot`, keeping the slot's key blocking.
export function withCombo(config: AppConfig, slot: HotkeySlot, keys: string[]): AppConfig {
  const previous = readCombo(config, slot);
  return { ...config, [slot]: { keys, block_keys: previous?.block_keys ?? true } };
}

export function pressAction(config: AppConfig | null, which: "short" | "long"): PressAction {
  const stored = config ? getIn(config, [`${which}_press_action`]) : undefined;
  if (stored === "VoiceInput" || stored === "VoiceAssistant" || stored === "None") return stored;
  // What the unified mode implies while no action is stored.
  const mode = config ? getIn(config, ["unified_hotkey_mode"]) : undefined;
  const shortRecords = mode !== "LongPressRecord";
  if (which === "short") return shortRecords ? "VoiceInput" : "VoiceAssistant";
  return shortRecords ? "VoiceAssistant" : "VoiceInput";
}

export type CaptureState =
  | { phase: "idle" }
  | { phase: "listening"; keys: string[] }
  | { phase: "checking"; keys: string[] }
  | { phase: "error"; keys: string[]; message: string };

// One capture: the global hotkeys are paused and the keyboard monitor reports
// the keys held; the release of the last key ends it, Escape cancels it.
// `commit` validates and stores the combination and answers an error text or null.
export class HotkeyCapture {
  private state: CaptureState = { phase: "idle" };
  private unlisten: (() => void)[] = [];

  constructor(
    private readonly client: Client,
    private readonly commit: (keys: string[]) => Promise<string | null>,
    private readonly onChange: (state: CaptureState) => void,
  ) {}

  get current(): CaptureState {
    return this.state;
  }

  private setState(state: CaptureState): void {
    this.state = state;
    this.onChange(state);
  }

  async start(): Promise<void> {
    this.stopListening();
    this.setState({ phase: "listening", keys: [] });
    this.unlisten = [
      this.client.listen<string[]>(Ev.hotkeyRecordingKeys, (keys) => {
        if (this.state.phase === "listening") this.setState({ phase: "listening", keys: orderKeys(keys ?? []) });
      }),
      this.client.listen<string[]>(Ev.hotkeyRecordingComplete, (keys) => {
        if (this.state.phase === "listening") void this.finish(orderKeys(keys ?? []));
      }),
      this.client.listen(Ev.hotkeyRecordingCancelled, () => {
        if (this.state.phase === "listening") void this.cancel();
      }),
    ];
    try {
      await this.client.invokeOr(Cmd.pauseGlobalHotkeys, {}, null);
      await this.client.invoke(Cmd.startHotkeyRecording);
    } catch (error) {
      this.stopListening();
      await this.client.invokeOr(Cmd.resumeGlobalHotkeys, {}, null).catch(() => null);
      this.setState({ phase: "error", keys: [], message: errorText(error) });
    }
  }

  async cancel(): Promise<void> {
    this.stopListening();
    await this.leaveCaptureMode();
    await this.client.invokeOr(Cmd.resumeGlobalHotkeys, {}, null).catch(() => null);
    this.setState({ phase: "idle" });
  }

  private async finish(keys: string[]): Promise<void> {
    this.stopListening();
    this.setState({ phase: "checking", keys });
    // Capture mode ends before the save, so that the save restarts the monitor.
    await this.leaveCaptureMode();
    const problem = await this.commit(keys);
    if (problem) {
      await this.client.invokeOr(Cmd.resumeGlobalHotkeys, {}, null).catch(() => null);
      this.setState({ phase: "error", keys, message: problem });
      return;
    }
    await this.client.invokeOr(Cmd.restartKeyboardMonitor, {}, null).catch(() => null);
    this.setState({ phase: "idle" });
  }

  private async leaveCaptureMode(): Promise<void> {
    await this.client.invoke(Cmd.stopHotkeyRecording).catch(() => null);
  }

  dispose(): void {
    const listening = this.state.phase === "listening";
    this.stopListening();
    if (listening) {
      void this.leaveCaptureMode();
      void this.client.invokeOr(Cmd.resumeGlobalHotkeys, {}, null).catch(() => null);
    }
  }

  private stopListening(): void {
    for (const off of this.unlisten) off();
    this.unlisten = [];
  }
}

// How dictation is started with the settings in force, for the first-start
// directions: the keys and whether they are held or pressed once (and again
// to stop). None when no hotkey starts a voice input.
export interface DictationHint {
  keys: string;
  how: "hold" | "press";
}

export function dictationHint(config: AppConfig | null): DictationHint | null {
  const text = (slot: HotkeySlot) => comboText(orderKeys(readCombo(config, slot)?.keys ?? []));
  if (isUnified(config)) {
    const keys = text("unified_hotkey");
    if (!keys) return null;
    if (pressAction(config, "short") === "VoiceInput") return { keys, how: "press" };
    if (pressAction(config, "long") === "VoiceInput") return { keys, how: "hold" };
    return null;
  }
  const hold = text("recording_hotkey");
  if (hold) return { keys: hold, how: "hold" };
  const toggle = text("freemode_hotkey");
  return toggle ? { keys: toggle, how: "press" } : null;
}

// How the voice assistant is started with the settings in force: the press of
// the one hotkey set to it, or in the two-hotkey mode the toggle key held.
// None when no hotkey starts it.
export function assistantHint(config: AppConfig | null): DictationHint | null {
  const text = (slot: HotkeySlot) => comboText(orderKeys(readCombo(config, slot)?.keys ?? []));
  if (isUnified(config)) {
    const keys = text("unified_hotkey");
    if (!keys) return null;
    if (pressAction(config, "long") === "VoiceAssistant") return { keys, how: "hold" };
    if (pressAction(config, "short") === "VoiceAssistant") return { keys, how: "press" };
    return null;
  }
  const toggle = text("freemode_hotkey");
  return toggle ? { keys: toggle, how: "hold" } : null;
}

