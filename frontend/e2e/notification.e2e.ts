// The notification card window: its settings button opens the page the card
// is about, and on a desktop without a compositor the card is the whole
// window rather than a card inside a plain block.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { EDITIONS, type Session, emit, fullScenario, openWindowPage, pageErrors, startSession, waitForCall } from "./harness";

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

// The window's size for most cards.
const WINDOW = { width: 400, height: 310 };

const scenario = () => {
  const s = fullScenario();
  s.answers.show_main_window = { ok: true, value: null };
  s.answers.hide_notification_window = { ok: true, value: null };
  s.answers["window|set_size"] = { ok: true, value: null };
  return s;
};

// As the desktop marks the page of a window it cannot make see-through. The
// desktop's script runs once the document element exists; here it may not yet.
function markNoCompositor(): void {
  const mark = () => document.documentElement?.classList.add("no-compositor");
  if (document.documentElement) return mark();
  new MutationObserver((_, observer) => {
    if (!document.documentElement) return;
    mark();
    observer.disconnect();
  }).observe(document, { childList: true });
}

async function cardBox(page: Page) {
  return page.evaluate(() => {
    const card = document.getElementById("card") as HTMLElement;
    const r = card.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height, opacity: getComputedStyle(card).opacity };
  });
}

describe("notification card", () => {
  test.each([
    ["asr-not-configured", "speech"],
    ["asr-model-missing", "speech"],
    ["llm-not-configured", "assistant"],
    ["device-error", "microphone"],
    ["hotkey-unavailable", "hotkeys"],
    ["member-login-required", "account"],
  ])("the settings button of %s opens the %s page", async (type, target) => {
    const page = await openWindowPage(session, scenario(), "notification.html", WINDOW);
    await emit(page, `show-${type}-notification`, null);
    await page.locator("#actions button.primary").click();
    const [call] = await waitForCall(page, "show_main_window");
    expect(call.args).toEqual({ page: target });
    await waitForCall(page, "hide_notification_window");
    expect(pageErrors(page)).toEqual([]);
  });

  // A chosen service short of its model name alone is not "not set up": the
  // card says what is missing, in the edition's words.
  test.each(EDITIONS)("in the $name edition a chosen service without a model name is told so", async ({ info, chinese }) => {
    const s = scenario();
    s.answers.get_edition_info = { ok: true, value: info };
    const page = await openWindowPage(session, s, "notification.html", WINDOW);
    await waitForCall(page, "get_edition_info");
    await emit(page, "show-asr-model-missing-notification", null);
    const title = chinese ? "语音服务缺少模型名称" : "The speech service needs its model name";
    await expect.poll(() => page.locator("#title").textContent()).toBe(title);
    const text = (await page.locator(".body").textContent()) ?? "";
    expect(text).toContain(chinese ? "模型名称" : "model name");
    expect(text).not.toContain(chinese ? "下载本地模型" : "download a local model");
    expect(await page.locator("#actions button.primary").textContent()).toBe(chinese ? "打开设置" : "Open settings");
    expect(pageErrors(page)).toEqual([]);
  });

  test("without a compositor the window takes the card's height: text, then its buttons right below", async () => {
    const page = await openWindowPage(session, scenario(), "notification.html", WINDOW, markNoCompositor);
    await emit(page, "show-asr-error-notification", "Network request failed");
    const [resize] = await waitForCall(page, "window|set_size");
    const box = await cardBox(page);
    expect(box).toMatchObject({ x: 0, y: 0, width: WINDOW.width, opacity: "1" });
    expect(box.height).toBeLessThan(WINDOW.height);
    expect(resize.args).toEqual({ width: WINDOW.width, height: Math.ceil(box.height) });
    const gap = await page.evaluate(() => document.getElementById("actions")!.getBoundingClientRect().top - document.querySelector(".body")!.getBoundingClientRect().bottom);
    expect(gap).toBeLessThan(16);
    // Once the window is that size, the card fills it (to the rounding of its
    // last pixel, in the card's own colour).
    await page.setViewportSize({ width: WINDOW.width, height: resize.args.height as number });
    expect((resize.args.height as number) - (await cardBox(page)).height).toBeLessThan(1);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(await page.evaluate(() => getComputedStyle(document.getElementById("card")!).backgroundColor));
  });

  test("with a compositor the card floats at the foot of a see-through window", async () => {
    const page = await openWindowPage(session, scenario(), "notification.html", WINDOW);
    await emit(page, "show-asr-error-notification", "Network request failed");
    const box = await cardBox(page);
    expect(box.height).toBeLessThan(WINDOW.height);
    expect(box.x).toBeGreaterThan(0);
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgba(0, 0, 0, 0)");
  });
});
