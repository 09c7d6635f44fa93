// The layout holds still under the pointer: a flash floats over the page, a
// navigation label never wraps, and the window's sizes fit a 1366 x 768 screen.
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import type { Scenario } from "./fake-bridge";
import { chatScenario } from "./chat-fixtures";
import { EDITIONS, type Session, emit, fixtureConfig, fullScenario, openApp, pick, savedConfig, startSession } from "./harness";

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

const NAV = ["general", "hotkeys", "microphone", "speech", "correction", "assistant", "chat", "dictionary", "memory", "history", "account"];
const CHINESE = { get_edition_info: { ok: true as const, value: { app_name: "朗笺", default_locale: "zh-CN" } } };

// Where every control of the page is, to the pixel.
async function controlBoxes(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll("main button, main input, main select, main textarea"))
      .filter((el) => !el.closest(".flash-slot"))
      .map((el) => {
        const r = el.getBoundingClientRect();
        return `${(el as HTMLElement).dataset.testid ?? el.tagName} ${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}x${Math.round(r.height)}`;
      }),
  );
}

async function navBoxes(page: Page): Promise<{ top: number; height: number; lines: number }[]> {
  return page.evaluate((ids) =>
    ids.map((id) => {
      const link = document.querySelector(`[data-testid=nav-${id}]`) as HTMLElement;
      const label = link.querySelector("span") as HTMLElement;
      const line = parseFloat(getComputedStyle(label).lineHeight) || label.getBoundingClientRect().height;
      return { top: link.getBoundingClientRect().top, height: link.getBoundingClientRect().height, lines: Math.round(label.getBoundingClientRect().height / line) };
    }), NAV);
}

// Where each control with a test id is.
async function boxesById(page: Page): Promise<Record<string, string>> {
  return page.evaluate(() => {
    const out: Record<string, string> = {};
    for (const el of document.querySelectorAll("main [data-testid]")) {
      if (!el.matches("button, input, select, textarea, a") || el.closest(".flash-slot")) continue;
      const r = el.getBoundingClientRect();
      out[(el as HTMLElement).dataset.testid!] = `${Math.round(r.x)},${Math.round(r.y)} ${Math.round(r.width)}x${Math.round(r.height)}`;
    }
    return out;
  });
}

// An action that fails, and the text that says so.
interface FailingAction {
  name: string;
  page: string;
  scenario: (chinese: boolean) => Scenario;
  ready: string;
  act: (page: Page) => Promise<void>;
  failure: string;
}

const ZH = (chinese: boolean) => (chinese ? { get_edition_info: { ok: true as const, value: { app_name: "朗笺", default_locale: "zh-CN" } } } : {});
const FAILING_ACTIONS: FailingAction[] = [
  {
    name: "a failed update check",
    page: "general",
    scenario: (zh) => fullScenario({ ...ZH(zh), check_for_update: { ok: false, error: "the update server did not answer" } }),
    ready: "check-update",
    act: (page) => page.getByTestId("check-update").click(),
    failure: "the update server did not answer",
  },
  {
    name: "a model download that failed",
    page: "speech",
    scenario: (zh) => fullScenario(ZH(zh)),
    ready: "download-sensevoice-small",
    act: async (page) => {
      await page.getByTestId("download-sensevoice-small").click();
      await emit(page, "model-download-status", { modelType: "sensevoice-small", stage: "error", progress: 10, message: "the hub answered 503", inProgress: false, error: "the hub answered 503" });
    },
    failure: "the hub answered 503",
  },
  {
    name: "a refused download",
    page: "speech",
    scenario: (zh) => fullScenario({ ...ZH(zh), start_model_download: { ok: false, error: "the disk is full" } }),
    ready: "download-sensevoice-small",
    act: (page) => page.getByTestId("download-sensevoice-small").click(),
    failure: "the disk is full",
  },
  {
    name: "a screenshot the chat could not take",
    page: "chat",
    scenario: (zh) => chatScenario({ chinese: zh, provider: "openai" }),
    ready: "chat-screenshot",
    act: async (page) => {
      await page.evaluate(() => (window as any).__fake.setAnswer("capture_screenshot_for_chat", { ok: false, error: "no display to capture" }));
      await page.getByTestId("chat-screenshot").click();
    },
    failure: "no display to capture",
  },
  {
    name: "a level meter that cannot start",
    page: "microphone",
    scenario: (zh) => {
      const scenario = fullScenario({ ...ZH(zh), start_volume_monitoring: { ok: false, error: "the device is busy" } });
      scenario.held = ["start_volume_monitoring"];
      return scenario;
    },
    ready: "test-recording",
    act: (page) => page.evaluate(() => (window as any).__fake.release("start_volume_monitoring")),
    failure: "the device is busy",
  },
];

