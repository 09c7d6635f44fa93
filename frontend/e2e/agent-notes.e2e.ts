// The assistant's notes in the main window: what write_file sends to its
// "notification" target shows as a note that stays until closed, on every
// page, in the edition's language, as plain text.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { EDITION_EN, type Session, emit, fullScenario, openApp, pageErrors, startSession } from "./harness";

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

const EDITIONS = [
  { name: "international", info: EDITION_EN, title: "Assistant", close: "Dismiss" },
  { name: "Chinese", info: { ...EDITION_EN, app_name: "朗笺", default_locale: "zh-CN" }, title: "助手", close: "关闭提示" },
];

describe("the assistant's notes", () => {
  test.each(EDITIONS)("in the $name edition a note shows with the edition's title and closes", async ({ info, title, close }) => {
    const page = await openApp(session, fullScenario({ get_edition_info: { ok: true, value: info } }), "history");
    await emit(page, "agent-notification", { message: "Your meeting notes are saved." });
    const note = page.getByTestId("agent-note");
    await note.waitFor();
    expect(await note.textContent()).toContain(title);
    expect(await note.locator(".agent-note-text").textContent()).toBe("Your meeting notes are saved.");
    await note.getByRole("button", { name: close }).click();
    await expect.poll(() => page.getByTestId("agent-note").count()).toBe(0);
    expect(pageErrors(page)).toEqual([]);
  });

  test("notes stay across pages, the newest first, at most three, and markup is shown as text", async () => {
    const page = await openApp(session, fullScenario());
    for (const message of ["one", "two", "three"]) await emit(page, "agent-notification", { message });
    await emit(page, "agent-notification", { message: "<b>four</b>\nsecond line" });
    // What carries no text shows nothing.
    for (const payload of [null, "text", { message: "  " }, { message: 5 }]) await emit(page, "agent-notification", payload);
    await expect.poll(() => page.locator(".agent-note-text").allTextContents()).toEqual(["<b>four</b>\nsecond line", "three", "two"]);
    expect(await page.locator(".agent-notes b").count()).toBe(0);

    await page.getByTestId("nav-recall").click();
    await page.getByRole("heading", { level: 1, name: "Screen recall" }).waitFor();
    expect(await page.getByTestId("agent-note").count()).toBe(3);
    expect(pageErrors(page)).toEqual([]);
  });
});
