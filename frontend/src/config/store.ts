// The page's copy of config.json. A change is shown at once and sent whole
// through "save_config" with a source tag; saves go out one after the other,
// and a refused save brings back what the core holds.
import { Client, errorText, isMissingCommand } from "../bridge/client";
import { Cmd } from "../bridge/names";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };
export type AppConfig = JsonObject;

type Path = readonly (string | number)[];

export function getIn(value: Json | undefined, path: Path): Json | undefined {
  let current: Json | undefined = value;
  for (const key of path) {
    if (current === null || current === undefined || typeof current !== "object") return undefined;
    current = (current as Record<string, Json>)[key as string];
  }
  return current;
}

// A copy of `value` with `path` set; missing or null objects on the way are made.
export function setIn<T extends Json>(value: T, path: Path, next: Json): T {
  if (path.length === 0) return next as T;
  const [head, ...rest] = path;
  const base: Record<string, Json> | Json[] =
    value !== null && typeof value === "object" ? (Array.isArray(value) ? [...value] : { ...value }) : {};
  const child = (base as Record<string, Json>)[head as string];
  (base as Record<string, Json>)[head as string] = setIn((child ?? null) as Json, rest, next);
  return base as T;
}

export function str(config: AppConfig | null, path: Path, fallback = ""): string {
  const value = config ? getIn(config, path) : undefined;
  return typeof value === "string" ? value : fallback;
}

export function bool(config: AppConfig | null, path: Path, fallback = false): boolean {
  const value = config ? getIn(config, path) : undefined;
  return typeof value === "boolean" ? value : fallback;
}

export interface SaveOutcome {
  ok: boolean;
  error?: string;
}

type Listener = () => void;

export class ConfigStore {
  private current: AppConfig | null = null;
  private error: string | null = null;
  // The file could not be read: `current` is what the program runs on (its
  // defaults), shown as such and never saved over the file.
  private inUse = false;
  private queue: Promise<unknown> = Promise.resolve();
  private readonly listeners = new Set<Listener>();

  constructor(private readonly client: Client) {}

  get config(): AppConfig | null {
    return this.current;
  }

  get loadError(): string | null {
    return this.error;
  }

  get defaultsInUse(): boolean {
    return this.inUse;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(config: AppConfig | null, error: string | null, inUse = false): void {
    this.current = config;
    this.error = error;
    this.inUse = inUse;
    for (const listener of Array.from(this.listeners)) listener();
  }

  async load(): Promise<void> {
    try {
      const config = await this.client.invoke<AppConfig>(Cmd.getConfig);
      this.set(config && typeof config === "object" ? config : {}, null);
    } catch (error) {
      const text = errorText(error);
      try {
        const running = await this.client.invoke<AppConfig>(Cmd.getConfig, { inUse: true });
        if (running && typeof running === "object") return this.set(running, text, true);
      } catch {
        // An older program: nothing to show but the reason.
      }
      this.set(this.inUse ? null : this.current, text);
    }
  }

  // Applies `change` to the configuration and saves the result.
  update(change: (config: AppConfig) => AppConfig, source: string): Promise<SaveOutcome> {
    if (!this.current || this.inUse) {
      return Promise.resolve({ ok: false, error: this.error ?? "The settings are not loaded" });
    }
    const next = change(this.current);
    this.set(next, null);
    const run = async (): Promise<SaveOutcome> => {
      try {
        await this.client.invoke(Cmd.saveConfig, { config: this.current ?? next, source });
        return { ok: true };
      } catch (error) {
        const text = errorText(error);
        await this.load();
        return { ok: false, error: text };
      }
    };
    const result = this.queue.then(run, run);
    this.queue = result;
    return result;
  }

  // Shows a change that another command stores (the core writes config.json
  // itself); `load` afterwards brings the stored truth.
  showLocally(change: (config: AppConfig) => AppConfig): void {
    if (this.current && !this.inUse) this.set(change(this.current), null);
  }

  // A setting that its own command stores and applies at once ("set_audio_device",
  // "update_mouse_config"); a program without that command gets the same
  // change through "save_config", and it applies at the next start.
  async storeThrough(run: () => Promise<unknown>, change: (config: AppConfig) => AppConfig, source: string): Promise<SaveOutcome> {
    if (this.inUse) return { ok: false, error: this.error ?? "The settings are not loaded" };
    this.showLocally(change);
    try {
      await run();
      await this.load();
      return { ok: true };
    } catch (error) {
      if (isMissingCommand(error)) return this.update(change, source);
      await this.load();
      return { ok: false, error: errorText(error) };
    }
  }

  setPath(path: Path, value: Json, source: string): Promise<SaveOutcome> {
    return this.update((config) => setIn(config, path, value), source);
  }
}
