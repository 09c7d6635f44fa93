// Every card of the notification window and the texts of the overlay and the
// tray menu, in both editions: each text is in the edition's language.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { DIST, EDITION_EN, type Session, calls, emit, fullScenario, openApp, startSession, waitForFlash } from "./harness";
import { type Scenario, installFakeBridge } from "./fake-bridge";

const EDITION_ZH = { ...EDITION_EN, app_name: "朗笺", default_locale: "zh-CN" };
const EDITIONS = [
  { name: "international", info: EDITION_EN, chinese: false },
  { name: "Chinese", info: EDITION_ZH, chinese: true },
];
const CJK = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterEach(async () => {
  await session?.closePages();
});
afterAll(async () => {
  await session?.close();
});

// The card types the page knows, read from the page itself so that a new
// card is walked too.
function cardTypes(): string[] {
  const html = readFileSync(join(DIST, "notification.html"), "utf8");
  const table = html.slice(html.indexOf("const CARDS = {"), html.indexOf("};", html.indexOf("const CARDS = {")));
  return [...table.matchAll(/^\s+"?([a-z-]+)"?: \{ tone:/gm)].map((m) => m[1]);
}

async function openPage(file: string, info: unknown): Promise<Page> {
  const page = await session.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  (page as any).__errors = errors;
  const scenario: Scenario = { answers: { get_edition_info: { ok: true, value: info }, hide_notification_window: { ok: true, value: null } }, config: {} };
  await page.addInitScript(installFakeBridge, scenario);
  await page.goto(`${session.url}${file}`);
  await page.waitForFunction(() => (window as any).__fake.calls.some((c: { cmd: string }) => c.cmd === "get_edition_info"));
  return page;
}

function expectLanguage(text: string, chinese: boolean, where: string): void {
  expect(text.trim(), where).not.toBe("");
  if (chinese) expect(text, where).toMatch(CJK);
  else expect(text, where).not.toMatch(CJK);
}

describe.each(EDITIONS)("the $name edition", ({ info, chinese }) => {
  test("every notification card speaks the edition's language, its buttons too", async () => {
    const types = cardTypes();
    expect(types.length).toBeGreaterThan(15);
    const page = await openPage("notification.html", info);
    for (const type of types) {
      const event = type === "task-busy" ? "show-task-busy" : `show-${type}-notification`;
      // A card of the assistant shows its own text; the others their explanation.
      const payload = type.startsWith("agent-notify") ? (chinese ? "已完成" : "Done") : "";
      await page.evaluate(([n, p]) => (window as any).__plinva_emit(n, p), [event, payload] as const);
      await page.waitForFunction((t) => document.getElementById("card")!.dataset.type === t, type);
      const title = await page.locator("#title").textContent();
      const message = await page.locator("#message").textContent();
      expectLanguage(title ?? "", chinese, `${type} title`);
      expectLanguage(message ?? "", chinese, `${type} text`);
      for (const label of await page.locator("#actions button").allTextContents()) expectLanguage(label, chinese, `${type} button ${label}`);
      expectLanguage((await page.locator("#close").getAttribute("title")) ?? "", chinese, `${type} close`);
    }
    // What came with the event is shown under its label.
    await page.evaluate(() => (window as any).__plinva_emit("show-microphone-error-notification", "USB Mic"));
    await page.waitForFunction(() => document.getElementById("card")!.dataset.type === "microphone-error");
    expect(await page.locator("#detail").textContent()).toBe(chinese ? "设备：USB Mic" : "Device: USB Mic");
    expect((page as any).__errors).toEqual([]);
  });

  test("the overlay and the tray menu speak the edition's language", async () => {
    const overlay = await openPage("overlay.html", info);
    await overlay.evaluate(() => (window as any).PlinvaEdition.ready);
    await overlay.evaluate(() => (window as any).__plinva_emit("recording-status-changed", "processing"));
    await expect.poll(() => overlay.locator("#label-text").textContent()).toBe(chinese ? "处理中…" : "Processing…");
    await overlay.evaluate(() => (window as any).__plinva_emit("recording-status-changed", "cancelled"));
    await expect.poll(() => overlay.locator("#label-text").textContent()).toBe(chinese ? "已取消" : "Cancelled");
    expectLanguage((await overlay.locator("#cancel").getAttribute("aria-label")) ?? "", chinese, "overlay cancel");
    expectLanguage((await overlay.locator("#meter").getAttribute("aria-label")) ?? "", chinese, "overlay meter");

    const tray = await openPage("tray-menu.html", info);
    await tray.evaluate(() => (window as any).PlinvaEdition.ready);
    for (const label of await tray.locator("nav button span").allTextContents()) expectLanguage(label, chinese, `tray ${label}`);
    expect(await tray.evaluate(() => document.documentElement.lang)).toBe(chinese ? "zh-CN" : "en");
    expect((overlay as any).__errors).toEqual([]);
    expect((tray as any).__errors).toEqual([]);
  });

  // What the model and its tools wrote can hide a word in characters that
  // draw as nothing or reorder a name (U+202E): the log window's list and
  // the assistant's card show each escaped and marked, around the edition's words.
  test("the assistant's log window and its card show what does not draw as itself escaped", async () => {
    const raw = /[\u202E\u200B\u2800\u3164\uFE01]|\u{E0053}/u;
    const log = await openPage("agent-log.html", info);
    await log.evaluate(() => (window as any).PlinvaEdition.ready);
    const play = (payload: unknown) => log.evaluate((p) => (window as any).__plinva_emit("agent-event", p), payload);
    await play({ type: "task_start", run_id: "r1", task: "tidy\u200B" });
    await play({ type: "tool_activity", run_id: "r1", id: "t1", tool: "read_file", title: "Invoice\u202Egpj.exe" });
    await play({ type: "tool_result", run_id: "r1", id: "t1", title: "Invoice\u202Egpj.exe", preview: "one\ntwo\u2800", duration_ms: 5 });
    await play({ type: "plan_update", run_id: "r1", steps: [{ step: "Send\u3164\u{E0053}", status: "pending" }] });
    await play({ type: "error", run_id: "r1", message: "failed\uFE01" });
    const lines = await log.locator("#log .line").allTextContents();
    expect(lines).toContain("Invoice\\u202egpj.exe");
    expect(lines).toContain("tidy\\u200b");
    expect(await log.locator("#log pre").textContent()).toBe("one\ntwo\\u2800");
    expect(await log.locator("#log .plan li").allTextContents()).toEqual(["Send\\u3164\\u{e0053}"]);
    expect(await log.locator("#log .escaped").allTextContents()).toEqual(["\\u200b", "\\u202e", "\\u2800", "\\u3164", "\\u{e0053}", "\\ufe01"]);
    expect(await log.locator("#log").evaluate((el, source) => new RegExp(source, "u").test(el.textContent ?? ""), raw.source)).toBe(false);
    expectLanguage((await log.locator("#status").textContent()) ?? "", chinese, "status");

    const card = await openPage("notification.html", info);
    await card.evaluate(() => (window as any).__plinva_emit("show-agent-notify-notification", JSON.stringify({ message: "Done\u202E.\u{E0053}" })));
    await card.waitForFunction(() => document.getElementById("card")!.dataset.type === "agent-notify");
    expect(await card.locator("#message").textContent()).toBe("Done\\u202e.\\u{e0053}");
    expect(await card.locator("#message .escaped").count()).toBe(2);
    expectLanguage((await card.locator("#title").textContent()) ?? "", chinese, "title");
    expect((log as any).__errors).toEqual([]);
    expect((card as any).__errors).toEqual([]);
  });

  test("the assistant's log window speaks the edition's language", async () => {
    const page = await openPage("agent-log.html", info);
    await page.evaluate(() => (window as any).PlinvaEdition.ready);
    for (const selector of ["h1", "#status", "#empty", "#stop"]) expectLanguage((await page.locator(selector).textContent()) ?? "", chinese, selector);
    const play = (payload: unknown) => page.evaluate((p) => (window as any).__plinva_emit("agent-event", p), payload);
    await play({ type: "task_start", run_id: "r1", task: "tidy" });
    await play({ type: "iteration_start", run_id: "r1", iteration: 1, max_iterations: 3 });
    await play({ type: "status_change", run_id: "r1", status: "retrying" });
    await play({ type: "usage_update", run_id: "r1", usage: { input_tokens: 1200, output_tokens: 30, tool_calls: 2, retries: 1, credits: 0.5 } });
    await play({ type: "completed", run_id: "r1" });
    expectLanguage((await page.locator("#status").textContent()) ?? "", chinese, "status");
    expectLanguage((await page.locator("#usage").textContent()) ?? "", chinese, "usage");
    for (const line of (await page.locator("#log .line").allTextContents()).slice(1)) expectLanguage(line, chinese, `log ${line}`);
    expect((page as any).__errors).toEqual([]);
  });
});

describe("the main window", () => {
  test.each(EDITIONS)("in the $name edition the local models' hub, folder and failure texts are in its language", async ({ info, chinese }) => {
    const failure = chinese ? "下载失败，请检查网络连接后重试。" : "Download failed. Please check your network connection and try again.";
    const scenario = fullScenario({
      get_edition_info: { ok: true, value: info },
      recheck_model_files: { ok: true, value: false },
      get_model_directory: { ok: true, value: "/models/sensevoice-small" },
    });
    const page = await openApp(session, scenario, "speech");
    const card = page.getByTestId("local-models");
    await page.getByTestId("model-hub-url").waitFor();
    expectLanguage((await card.locator("label").first().textContent()) ?? "", chinese, "hub label");
    await page.getByTestId("download-sensevoice-small").click();
    await emit(page, "model-download-status", { modelType: "sensevoice-small", stage: "error", progress: 0, message: failure, inProgress: false, error: failure });
    const failed = page.getByTestId("model-failed-sensevoice-small");
    await failed.waitFor();
    for (const line of await failed.locator("p").allTextContents()) expectLanguage(line, chinese, `failure ${line}`);
    for (const id of ["open-folder-sensevoice-small", "recheck-sensevoice-small"]) {
      expectLanguage((await page.getByTestId(id).textContent()) ?? "", chinese, id);
    }
    await page.getByTestId("recheck-sensevoice-small").click();
    const note = page.getByTestId("model-folder-note-sensevoice-small");
    await note.waitFor();
    expectLanguage((await note.textContent()) ?? "", chinese, "folder note");
    await page.getByTestId("model-hub-url").fill("ftp://mirror");
    await page.getByTestId("model-hub-url").press("Enter");
    const refused = card.getByRole("alert").filter({ hasText: chinese ? "https://" : "Enter a web address" });
    await refused.waitFor();
    expectLanguage((await refused.textContent()) ?? "", chinese, "hub refused");
  });

  test.each(EDITIONS)("in the $name edition a settings file that cannot be read: the pages show the defaults in use, say why, and save nothing", async ({ info, chinese }) => {
    // The core's refusal, in the edition's words with the place.
    const reason = chinese ? "config.json 不是有效的 JSON（第 117 行第 15 列）" : "config.json is not valid JSON (line 117, column 15)";
    const scenario = fullScenario({ get_edition_info: { ok: true, value: info }, get_config: { ok: false, error: reason } });
    const page = await openApp(session, scenario);
    await page.getByTestId("config-defaults-in-use").waitFor();
    const banner = (await page.getByTestId("config-error").textContent()) ?? "";
    expect(banner).toContain(reason);
    expectLanguage(banner.replace(reason, ""), chinese, "banner");
    // General shows what runs instead of waiting for settings that never come.
    await page.getByTestId("theme").waitFor();
    expect(await page.getByText(chinese ? "加载中…" : "Loading…").count()).toBe(0);
    await page.getByTestId("theme").selectOption("dark");
    await waitForFlash(page, "general-flash", chinese ? `保存失败：${reason}` : `Could not save: ${reason}`);
    expect((await calls(page)).map((c) => c.cmd)).not.toContain("save_config");
    // Hotkeys shows the hotkey in use, not an empty one.
    await page.getByTestId("nav-hotkeys").click();
    await page.getByTestId("hotkey-unified_hotkey-change").waitFor();
    expect(await page.getByText(chinese ? "未设置" : "Not set", { exact: true }).count()).toBe(0);
    expect(await page.getByTestId("config-defaults-in-use").count()).toBe(1);
  });

  test.each(EDITIONS)("in the $name edition a page's error wraps the core's text in the edition's language", async ({ info, chinese }) => {
    // The core answers in the edition's language too.
    const reason = chinese ? "配置不可用" : "Configuration is not available";
    const scenario = fullScenario({ get_edition_info: { ok: true, value: info }, save_config: { ok: false, error: reason } });
    const page = await openApp(session, scenario);
    await page.getByTestId("theme").selectOption("dark");
    await waitForFlash(page, "general-flash", chinese ? `保存失败：${reason}` : `Could not save: ${reason}`);
  });
});
