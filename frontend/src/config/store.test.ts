import { describe, expect, test } from "vitest";
import { fakeClient, settle } from "../test/fakeBridge";
import { ConfigStore, getIn, setIn } from "./store";

describe("paths", () => {
  test("setIn copies along the path, creates missing objects and leaves the original alone", () => {
    const original = { asr: { provider: "local", soniox: null }, theme: "system" };
    const next = setIn(original as any, ["asr", "soniox", "api_key"], "k");
    expect(next).toEqual({ asr: { provider: "local", soniox: { api_key: "k" } }, theme: "system" });
    expect(original.asr.soniox).toBeNull();
    expect(getIn(next, ["asr", "soniox", "api_key"])).toBe("k");
    expect(getIn(next, ["asr", "missing", "deeper"])).toBeUndefined();
  });
});

describe("configuration store", () => {
  test("sends the whole configuration with the source tag and keeps the change", async () => {
    const { bridge, client } = fakeClient();
    let stored: any = { theme: "system", language: "auto" };
    bridge.answer("get_config", () => stored).answer("save_config", (args) => {
      stored = args.config;
      return null;
    });
    const store = new ConfigStore(client);
    await store.load();
    const outcome = await store.setPath(["theme"], "dark", "settings.general");
    expect(outcome).toEqual({ ok: true });
    expect(bridge.calls.at(-1)).toEqual({ name: "save_config", args: { config: { theme: "dark", language: "auto" }, source: "settings.general" } });
    expect(store.config).toEqual({ theme: "dark", language: "auto" });
  });

  test("a refused save answers the core's text and shows what the core holds again", async () => {
    const { bridge, client } = fakeClient();
    bridge.answer("get_config", () => ({ enable_logging: true })).answer("save_config", () => {
      throw "Failed to start keyboard monitor: no display";
    });
    const store = new ConfigStore(client);
    await store.load();
    const outcome = await store.setPath(["enable_logging"], false, "settings.general");
    expect(outcome).toEqual({ ok: false, error: "Failed to start keyboard monitor: no display" });
    expect(store.config).toEqual({ enable_logging: true });
  });

  test("two quick changes go out one after the other and the second carries the first", async () => {
    const { bridge, client } = fakeClient();
    const saves: any[] = [];
    let release!: () => void;
    const first = new Promise<void>((ok) => (release = ok));
    bridge.answer("get_config", () => ({ a: 0, b: 0 })).answer("save_config", async (args) => {
      saves.push(args.config);
      if (saves.length === 1) await first;
      return null;
    });
    const store = new ConfigStore(client);
    await store.load();
    const one = store.setPath(["a"], 1, "t");
    const two = store.setPath(["b"], 2, "t");
    await settle();
    expect(saves).toHaveLength(1);
    release();
    await Promise.all([one, two]);
    expect(saves[1]).toEqual({ a: 1, b: 2 });
  });

  test("a configuration that cannot be read is reported, not replaced by defaults", async () => {
    const { bridge, client } = fakeClient();
    bridge.answer("get_config", () => {
      throw "Failed to parse config: EOF while parsing an object at line 1 column 1";
    });
    const store = new ConfigStore(client);
    await store.load();
    expect(store.config).toBeNull();
    expect(store.loadError).toContain("Failed to parse config");
    expect(await store.setPath(["theme"], "dark", "t")).toMatchObject({ ok: false });
    expect(bridge.names()).not.toContain("save_config");
  });

  test("while the file cannot be read the settings in force are shown as such, never saved, until it reads again", async () => {
    const { bridge, client } = fakeClient();
    const reason = "config.json is not valid JSON (line 117, column 15)";
    let readable = false;
    bridge
      .answer("get_config", (args) => {
        if (args?.inUse === true) return { theme: "system" };
        if (!readable) throw reason;
        return { theme: "dark" };
      })
      .answer("save_config", () => null)
      .answer("set_audio_device", () => null);
    const store = new ConfigStore(client);
    await store.load();
    expect(store.config).toEqual({ theme: "system" });
    expect(store.defaultsInUse).toBe(true);
    expect(store.loadError).toBe(reason);
    expect(await store.setPath(["theme"], "light", "t")).toEqual({ ok: false, error: reason });
    expect(await store.storeThrough(() => client.invoke("set_audio_device", {}), (c) => c, "t")).toEqual({ ok: false, error: reason });
    expect(store.config).toEqual({ theme: "system" });
    expect(bridge.names()).not.toContain("save_config");
    expect(bridge.names()).not.toContain("set_audio_device");

    readable = true;
    await store.load();
    expect(store.defaultsInUse).toBe(false);
    expect(store.loadError).toBeNull();
    expect(await store.setPath(["theme"], "light", "t")).toEqual({ ok: true });
  });
});
