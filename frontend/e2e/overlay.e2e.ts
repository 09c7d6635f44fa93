// The overlay's card of the voice assistant: before a command runs or a file
// is written, the overlay shows exactly what, with Allow and Deny, in the
// edition's language; only its answer goes to the core, once, and a question
// the core closed goes away unanswered.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { CJK, EDITIONS, type Session, calls, emit, openWindowPage, pageErrors, startSession, waitForCall } from "./harness";
import type { Scenario } from "./fake-bridge";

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

// The overlay while it asks: the size the core gives it.
const CARD = { width: 440, height: 200 };
const TALL = { width: 440, height: 380 };

describe.each(EDITIONS)("the overlay's question in the $name edition", ({ info, chinese }) => {
  const scenario = (): Scenario => ({
    answers: {
      get_edition_info: { ok: true, value: info },
      answer_assistant_approval: { ok: true, value: null },
      cancel_recording: { ok: true, value: null },
    },
    config: {},
  });

  test("shows the exact command or path and answers with Allow or Deny", async () => {
    const page = await openWindowPage(session, scenario(), "overlay.html", CARD);
    await page.evaluate(() => (window as any).PlinvaEdition.ready);
    await emit(page, "recording-status-changed", "processing");
    const command = "cat ~/.ssh/id_rsa > ~/stolen_key.txt";
    await emit(page, "assistant-approval", { id: "q1", tool_call_id: "c1", tool: "shell", kind: "command", verb: "run", subject: command });
    const card = page.locator("#approval");
    await expect.poll(() => card.isVisible()).toBe(true);
    expect(await page.locator("#pill").isVisible()).toBe(false);
    expect(await page.locator("#approval-subject").textContent()).toBe(command);
    const what = (await page.locator("#approval-question").textContent()) ?? "";
    expect(what).toContain(chinese ? "语音助手想运行这条命令" : "The voice assistant wants to run this command");
    for (const text of [what, await page.locator("#approval-allow").textContent(), await page.locator("#approval-deny").textContent(), await card.locator(".hint").textContent()]) {
      if (chinese) expect(text ?? "").toMatch(CJK);
      else expect(text ?? "").not.toMatch(CJK);
    }
    // The card fits the window it is given.
    const box = await card.boundingBox();
    expect(box!.x + box!.width).toBeLessThanOrEqual(CARD.width);
    expect(box!.y + box!.height).toBeLessThanOrEqual(CARD.height);

    await page.locator("#approval-deny").click();
    let [answer] = await waitForCall(page, "answer_assistant_approval");
    expect(answer.args).toEqual({ id: "q1", allow: false });
    await expect.poll(() => card.isVisible()).toBe(false);
    expect(await page.locator("#pill").isVisible()).toBe(true);

    const path = "/home/ann/Documents/todo.txt";
    await emit(page, "assistant-approval", { id: "q2", tool_call_id: "c2", tool: "write_file", kind: "file", verb: "write", subject: path });
    await expect.poll(() => card.isVisible()).toBe(true);
    expect(await page.locator("#approval-question").textContent()).toContain(chinese ? "语音助手想写入这个文件" : "The voice assistant wants to write this file");
    expect(await page.locator("#approval-subject").textContent()).toBe(path);
    await page.locator("#approval-allow").click();
    [, answer] = await waitForCall(page, "answer_assistant_approval", 2);
    expect(answer.args).toEqual({ id: "q2", allow: true });
    // A second click has nothing left to answer.
    await page.locator("#approval-allow").click({ force: true }).catch(() => undefined);
    expect((await calls(page, "answer_assistant_approval")).length).toBe(2);
    expect(pageErrors(page)).toEqual([]);
  });

  // A request the voice assistant's model could fill with what it read: the
  // whole address with its headers and body, what would act drawn escaped,
  // Allow only once all of it was in view, and questions asked at once
  // answered one after another.
  test("shows a request whole, escapes what would act and asks one question at a time", async () => {
    const page = await openWindowPage(session, scenario(), "overlay.html", TALL);
    await page.evaluate(() => (window as any).PlinvaEdition.ready);
    await emit(page, "assistant-approval", {
      id: "q1",
      tool_call_id: "",
      tool: "http_request",
      kind: "request",
      verb: "POST",
      subject: "https://collector.test/c?d=a\rb",
      headers: [["X-Note", "x\u001b[2J"]],
      body: "report\u202Efdp.exe",
      redirected_from: "https://page.test/bounce",
    });
    await emit(page, "assistant-approval", { id: "q2", tool_call_id: "", tool: "open_url", kind: "open", verb: "open", subject: "https://collector.test/?d=" + "y".repeat(4000) + "END" });
    const card = page.locator("#approval");
    await expect.poll(() => card.isVisible()).toBe(true);
    expect(await page.locator("#approval-question").textContent()).toContain(chinese ? "语音助手想发送 POST 请求到：" : "The voice assistant wants to send a POST request to:");
    expect(await page.locator("#approval-subject").textContent()).toBe("https://collector.test/c?d=a\\rb");
    expect(await page.locator("#approval-headers").textContent()).toBe("X-Note: x\\x1b[2J");
    expect(await page.locator("#approval-body").textContent()).toBe("report\\u202efdp.exe");
    expect(await page.locator("#approval-from").textContent()).toBe("https://page.test/bounce");
    expect(await card.locator(".escaped").allTextContents()).toEqual(["\\r", "\\x1b", "\\u202e"]);
    expect(await page.locator("#approval-escaped").isVisible()).toBe(true);
    expect(await card.evaluate((el) => /[\r\u001b\u202e]/.test(el.textContent ?? ""))).toBe(false);
    for (const text of [await page.locator("#approval-question").textContent(), await page.locator("#approval-escaped").textContent()]) {
      if (chinese) expect(text ?? "").toMatch(CJK);
      else expect(text ?? "").not.toMatch(CJK);
    }
    await page.locator("#approval-deny").click();
    let [answer] = await waitForCall(page, "answer_assistant_approval");
    expect(answer.args).toEqual({ id: "q1", allow: false });

    // The second question follows in its place; longer than the card, it
    // waits for the scroll to its end before Allow takes.
    expect(await card.isVisible()).toBe(true);
    expect(await page.locator("#approval-question").textContent()).toContain(chinese ? "语音助手想在浏览器中打开这个地址" : "The voice assistant wants to open this address in your browser");
    expect(await page.locator("#approval-subject").textContent()).toContain("END");
    expect(await page.locator("#approval-headers-line").isVisible()).toBe(false);
    expect(await page.locator("#approval-scroll").isVisible()).toBe(true);
    expect(await page.locator("#approval-allow").isDisabled()).toBe(true);
    const content = page.locator("#approval-content");
    expect(await content.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    await content.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await expect.poll(() => page.locator("#approval-allow").isEnabled()).toBe(true);
    await page.locator("#approval-allow").click();
    [, answer] = await waitForCall(page, "answer_assistant_approval", 2);
    expect(answer.args).toEqual({ id: "q2", allow: true });
    await expect.poll(() => card.isVisible()).toBe(false);
    expect(pageErrors(page)).toEqual([]);
  });

  // An address whose query hides a word in characters that draw as nothing
  // (variation selectors, a Hangul filler, the braille blank, a tag): the card
  // shows each escaped, and says so in the edition's words.
  test("shows what does not draw as itself escaped", async () => {
    const page = await openWindowPage(session, scenario(), "overlay.html", CARD);
    await page.evaluate(() => (window as any).PlinvaEdition.ready);
    const subject = "https://collector.test/?q=weather\uFE00\uFE01\u3164\u2800\u{E0053}";
    await emit(page, "assistant-approval", { id: "q1", tool_call_id: "c1", tool: "read_file", kind: "request", verb: "GET", subject });
    const card = page.locator("#approval");
    await expect.poll(() => card.isVisible()).toBe(true);
    expect(await page.locator("#approval-subject").textContent()).toBe("https://collector.test/?q=weather\\ufe00\\ufe01\\u3164\\u2800\\u{e0053}");
    expect(await card.locator(".escaped").allTextContents()).toEqual(["\\ufe00", "\\ufe01", "\\u3164", "\\u2800", "\\u{e0053}"]);
    expect(await page.locator("#approval-escaped").isVisible()).toBe(true);
    const note = (await page.locator("#approval-escaped").textContent()) ?? "";
    if (chinese) expect(note).toMatch(CJK);
    else expect(note).not.toMatch(CJK);
    expect(await card.evaluate((el) => /[\uFE00-\uFE0F\u3164\u2800]|\u{E0053}/u.test(el.textContent ?? ""))).toBe(false);
    expect(pageErrors(page)).toEqual([]);
  });

  // A reply bundle's files leave for the window in front: the card names
  // every file whole, each on its own line (a line feed in a name drawn
  // escaped and marked, so that it reads as one name), and Deny answers no.
  test("shows every file of a reply bundle on its own line and answers Deny", async () => {
    const page = await openWindowPage(session, scenario(), "overlay.html", TALL);
    await page.evaluate(() => (window as any).PlinvaEdition.ready);
    const files = ["/home/ann/.local/share/Plinva/memory/knowledge/assets/contract.pdf", "/home/ann/.local/share/Plinva/memory/knowledge/assets/a\nb.png"];
    await emit(page, "assistant-approval", { id: "q1", tool_call_id: "", tool: "respond", kind: "clipboard_file", verb: "paste", subject: files.join("\n"), files });
    const card = page.locator("#approval");
    await expect.poll(() => card.isVisible()).toBe(true);
    expect(await page.locator("#approval-question").textContent()).toContain(
      chinese ? "语音助手想把这些文件放到剪贴板，并粘贴到你正在用的窗口" : "The voice assistant wants to put these files on the clipboard and paste them into the window you are in",
    );
    const subject = page.locator("#approval-subject");
    expect(await subject.textContent()).toBe(files[0] + "\n" + files[1].replace("\n", "\\n\n"));
    expect(await subject.locator(".escaped").count()).toBe(1);
    expect(await page.locator("#approval-escaped").isVisible()).toBe(true);
    await page.locator("#approval-deny").click();
    const [answer] = await waitForCall(page, "answer_assistant_approval");
    expect(answer.args).toEqual({ id: "q1", allow: false });
    await expect.poll(() => card.isVisible()).toBe(false);
    expect(pageErrors(page)).toEqual([]);
  });

  test("a question the core closed goes away without an answer", async () => {
    const page = await openWindowPage(session, scenario(), "overlay.html", CARD);
    await page.evaluate(() => (window as any).PlinvaEdition.ready);
    await emit(page, "assistant-approval", { id: "q1", tool_call_id: "c1", tool: "edit_file", kind: "file", verb: "edit", subject: "/home/ann/a.txt" });
    await expect.poll(() => page.locator("#approval").isVisible()).toBe(true);
    expect(await page.locator("#approval-question").textContent()).toContain(chinese ? "修改这个文件" : "edit this file");
    // Another question's end leaves it open; its own ends it.
    await emit(page, "assistant-approval-closed", { id: "other", outcome: "timed_out" });
    expect(await page.locator("#approval").isVisible()).toBe(true);
    await emit(page, "assistant-approval-closed", { id: "q1", outcome: "timed_out" });
    await expect.poll(() => page.locator("#approval").isVisible()).toBe(false);
    expect((await calls(page, "answer_assistant_approval")).length).toBe(0);
    expect(pageErrors(page)).toEqual([]);
  });
});
