// Every page: labelled controls, keyboard use, 200 % zoom, both themes, both
// editions' languages, and the program as it is today (see
// currentProgramScenario).
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { type Session, calls, currentProgramScenario, emit, fullScenario, openApp, pageErrors, savedConfig, startSession, waitForCall, waitForFlash } from "./harness";

const PAGES = ["general", "hotkeys", "microphone", "speech", "correction", "dictionary", "assistant", "chat", "history", "account"];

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

// Controls without an accessible name, described for the failure message.
async function unlabelled(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const name = (el: Element): string => {
      const aria = el.getAttribute("aria-label");
      if (aria) return aria;
      const by = el.getAttribute("aria-labelledby");
      if (by) return by.split(" ").map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
      const labels = (el as HTMLInputElement).labels;
      if (labels && labels.length > 0) return Array.from(labels).map((l) => l.textContent ?? "").join(" ");
      if (el.tagName === "BUTTON" || el.tagName === "A") return el.textContent ?? "";
      return el.getAttribute("title") ?? "";
    };
    return Array.from(document.querySelectorAll("button, input, select, textarea, a[href], [role=switch], [role=meter], [role=progressbar]"))
      .filter((el) => !(el as HTMLElement).closest("dialog:not([open])"))
      .filter((el) => name(el).trim() === "")
      .map((el) => el.outerHTML.slice(0, 120));
  });
}

describe("every page", () => {
  for (const id of PAGES) {
    test(`${id}: every control is labelled and nothing overflows at 200 % zoom`, async () => {
      const page = await openApp(session, fullScenario(), id);
      await page.waitForLoadState("networkidle");
      expect(await unlabelled(page)).toEqual([]);
      // 200 %: the 1100 x 680 window offers half the CSS pixels.
      await page.setViewportSize({ width: 550, height: 340 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      expect(overflow).toBeLessThanOrEqual(0);
      expect(await unlabelled(page)).toEqual([]);
      expect(pageErrors(page)).toEqual([]);
      await page.close();
    });
  }
});

describe("keyboard", () => {
  test("the navigation is reached and used with the keyboard, and focus lands on the new page", async () => {
    const page = await openApp(session, fullScenario());
    await page.keyboard.press("Tab"); // skip link
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("General");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { level: 1, name: "Hotkeys" }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("page-title");
    expect(await page.getByTestId("nav-hotkeys").getAttribute("aria-current")).toBe("page");
  });

  test("a switch toggles with the space bar", async () => {
    const page = await openApp(session, fullScenario());
    await page.getByTestId("silent-start").focus();
    await page.keyboard.press("Space");
    await expect.poll(async () => (await savedConfig(page)).silent_start).toBe(true);
  });
});

describe("themes and editions", () => {
  test("follows the desktop's dark scheme while the theme is 'system'", async () => {
    const page = await openApp(session, fullScenario());
    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(background).toBe("rgb(24, 25, 28)");
    await page.emulateMedia({ colorScheme: "light" });
    await expect.poll(background).toBe("rgb(242, 243, 245)");
  });

  test("the Chinese edition shows Chinese texts", async () => {
    const scenario = fullScenario({ get_edition_info: { ok: true, value: { app_name: "朗笺", default_locale: "zh-CN" } } });
    const page = await openApp(session, scenario, "history");
    await page.getByRole("heading", { level: 1, name: "历史记录" }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
    expect(await page.title()).toBe("朗笺");
    await page.getByTestId("nav-speech").click();
    await page.getByRole("heading", { level: 1, name: "语音识别" }).waitFor();
  });
});

describe("the program as it is today", () => {
  test("settings still save, and commands the program lacks are reported in place without breaking the page", async () => {
    const page = await openApp(session, currentProgramScenario());
    await page.getByTestId("silent-start").check();
    await expect.poll(async () => (await savedConfig(page)).silent_start).toBe(true);
    // Start at login is there: the switch turns it on, with no note that it
    // cannot be set up.
    await page.getByTestId("start-at-login").check();
    expect((await waitForCall(page, "autostart|enable")).length).toBe(1);
    expect(await page.getByText("Starting at login cannot be set up on this system").count()).toBe(0);

    await page.getByTestId("theme").selectOption("light");
    // The program applies a theme at once.
    await waitForFlash(page, "general-flash", "Saved");
    expect((await calls(page, "set_app_theme")).map((c) => c.args)).toEqual([{ theme: "light" }]);

    await page.getByTestId("nav-microphone").click();
    await page.getByText("The devices could not be listed: Failed to list devices: the audio system is not connected").waitFor();
    await page.getByTestId("device-system").waitFor();

    await page.getByTestId("nav-history").click();
    await page.getByTestId("history-record").first().waitFor();

    await page.getByTestId("nav-speech").click();
    await page.getByTestId("download-sensevoice-small").waitFor();
    expect(pageErrors(page)).toEqual([]);
  });

  test("a refused save shows the core's text and brings back the stored setting", async () => {
    const scenario = fullScenario({ save_config: { ok: false, error: "Network proxy configuration is invalid: bad proxy" } });
    const page = await openApp(session, scenario);
    await page.getByTestId("enable-logging").click();
    await page.getByTestId("general-flash").getByText("Could not save: Network proxy configuration is invalid: bad proxy").waitFor();
    await expect.poll(() => page.getByTestId("enable-logging").isChecked()).toBe(true);
    expect((await calls(page, "get_config")).length).toBeGreaterThanOrEqual(2);
  });

  test("events that arrive before the page asks do not break it", async () => {
    const page = await openApp(session, fullScenario(), "speech");
    await emit(page, "model-download-status", { modelType: "unknown-model", stage: "weird", progress: 1e9 });
    await emit(page, "transcription-added", "not a record");
    await waitForCall(page, "check_model_status", 3);
    expect(pageErrors(page)).toEqual([]);
  });
});
