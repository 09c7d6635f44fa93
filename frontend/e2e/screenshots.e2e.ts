// Pictures of every page for docs/screenshots/ (npm run screenshots); not
// part of the test run.
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, test } from "vitest";
import { CHAT_SESSION_ZH, chatScenario } from "./chat-fixtures";
import { type Session, browserJpeg, emit, fixtureConfig, fullScenario, openApp, pick, startSession, waitForCall } from "./harness";

const OUT = process.env.PLINVA_SCREENSHOTS;

describe.skipIf(!OUT)("screenshots", () => {
  let session: Session;
  beforeAll(async () => {
    mkdirSync(resolve(OUT!), { recursive: true });
    session = await startSession();
  });
  afterAll(async () => {
    await session?.close();
  });

  const shot = async (page: Page, name: string) => {
    await page.waitForTimeout(150);
    await page.screenshot({ path: resolve(OUT!, `${name}.png`), fullPage: true });
    await page.close();
  };

  test("general", async () => {
    const page = await openApp(session, fullScenario(), "general");
    await page.getByTestId("check-update").click();
    await page.getByText("Version 0.8.0 is available").waitFor();
    await shot(page, "general");
  });

  test("account", async () => {
    const page = await openApp(session, fullScenario(), "account");
    await page.getByTestId("account-speech-usage").waitFor();
    await page.getByTestId("application-chat-text").waitFor();
    await shot(page, "account");
  });

  test("hotkeys", async () => {
    const page = await openApp(session, fullScenario(), "hotkeys");
    await page.getByTestId("hotkey-unified_hotkey-change").click();
    await waitForCall(page, "start_hotkey_recording");
    await emit(page, "hotkey-recording-keys", ["LCtrl", "Space"]);
    await shot(page, "hotkeys");
  });

  test("microphone", async () => {
    const page = await openApp(session, fullScenario(), "microphone");
    await waitForCall(page, "start_volume_monitoring");
    await emit(page, "real-time-volume", { device_id: "system", rms_level: 0.08, timestamp: 1 });
    await emit(page, "microphone-low-volume", "USB Mic");
    await shot(page, "microphone");
  });

  test("speech", async () => {
    const page = await openApp(session, fullScenario(), "speech");
    await page.getByTestId("download-sensevoice-small").click();
    await emit(page, "model-download-status", { modelType: "sensevoice-small", stage: "downloading", progress: 63, message: "Downloading model.onnx", inProgress: true, error: null });
    await shot(page, "speech");
  });

  test("correction", async () => {
    const page = await openApp(session, fullScenario(), "correction");
    await page.getByTestId("correction-enabled").check();
    await pick(page, "correction-provider", "openrouter");
    await page.getByTestId("ai-model").fill("openai/gpt-4o-mini");
    await page.getByTestId("ai-model").press("Enter");
    await shot(page, "correction");
  });

  test("assistant", async () => {
    for (const [name, edition] of [["assistant", undefined], ["assistant-zh", { app_name: "朗笺", default_locale: "zh-CN" }]] as const) {
      const page = await openApp(session, fullScenario(edition ? { get_edition_info: { ok: true, value: edition } } : {}), "assistant");
      await pick(page, "assistant-provider", "openai");
      await page.getByTestId("assistant-test").click();
      await page.getByTestId("assistant-test-result").waitFor();
      await shot(page, name);
    }
  });

  test("history run", async () => {
    const page = await openApp(session, fullScenario(), "history");
    await page.getByTestId("record-run").click();
    await page.getByTestId("run-view").waitFor();
    await shot(page, "history-run");
  });

  test("dictionary", async () => {
    const page = await openApp(session, fullScenario(), "dictionary");
    await page.getByTestId("dict-table").waitFor();
    await shot(page, "dictionary");
  });

  test("memory", async () => {
    const page = await openApp(session, fullScenario(), "memory");
    await page.getByTestId("note-Trip").click();
    await page.getByTestId("note-attachments").waitFor();
    await shot(page, "memory");
  });

  test("history", async () => {
    const page = await openApp(session, fullScenario(), "history");
    await page.getByTestId("record-output").click();
    await page.getByTestId("output-detail").waitFor();
    await shot(page, "history");
  });

  test("recall", async () => {
    for (const [name, edition] of [["recall", undefined], ["recall-zh", { app_name: "朗笺", default_locale: "zh-CN" }]] as const) {
      const scenario = fullScenario(edition ? { get_edition_info: { ok: true, value: edition } } : {});
      const config: any = fixtureConfig();
      config.auth = { user: { id: "u1" } };
      config.ai = { ...(config.ai ?? {}), memory_learning: { total_recall_enabled: true, capture_scope: null, enabled_apps: ["wechat", "feishu"], custom_apps: [], application_status: "approved" } };
      scenario.config = config;
      const page = await openApp(session, scenario, "general");
      const jpeg = await browserJpeg(page, "#60a5fa");
      await page.evaluate((bytes) => (window as any).__fake.setAnswer("get_total_recall_image", { ok: true, value: bytes }), jpeg);
      await page.getByTestId("nav-recall").click();
      await page.getByTestId("recall-thumb").first().waitFor();
      await page.getByTestId("recall-learn-details").first().click();
      await page.getByTestId("recall-learning-detail").waitFor();
      await shot(page, name);
    }
  });

  test("chat", async () => {
    for (const [name, chinese] of [["chat", false], ["chat-zh", true]] as const) {
      const scenario = chatScenario({ chinese, session: chinese ? CHAT_SESSION_ZH : undefined });
      scenario.held = ["send_chat_message"];
      const page = await openApp(session, scenario, "chat");
      await page.getByTestId("chat-log").getByText(chinese ? "你打算住在" : "You planned").waitFor();
      await page.getByTestId("chat-input").fill(chinese ? "帮我订两晚" : "Book it for two nights");
      await page.getByTestId("chat-input").press("Enter");
      await waitForCall(page, "send_chat_message");
      await emit(page, "chat-event", { text: chinese ? "好的，我来查一下空房。" : "Sure, checking the rooms.", type: "assistant_delta" });
      await emit(page, "chat-event", { tool_call_id: "c2", tool: "http_request", arguments: {}, type: "tool_call_start" });
      await emit(page, "chat-event", { id: "c2", tool: "http_request", title: "GET https://hotel.test/rooms?nights=2", type: "tool_activity" });
      await emit(page, "chat-event", { steps: [{ step: chinese ? "找到酒店" : "Find the hotel", status: "completed" }, { step: chinese ? "预订两晚" : "Book two nights", status: "in_progress" }], type: "plan_update" });
      await page.getByTestId("chat-plan").waitFor();
      await shot(page, name);
    }
  });

  test("dark theme, Chinese edition, 200 % zoom", async () => {
    let page = await openApp(session, fullScenario(), "history");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "history-dark");
    page = await openApp(session, fullScenario({ get_edition_info: { ok: true, value: { app_name: "朗笺", default_locale: "zh-CN" } } }), "speech");
    await shot(page, "speech-zh");
    page = await openApp(session, fullScenario(), "general");
    await page.setViewportSize({ width: 600, height: 390 });
    await shot(page, "general-zoom-200");
  });
});
