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
}

const SOURCES: readonly [string, WarningKind][] = [
  [Ev.audioDeviceFallback, "fallback"],
  [Ev.audioDeviceAutoReverted, "auto-reverted"],
  [Ev.audioDeviceDisconnected, "disconnected"],
  [Ev.audioStreamError, "stream-error"],
  [Ev.microphoneLowVolume, "low-volume"],
  [Ev.recordingError, "recording-error"],
];

const KEPT = 20;

export class DeviceWarnings {
  private list: DeviceWarning[] = [];
  private nextId = 1;
  private readonly listeners = new Set<() => void>();

  constructor(client: Client, private readonly now: () => number = () => Date.now()) {
    for (const [event, kind] of SOURCES) {
      client.listen<unknown>(event, (payload) => this.add(kind, payload));
    }
  }

  get items(): readonly DeviceWarning[] {
    return this.list;
  }

  private add(kind: WarningKind, payload: unknown): void {
    const detail = typeof payload === "string" ? payload : null;
    // The same warning again replaces the older one instead of piling up.
    const rest = this.list.filter((w) => !(w.kind === kind && w.detail === detail));
    this.list = [{ id: this.nextId++, kind, detail, at: this.now() }, ...rest].slice(0, KEPT);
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
