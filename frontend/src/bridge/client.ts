// The page's side of the command and event bridge (bridge.js installs
// window.Plinva). Every call answers a value or throws a CommandError that
// carries the core's error text unchanged.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface RawBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (event: BridgeEvent) => void): () => void;
}

declare global {
  interface Window {
    Plinva?: RawBridge;
  }
}

// The core's answers for a name it does not know, a command whose subsystem
// is not in this build, or a shell module command this desktop does not offer.
const NOT_FOUND = /^Command (\S+) (?:not found|is not available in this build|is not available on this platform)$/;

export class CommandError extends Error {
  readonly command: string;
  // The program does not have this command (yet): the page degrades instead of failing loudly.
  readonly missing: boolean;

  constructor(command: string, text: string) {
    super(text);
    this.name = "CommandError";
    this.command = command;
    const match = NOT_FOUND.exec(text);
    this.missing = match !== null && match[1] === command;
  }
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

export function isMissingCommand(error: unknown): boolean {
  return error instanceof CommandError && error.missing;
}

export class Client {
  private readonly bridge: RawBridge | undefined;

  constructor(bridge: RawBridge | undefined) {
    this.bridge = bridge;
  }

  get available(): boolean {
    return this.bridge !== undefined;
  }

  async invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.bridge) throw new CommandError(command, "The native bridge is not available");
    try {
      return (await this.bridge.invoke(command, args)) as T;
    } catch (error) {
      throw new CommandError(command, errorText(error));
    }
  }

  // Like invoke, but a command the program does not have answers `fallback`.
  async invokeOr<T>(command: string, args: Record<string, unknown>, fallback: T): Promise<T> {
    try {
      return await this.invoke<T>(command, args);
    } catch (error) {
      if (isMissingCommand(error)) return fallback;
      throw error;
    }
  }

  listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
    if (!this.bridge) return () => {};
    return this.bridge.listen(event, (e) => handler(e.payload as T));
  }
}

let shared: Client | undefined;

export function client(): Client {
  if (!shared) shared = new Client(typeof window !== "undefined" ? window.Plinva : undefined);
  return shared;
}

// Tests hand in their own bridge.
export function setClient(next: Client): void {
  shared = next;
}
