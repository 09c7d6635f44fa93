// Warnings the audio thread and the device watcher send while the program
// runs; kept from the start so the microphone page can show them whenever it
// is opened.
import type { Client } from "../bridge/client";
import { Ev } from "../bridge/names";

export type WarningKind =
  | "fallback"
  | "auto-reverted"
  | "disconnected"
  | "stream-error"
  | "low-volume"
  | "recording-error";

export interface DeviceWarning {
  id: number;
  kind: WarningKind;
  detail: string | null;
  at: number;
  // Whether a recording was running when it came: a microphone unplugged
  // while idle stopped nothing.
  duringRecording: boolean;
}

const SOURCES: readonly [string, WarningKind][] = [
  [Ev.audioDeviceFallback, "fallback"],
  [Ev.audioDeviceAutoReverted, "auto-reverted"],
  [Ev.audioDeviceDisconnected, "disconnected"],
  [Ev.audioStreamError, "stream-error"],
  [Ev.microphoneLowVolume, "low-volume"],
  [Ev.recordingError, "recording-error"],
];

// The warnings about one recording, over when the next one starts.
const RECORDING_KINDS: readonly WarningKind[] = ["disconnected", "stream-error", "low-volume", "recording-error"];

export class DeviceWarnings {
  private list: DeviceWarning[] = [];
  private nextId = 1;
  private recording = false;
  private readonly listeners = new Set<() => void>();

  constructor(client: Client, private readonly now: () => number = () => Date.now()) {
    for (const [event, kind] of SOURCES) {
      client.listen<unknown>(event, (payload) => this.add(kind, payload));
    }
    // A recording that starts has a working microphone: what went wrong in
    // an earlier one is over.
    client.listen<unknown>(Ev.recordingStatusChanged, (status) => {
      // "processing" still holds the recording that a lost microphone ends.
      this.recording = status === "recording" || status === "processing";
      if (status === "recording") this.clear(RECORDING_KINDS);
    });
  }

  get items(): readonly DeviceWarning[] {
    return this.list;
  }

  private add(kind: WarningKind, payload: unknown): void {
    const detail = typeof payload === "string" ? payload : null;
    const warning: DeviceWarning = { id: this.nextId++, kind, detail, at: this.now(), duringRecording: this.recording };
    // One microphone lost while idle comes as up to three events (the stream's
    // loss, the fallback, the choice going back to automatic): one banner
    // says it, the one that tells most.
    const rank = idleLossRank(warning);
    if (rank > 0 && this.list.some((w) => idleLossRank(w) > rank)) return;
    // One warning of each kind: the latest says how things are now.
    const rest = this.list.filter((w) => w.kind !== kind && (rank === 0 || idleLossRank(w) === 0));
    this.list = [warning, ...rest];
    this.notify();
  }

  clear(kinds: readonly WarningKind[]): void {
    const kept = this.list.filter((w) => !kinds.includes(w.kind));
    if (kept.length === this.list.length) return;
    this.list = kept;
    this.notify();
  }

  dismiss(id: number): void {
    this.list = this.list.filter((w) => w.id !== id);
    this.notify();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const listener of Array.from(this.listeners)) listener();
  }
}

// How much a warning about a device lost while nothing recorded says; 0 for
// every other warning.
function idleLossRank(w: DeviceWarning): number {
  if (w.kind === "auto-reverted") return 3;
  if (w.kind === "fallback") return 2;
  if (w.kind === "disconnected" && !w.duringRecording) return 1;
  return 0;
}
