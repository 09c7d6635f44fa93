// What a new user meets in either edition: settings that hold and reach what
// they are for, the edition's own sign-in, words without internal names, and
// controls that stay where they were clicked.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { EDITIONS, type Session, calls, fullScenario, openApp, startSession, waitForCall } from "./harness";

let session: Session;
beforeAll(async () => {
  session = await startSession();
});
afterAll(async () => {
  await session?.close();
});

function scenarioFor(info: unknown, overrides: Parameters<typeof fullScenario>[0] = {}) {
  const scenario = fullScenario(overrides);
  scenario.answers.get_edition_info = { ok: true, value: info };
  return scenario;
}

describe.each(EDITIONS)("the $name edition", ({ info }) => {
  test("the personal preference is the style memory the corrector reads, not a copy in the settings", async () => {
    const page = await openApp(session, scenarioFor(info), "dictionary");
    const field = page.getByTestId("preference-text");
    await expect.poll(() => field.inputValue()).toBe("Short and friendly.");
    await field.fill("Always use British spelling.");
    await page.getByTestId("dict-term").click();
    const [save] = await waitForCall(page, "save_core_memory_content");
    expect(save.args).toEqual({ memoryType: "style", content: "Always use British spelling." });
    expect(await calls(page, "save_config")).toEqual([]);

    // The switch stays a setting: it keeps the preference out of the correction.
    await page.getByTestId("preference-enabled").uncheck();
    const [off] = await waitForCall(page, "save_config");
    expect((off.args.config as any).ai.personal_preference_enabled).toBe(false);
  });
});
