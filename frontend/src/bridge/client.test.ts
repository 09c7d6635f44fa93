import { describe, expect, test } from "vitest";
import { fakeClient } from "../test/fakeBridge";
import { Client, CommandError, isMissingCommand } from "./client";

describe("command client", () => {
  test("answers the core's value and passes the arguments through", async () => {
    const { bridge, client } = fakeClient();
    bridge.answer("get_config", () => ({ theme: "dark" }));
    await expect(client.invoke("get_config", { a: 1 })).resolves.toEqual({ theme: "dark" });
    expect(bridge.calls).toEqual([{ name: "get_config", args: { a: 1 } }]);
  });

  test.each([
    ["Command list_audio_devices not found", "list_audio_devices", true],
    ["Command other_command not found", "list_audio_devices", false],
    ["Command autostart|enable is not available on this platform", "autostart|enable", true],
    ["Command retry_transcription is not available in this build", "retry_transcription", true],
    ["Failed to list devices: pulse is gone", "list_audio_devices", false],
  ])("an error %j of %s counts as a missing command: %s", async (text, command, missing) => {
    const { bridge, client } = fakeClient();
    bridge.answer(command, () => {
      throw text;
    });
    const error = (await client.invoke(command).catch((e: unknown) => e)) as CommandError;
    expect(error).toBeInstanceOf(CommandError);
    expect(error.message).toBe(text);
    expect(isMissingCommand(error)).toBe(missing);
  });

  test("invokeOr answers the fallback only for a missing command", async () => {
    const { bridge, client } = fakeClient();
    await expect(client.invokeOr("pause_global_hotkeys", {}, "fallback")).resolves.toBe("fallback");
    bridge.answer("pause_global_hotkeys", () => {
      throw "Failed to pause";
    });
    await expect(client.invokeOr("pause_global_hotkeys", {}, "fallback")).rejects.toThrow("Failed to pause");
  });

  test("without a bridge every call fails with a clear text and listening does nothing", async () => {
    const client = new Client(undefined);
    await expect(client.invoke("get_config")).rejects.toThrow("The native bridge is not available");
    expect(() => client.listen("backend-ready", () => undefined)()).not.toThrow();
  });

  test("listeners receive the payload and stop after unlisten", () => {
    const { bridge, client } = fakeClient();
    const seen: unknown[] = [];
    const off = client.listen("real-time-volume", (p) => seen.push(p));
    bridge.emit("real-time-volume", { rms_level: 0.5 });
    off();
    bridge.emit("real-time-volume", { rms_level: 0.7 });
    expect(seen).toEqual([{ rms_level: 0.5 }]);
  });
});