describe("layout", () => {
  for (const edition of EDITIONS) {
    for (const action of FAILING_ACTIONS) {
      test(`${edition.name} edition: ${action.name} says so without moving a control under the pointer`, async () => {
        const page = await openApp(session, action.scenario(edition.chinese), action.page);
        await page.getByTestId(action.ready).scrollIntoViewIfNeeded();
        await page.waitForLoadState("networkidle");
        const before = await boxesById(page);
        await action.act(page);
        await page.locator("main").getByText(action.failure).first().waitFor();
        const after = await boxesById(page);
        // The control acted on, its row and everything above it stay; what is
        // below the message may move down.
        const bottom = (box: string) => Number(box.split(/[, x]/)[1]) + Number(box.split(/[, x]/)[3]);
        const line = bottom(before[action.ready]);
        for (const [id, box] of Object.entries(before)) if (id in after && bottom(box) <= line) expect(after[id], id).toBe(box);
      });
    }
  }


  // What the user does not do moves nothing: a microphone unplugged shows
  // its banner in a place kept for it, and closing it moves nothing either.
  for (const edition of EDITIONS) {
    test(`${edition.name} edition: the unplug banner comes and goes without moving a device`, async () => {
      const scenario = fullScenario(ZH(edition.chinese));
      (scenario.config as any).audio_device = "USB Mic";
      const page = await openApp(session, scenario, "microphone");
      await page.getByTestId("device-USB Mic").waitFor();
      await page.waitForLoadState("networkidle");
      const before = await boxesById(page);
      await emit(page, "audio-device-disconnected", null);
      const banner = page.getByTestId("warning-disconnected");
      await banner.waitFor();
      expect(await boxesById(page)).toEqual(before);
      await banner.getByRole("button").click();
      await expect.poll(() => banner.count()).toBe(0);
      expect(await boxesById(page)).toEqual(before);
    });

    test(`${edition.name} edition: "Add an app" stays where it was once an app is added`, async () => {
      const scenario = fullScenario(ZH(edition.chinese));
      const config: any = fixtureConfig();
      config.auth = { user: { id: "u1" } };
      config.ai = { ...(config.ai ?? {}), memory_learning: { total_recall_enabled: true, capture_scope: null, enabled_apps: [], custom_apps: [], application_status: "approved" } };
      scenario.config = config;
      const page = await openApp(session, scenario, "recall");
      await page.getByTestId("recall-add-app").click();
      await pick(page, "recall-catalog", "org.gnome.TextEditor");
      const add = page.getByTestId("recall-catalog-add");
      const place = async () => JSON.stringify(await add.boundingBox());
      const before = await place();
      await add.click();
      await expect.poll(async () => (await savedConfig(page)).ai.memory_learning.custom_apps.length).toBe(1);
      await page.getByTestId("recall-remove-org.gnome.TextEditor").waitFor();
      expect(await place()).toBe(before);
    });
  }

  // A flash answers the control just used and is never drawn over it: a
  // long error beside the button at the top of the page, and a short one
  // with the page scrolled so that its button is at the window's top.
  for (const edition of EDITIONS) {
    test(`${edition.name} edition: a flash does not cover the button it answers`, async () => {
      const reason = "the file manager could not be started because the desktop session did not answer; the folder is still there, every picture in it is kept and nothing at all was changed";
      const scenario = fullScenario({ ...ZH(edition.chinese), open_total_recall_dir: { ok: false, error: reason } });
      const config: any = fixtureConfig();
      config.auth = { user: { id: "u1" } };
      config.ai = { ...(config.ai ?? {}), memory_learning: { total_recall_enabled: true, capture_scope: null, enabled_apps: [], custom_apps: [], application_status: "approved" } };
      scenario.config = config;
      const page = await openApp(session, scenario, "recall");
      const button = page.getByTestId("recall-open-folder");
      await button.waitFor();
      await page.waitForLoadState("networkidle");
      const viewport = page.viewportSize()!;
      for (const width of [viewport.width, 860]) {
        await page.setViewportSize({ width, height: viewport.height });
        await button.click();
        const flash = page.getByTestId("recall-flash");
        await flash.getByText(reason, { exact: false }).waitFor();
        const [a, f] = [await button.boundingBox(), await flash.boundingBox()];
        const apart = a!.x + a!.width <= f!.x || f!.x + f!.width <= a!.x || a!.y + a!.height <= f!.y || f!.y + f!.height <= a!.y;
        expect(apart, `${width}: ${JSON.stringify(a)} ${JSON.stringify(f)}`).toBe(true);
        // Still inside the window.
        expect(f!.y).toBeGreaterThanOrEqual(0);
        expect(f!.y + f!.height).toBeLessThanOrEqual(viewport.height);
        await flash.getByRole("button").click();
        await expect.poll(() => flash.count()).toBe(0);
      }
    });
  }

  test("a Saved flash floats over the page: no control moves while it shows or when it goes", async () => {
    const page = await openApp(session, fullScenario());
    await page.getByTestId("silent-start").waitFor();
    await page.waitForLoadState("networkidle");
    const before = await controlBoxes(page);
    await page.getByTestId("silent-start").click();
    await page.getByTestId("general-flash").getByText("Saved").waitFor();
    expect(await controlBoxes(page)).toEqual(before);
    // The flash sits over the page, not in its flow.
    expect(await page.evaluate(() => getComputedStyle(document.querySelector(".flash-slot")!).position)).toBe("fixed");
  });

  test("an error flash can be closed and moves nothing either", async () => {
    const page = await openApp(session, fullScenario({ save_config: { ok: false, error: "disk full" } }));
    await page.getByTestId("silent-start").waitFor();
    await page.waitForLoadState("networkidle");
    const before = await controlBoxes(page);
    await page.getByTestId("silent-start").click();
    const flash = page.getByTestId("general-flash");
    await flash.getByText("disk full").waitFor();
    expect(await controlBoxes(page)).toEqual(before);
    await flash.getByRole("button", { name: "Dismiss" }).click();
    await expect.poll(() => page.getByTestId("general-flash").count()).toBe(0);
  });

  for (const [edition, overrides] of [["English", {}], ["Chinese", CHINESE]] as const) {
    test(`${edition}: every navigation label stays on one line, selected or not, and no item moves`, async () => {
      const page = await openApp(session, fullScenario(overrides));
      const first = await navBoxes(page);
      for (const item of first) expect(item.lines).toBe(1);
      for (const id of NAV) {
        await page.getByTestId(`nav-${id}`).click();
        await expect.poll(() => page.getByTestId(`nav-${id}`).getAttribute("aria-current")).toBe("page");
        const now = await navBoxes(page);
        expect(now, id).toEqual(first);
      }
    });
  }

  test("the window's sizes fit a 1366 x 768 screen: nothing overflows and the whole navigation shows", async () => {
    const page = await openApp(session, fullScenario());
    // As it opens, and at its smallest.
    for (const size of [{ width: 1100, height: 680 }, { width: 860, height: 560 }]) {
      await page.setViewportSize(size);
      for (const id of NAV) {
        await page.getByTestId(`nav-${id}`).click();
        await page.waitForLoadState("networkidle");
        const fit = await page.evaluate(() => ({
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          lastNav: document.querySelector("[data-testid=nav-account]")!.getBoundingClientRect().bottom,
          height: window.innerHeight,
        }));
        expect(fit.overflow, `${id} at ${size.width}x${size.height}`).toBeLessThanOrEqual(0);
        expect(fit.lastNav, `${id} at ${size.width}x${size.height}`).toBeLessThanOrEqual(fit.height);
      }
    }
  });

  // What deletes or ends something, drawn in the dark theme: its label must
  // read against what is behind it (the usual 4.5:1 for text).
  const DESTRUCTIVE: { page: string; scenario: (zh: boolean) => Scenario; open?: (page: Page) => Promise<void> }[] = [
    { page: "history", scenario: (zh) => fullScenario(ZH(zh)) },
    { page: "speech", scenario: (zh) => fullScenario({ ...ZH(zh), check_model_status: { ok: true, value: { downloaded: true, size_bytes: 230000000, path: "/models/sensevoice", download_progress: null } } }) },
    { page: "dictionary", scenario: (zh) => fullScenario(ZH(zh)) },
    { page: "chat", scenario: (zh) => chatScenario({ chinese: zh }) },
    { page: "account", scenario: (zh) => fullScenario(ZH(zh)) },
    { page: "history", scenario: (zh) => fullScenario(ZH(zh)), open: (page) => page.getByTestId("record-delete").first().click() },
  ];
  for (const edition of EDITIONS) {
    test(`${edition.name} edition: every delete and stop button reads clearly in the dark theme`, async () => {
      for (const item of DESTRUCTIVE) {
        const scenario = item.scenario(edition.chinese);
        (scenario.config as any).theme = "dark";
        const page = await openApp(session, scenario, item.page);
        await page.waitForLoadState("networkidle");
        await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
        if (item.open) await item.open(page);
        await page.locator("button.danger:not(:disabled), button.danger-text:not(:disabled), button:text-is('Delete'), button:text-is('删除')").first().waitFor();
        const seen = await page.evaluate(() => {
          const rgba = (c: string) => (c.match(/[\d.]+/g) ?? []).map(Number);
          const lum = ([r, g, b]: number[]) => {
            const f = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
            return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
          };
          const behind = (el: Element | null): number[] => {
            for (; el; el = el.parentElement) {
              const c = rgba(getComputedStyle(el).backgroundColor);
              if (c.length >= 3 && (c.length === 3 || c[3] > 0.5)) return c;
            }
            return [0, 0, 0];
          };
          return Array.from(document.querySelectorAll("button:not(:disabled)"))
            .filter((el) => el.matches(".danger, .danger-text") || ["Delete", "删除"].includes((el.textContent ?? "").trim()))
            .filter((el) => (el as HTMLElement).offsetParent !== null || el.closest("dialog[open]"))
            .map((el) => {
              const a = lum(rgba(getComputedStyle(el).color));
              const b = lum(behind(el));
              return { label: el.textContent ?? "", ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
            });
        });
        expect(seen.length, item.page).toBeGreaterThan(0);
        for (const button of seen) expect(button.ratio, `${item.page}: ${button.label}`).toBeGreaterThanOrEqual(4.5);
        await page.close();
      }
    });
  }
});
