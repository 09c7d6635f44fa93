// The native side of the bridge, faked inside the page: bridge.js posts its
// calls to window.webkit.messageHandlers.plinva as the WebKitGTK window does,
// this fake records them and answers from a scenario; tests play events
// through window.__plinva_emit, the same entry the core uses.

export type Answer = { ok: true; value: unknown } | { ok: false; error: string };

export interface Scenario {
  // Fixed answers by command name; a command with neither an answer nor a
  // built-in behaviour below answers "Command <name> not found", as the core does.
  answers: Record<string, Answer>;
  // Starting configuration: "get_config" answers it and "save_config" replaces it.
  config: unknown;
  // Commands that answer only when the test releases them (window.__fake.release).
  held?: string[];
}

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

// Runs in the page before any of its scripts; must be self-contained.
export function installFakeBridge(scenario: Scenario): void {
  const calls: RecordedCall[] = [];
  let config = scenario.config;
  const held = new Map<string, (() => void)[]>();
  const answer = (id: number, ok: boolean, payload: unknown) =>
    setTimeout(() => (window as any).__plinva_resolve(id, ok, payload), 0);

  const respond = (id: number, cmd: string, args: Record<string, unknown>) => {
    // The settings in force answer even when the file's read is refused.
    if (cmd === "get_config" && (args.inUse === true || !scenario.answers[cmd])) {
      return answer(id, true, JSON.parse(JSON.stringify(config)));
    }
    if (cmd === "save_config" && !scenario.answers[cmd]) {
      config = JSON.parse(JSON.stringify(args.config));
      return answer(id, true, null);
    }
    const fixed = scenario.answers[cmd];
    if (!fixed) return answer(id, false, `Command ${cmd} not found`);
    // Commands that store a setting themselves, as the core's do.
    if (fixed.ok && cmd === "set_audio_device") config = { ...(config as object), audio_device: args.deviceId };
    if (fixed.ok && cmd === "update_mouse_config") {
      config = { ...(config as object), enable_mouse_trigger: args.enabled, mouse_trigger: args.enabled ? { recording_button: "middle", freemode_button: "middle" } : null };
    }
    if (fixed.ok) answer(id, true, fixed.value);
    else answer(id, false, fixed.error);
  };

  (window as any).webkit = {
    messageHandlers: {
      plinva: {
        postMessage(text: string) {
          const { id, cmd, args } = JSON.parse(text);
          calls.push({ cmd, args });
          if (scenario.held?.includes(cmd)) {
            const queue = held.get(cmd) ?? [];
            queue.push(() => respond(id, cmd, args));
            held.set(cmd, queue);
            return;
          }
          respond(id, cmd, args);
        },
      },
    },
  };
  (window as any).__fake = {
    calls,
    config: () => config,
    setAnswer(cmd: string, value: Answer) {
      scenario.answers[cmd] = value;
    },
    release(cmd: string) {
      const queue = held.get(cmd) ?? [];
      held.delete(cmd);
      scenario.held = (scenario.held ?? []).filter((c) => c !== cmd);
      for (const run of queue) run();
    },
  };
}
