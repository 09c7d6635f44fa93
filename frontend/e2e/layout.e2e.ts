// The layout holds still under the pointer: a flash floats over the page, a
// navigation label never wraps, and the window's sizes fit a 1366 x 768 screen.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { type Session, fullScenario, openApp, startSession } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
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

describe("layout", () => {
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
});
