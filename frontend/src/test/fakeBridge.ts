// An in-memory bridge for unit tests: answers from a table, records calls
// and plays events.
import { Client, type RawBridge } from "../bridge/client";

export class FakeBridge implements RawBridge {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, (args: Record<string, unknown>) => unknown>();
  private handlers = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();

  answer(name: string, fn: (args: Record<string, unknown>) => unknown): this {
    this.answers.set(name, fn);
    return this;
  }

  async invoke(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ name, args });
    const fn = this.answers.get(name);
    if (!fn) throw `Command ${name} not found`;
    return fn(args);
  }

  listen(name: string, handler: (e: { event: string; payload: unknown }) => void): () => void {
    const set = this.handlers.get(name) ?? new Set();
    set.add(handler);
    this.handlers.set(name, set);
    return () => set.delete(handler);
  }

  emit(name: string, payload: unknown): void {
    for (const h of Array.from(this.handlers.get(name) ?? [])) h({ event: name, payload });
  }

  listeners(name: string): number {
    return this.handlers.get(name)?.size ?? 0;
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }
}

export function fakeClient(): { bridge: FakeBridge; client: Client } {
  const bridge = new FakeBridge();
  return { bridge, client: new Client(bridge) };
}

// Lets queued promise callbacks run.
export const settle = () => new Promise((ok) => setTimeout(ok, 0));
