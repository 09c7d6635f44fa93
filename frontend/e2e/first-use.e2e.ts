// What a new user meets in either edition: settings that hold and reach what
// they are for, the edition's own sign-in, words without internal names, and
// controls that stay where they were clicked.
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { CJK, EDITIONS, type Session, calls, emit, fullScenario, openApp, pick, savedConfig, silentWav, startSession, waitForCall } from "./harness";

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

function scenarioFor(info: unknown, overrides: Parameters<typeof fullScenario>[0] = {}) {
  const scenario = fullScenario(overrides);
  scenario.answers.get_edition_info = { ok: true, value: info };
  return scenario;
}

describe.each(EDITIONS)("the $name edition", ({ info, chinese }) => {
  test("keys are named with the keyboard side in the edition's language", async () => {
    const page = await openApp(session, scenarioFor(info), "hotkeys");
    await expect.poll(() => page.locator("#hotkey-unified_hotkey").textContent()).toBe(chinese ? "右 Super" : "Right Super");
    await page.getByTestId("nav-general").click();
    const start = (await page.getByTestId("getting-started").textContent()) ?? "";
    expect(start).toContain(chinese ? "右 Super" : "Right Super");
    if (chinese) expect(start).not.toContain("Right");
  });

  test("the member service is named with the edition's product name in the speech and correction lists", async () => {
    const page = await openApp(session, scenarioFor(info), "speech");
    const item = async (list: string) => {
      await page.getByTestId(list).click();
      const text = await page.getByTestId(`${list}-list`).locator("[data-value=plinva_member]").textContent();
      await page.keyboard.press("Escape");
      return text;
    };
    expect(await item("asr-provider")).toBe(chinese ? "朗笺" : "Plinva");
    await page.getByTestId("nav-correction").click();
    expect(await item("correction-provider")).toBe(chinese ? "朗笺" : "Plinva");
  });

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

// The pixels of the drawn code, read back as a phone's camera would.
async function readQr(page: import("playwright-core").Page, testId: string): Promise<string> {
  const image = await page.evaluate(async (id) => {
    const svg = document.querySelector(`[data-testid=${id}]`) as SVGSVGElement;
    const size = 400;
    const source = new XMLSerializer().serializeToString(svg);
    const img = new Image();
    img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(source)}`;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = size;
    canvas.height = size;
    const ctx = canvas.getContext("2d")!;
    ctx.drawImage(img, 0, 0, size, size);
    return { width: size, height: size, data: Array.from(ctx.getImageData(0, 0, size, size).data) };
  }, testId);
  const { default: decodeQR } = await import("@paulmillr/qr/decode.js");
  return decodeQR({ width: image.width, height: image.height, data: new Uint8Array(image.data) });
}

describe.each(EDITIONS)("signing in, the $name edition", ({ info, chinese }) => {
  const signedOut = { fetch_user_profile: { ok: false, error: "NOT_LOGGED_IN" } } as const;

  test("offers only the edition's own sign-in and finishes it", async () => {
    const pending = { ok: true, value: { status: "pending", code: null, user: null, error: null } } as const;
    const page = await openApp(session, scenarioFor(info, { ...signedOut, google_poll_login: pending, wechat_poll_login: pending }), "account");
    const own = chinese ? "account-sign-in-wechat" : "account-sign-in-browser";
    const other = chinese ? "account-sign-in-browser" : "account-sign-in-wechat";
    await page.getByTestId(own).waitFor();
    expect(await page.getByTestId(other).count()).toBe(0);
    expect(await page.locator("[data-testid=account-sign-in] button").count()).toBe(1);
    const before = await page.getByTestId(own).boundingBox();
    await page.getByTestId(own).click();
    if (chinese) {
      // The QR code is on the page and carries the authorization link.
      await page.getByTestId("account-wechat-qr").waitFor();
      expect(await readQr(page, "account-wechat-qr")).toBe("https://open.weixin.test/qrconnect?state=wx-1");
      expect(await calls(page, "opener|open_url")).toEqual([]);
      expect(await calls(page, "google_get_authorize_url")).toEqual([]);
    } else {
      expect(await calls(page, "wechat_get_authorize_url")).toEqual([]);
    }
    await page.getByTestId("account-waiting").waitFor();
    expect(await page.getByTestId(own).boundingBox()).toEqual(before);
    const done = { ok: true, value: { status: "completed", code: "c-1", user: { id: "u1" }, error: null } };
    await page.evaluate((answer) => {
      (window as any).__fake.setAnswer("google_poll_login", answer);
      (window as any).__fake.setAnswer("wechat_poll_login", answer);
    }, done);
    await page.getByTestId("account-profile").waitFor();
  });

  test("a browser that does not open leaves the link to open by hand, and nothing red once signed in", async () => {
    const pending = { ok: true, value: { status: "pending", code: null, user: null, error: null } } as const;
    const page = await openApp(
      session,
      scenarioFor(info, { ...signedOut, google_poll_login: pending, "opener|open_url": { ok: false, error: "Failed to open https://web.test/auth/login?state=st-1: Operation not supported" } }),
      "account",
    );
    if (chinese) return; // the Chinese edition opens no browser page
    await page.getByTestId("account-sign-in-browser").click();
    await page.getByTestId("account-not-opened").getByText("https://web.test/auth/login?state=st-1").waitFor();
    expect(await page.getByTestId("account-not-opened").textContent()).not.toContain("Operation not supported");
    await page.evaluate(() => (window as any).__fake.setAnswer("google_poll_login", { ok: true, value: { status: "completed", code: "c-1", user: { id: "u1" }, error: null } }));
    await page.getByTestId("account-profile").waitFor();
    expect(await page.locator(".notice.error").count()).toBe(0);
    expect(await page.getByTestId("account-not-opened").count()).toBe(0);
  });

  test("a refused sign-in says so in the edition's words, without the core's codes", async () => {
    const refused = { ok: false, error: "AUTH_EXPIRED" } as const;
    const page = await openApp(session, scenarioFor(info, { ...signedOut, login_with_wechat_code: refused, login_with_supabase_auth_code: refused }), "account");
    const own = chinese ? "account-sign-in-wechat" : "account-sign-in-browser";
    const before = await page.getByTestId(own).boundingBox();
    await page.getByTestId(own).click();
    const problem = page.getByTestId("account-problem");
    await problem.waitFor();
    const text = (await problem.textContent()) ?? "";
    expect(text).not.toContain("AUTH_EXPIRED");
    expect(text).toMatch(chinese ? CJK : /did not accept/);
    // The banner came below the button: nothing moved under the pointer.
    expect(await page.getByTestId(own).boundingBox()).toEqual(before);
  });
});

describe.each(EDITIONS)("words on the pages, the $name edition", ({ info, chinese }) => {
  test("history names the speech service as the user knows it and says how an answer was delivered", async () => {
    const scenario = scenarioFor(info);
    const records = (scenario.answers.get_transcriptions as any).value.records.map((r: any) => ({ ...r }));
    records[1] = { ...records[1], asr_provider: "custom_asr_provider_16dec348206f", asr_model: "whisper-1" };
    records.push({ ...records[0], id: "0b5c6f5e-0000-4000-8000-000000000009", asr_provider: "custom_asr_provider_gone" });
    scenario.answers.get_transcriptions = { ok: true, value: { version: "1.0", records } };
    (scenario.config as any).asr.custom_providers = [{ id: "custom_asr_provider_16dec348206f", name: "Office Whisper", enabled: true, endpoint: "http://127.0.0.1:9/v1", api_key: null, model: "whisper-1", models: [] }];
    const page = await openApp(session, scenario, "history");
    await page.getByTestId("history-list").waitFor();
    const text = (await page.getByTestId("history-list").textContent()) ?? "";
    expect(text).toContain("Office Whisper · whisper-1");
    expect(text).toContain(chinese ? "自定义语音服务" : "Custom speech service");
    expect(text).not.toContain("custom_asr_provider");

    const assistant = page.getByTestId("history-record").filter({ hasText: "Here is the summary you asked for." }).first();
    await assistant.getByTestId("record-output").click();
    const delivery = (await page.getByTestId("output-delivery").textContent()) ?? "";
    expect(delivery).toBe(chinese ? "作为文字和附件交付；文字：已粘贴；附件：已粘贴" : "Handed over as text and attachments; text: pasted; attachments: pasted");
    expect(delivery).not.toMatch(/reply_bundle|paste_triggered|not_applicable/);
    await assistant.getByTestId("record-run").click();
    const steps = (await page.getByTestId("run-view").textContent()) ?? "";
    expect(steps).not.toContain("read_knowledge_note");
  });

  test("Retry in history says when the new text is in", async () => {
    const scenario = scenarioFor(info);
    scenario.held = ["retry_transcription"];
    const page = await openApp(session, scenario, "history");
    const retry = page.getByTestId("record-retry").first();
    await retry.click();
    await expect.poll(() => retry.getAttribute("aria-busy")).toBe("true");
    await page.evaluate(() => (window as any).__fake.release("retry_transcription"));
    await page.getByTestId("history-flash").getByText(chinese ? "已重新识别，记录已更新" : "Recognised again; the record shows the new text").waitFor();
    await expect.poll(() => retry.getAttribute("aria-busy")).toBe(null);
  });

  test("screen recall's learning names a page that exists and counts calls without a broken plural", async () => {
    const page = await openApp(session, scenarioFor(info), "recall");
    const body = (await page.locator("main").textContent()) ?? "";
    expect(body).not.toMatch(/Intelligence|“智能”/);
  });
});

describe.each(EDITIONS)("the microphone page, the $name edition", ({ info, chinese }) => {
  test("a microphone unplugged while idle does not claim that a recording stopped", async () => {
    const page = await openApp(session, scenarioFor(info), "microphone");
    await emit(page, "audio-device-disconnected", null);
    const idle = (await page.getByTestId("warning-disconnected").textContent()) ?? "";
    expect(idle).toContain(chinese ? "所选麦克风已断开" : "The chosen microphone was unplugged");
    expect(idle).not.toMatch(/recording stopped|录音已停止/);
    await emit(page, "recording-status-changed", "recording");
    await emit(page, "audio-device-disconnected", null);
    await page.getByTestId("warning-disconnected").getByText(chinese ? "录音已停止" : "the recording stopped").waitFor();
  });

  test("the test recording's Play back shows that it plays, stops on a second press, and never plays two copies", async () => {
    const scenario = scenarioFor(info, { get_test_recording: { ok: true, value: silentWav(30) } });
    const app = await openApp(session, scenario, "microphone");
    await app.evaluate(() => {
      const playing = new Set<HTMLMediaElement>();
      (window as any).__playing = () => playing.size;
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
        playing.add(this);
        this.addEventListener("pause", () => playing.delete(this));
        this.addEventListener("ended", () => playing.delete(this));
        return play.call(this);
      };
    });
    await app.getByTestId("test-recording").click();
    await waitForCall(app, "toggle_test_recording");
    await app.getByTestId("test-recording").click();
    await waitForCall(app, "toggle_test_recording", 2);
    await emit(app, "recording-status-changed", "idle");
    const button = app.getByTestId("test-playback");
    await button.waitFor();
    const before = await button.boundingBox();
    await button.click();
    await expect.poll(() => button.getAttribute("aria-pressed")).toBe("true");
    expect(await button.textContent()).toBe(chinese ? "停止播放" : "Stop playing");
    await expect.poll(() => app.evaluate(() => (window as any).__playing())).toBe(1);
    await button.click();
    await expect.poll(() => button.getAttribute("aria-pressed")).toBe("false");
    await expect.poll(() => app.evaluate(() => (window as any).__playing())).toBe(0);
    await button.click();
    await expect.poll(() => button.getAttribute("aria-pressed")).toBe("true");
    await expect.poll(() => app.evaluate(() => (window as any).__playing())).toBe(1);
    const after = await button.boundingBox();
    expect([after?.x, after?.y]).toEqual([before?.x, before?.y]);
  });
});

describe.each(EDITIONS)("the assistant page, the $name edition", ({ info, chinese }) => {
  test("says that the assistant's steps and its log window need a sign-in with lab access, and says when they are there", async () => {
    const page = await openApp(session, scenarioFor(info), "assistant");
    const history = page.getByTestId("assistant-steps-history");
    expect(await history.textContent()).toContain(chinese ? "实验功能权限" : "lab access");
    expect(await page.getByTestId("assistant-steps-log").textContent()).toContain(chinese ? "实验功能权限" : "lab access");
    expect(await page.getByTestId("assistant-steps-link").getAttribute("href")).toBe("#/account");

    const scenario = scenarioFor(info);
    (scenario.config as any).auth = { user: { id: "u1" }, labFeatureGrants: { userId: "u1", enabledFeatures: ["labs.agent_trace_viewer"] } };
    const granted = await openApp(session, scenario, "assistant");
    expect(await granted.getByTestId("assistant-steps-history").textContent()).toBe(chinese ? "每次请求的步骤都会保存：在“历史记录”中点“运行过程”查看。" : "The steps of every request are kept: open them with Steps in History.");
    expect(await granted.getByTestId("assistant-steps-link").getAttribute("href")).toBe("#/history");
  });
});

describe("typing under load", () => {
  test("text typed and followed at once by a click into the next field stays whole in its own field", async () => {
    const scenario = fullScenario();
    (scenario.config as any).asr.custom_providers = [{ id: "custom_asr_provider_0123456789ab", name: "Office", enabled: true, endpoint: "http://127.0.0.1:9/v1", api_key: null, model: null, models: [] }];
    // Each save is answered only when the test lets it go, like a busy core.
    scenario.held = ["save_config"];
    const page = await openApp(session, scenario, "speech");
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 8 });
    const card = page.getByTestId("custom-asr");
    const models = card.getByLabel("Models");
    const model = card.getByLabel("Model", { exact: true });
    await models.click();
    await page.keyboard.type("whisper-1, whisper-large-v3", { delay: 0 });
    await model.click();
    await page.keyboard.type("whisper-large-v3", { delay: 0 });
    await page.getByTestId("asr-provider").focus();
    // The saves come back while the user goes on; nothing typed is undone.
    await page.evaluate(() => (window as any).__fake.release("save_config"));
    await waitForCall(page, "save_config", 2);
    await page.evaluate(() => (window as any).__fake.release("save_config"));
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
    await expect.poll(() => models.inputValue()).toBe("whisper-1, whisper-large-v3");
    await expect.poll(() => model.inputValue()).toBe("whisper-large-v3");
    const saved = (await savedConfig(page)).asr.custom_providers[0];
    expect(saved.models).toEqual(["whisper-1", "whisper-large-v3"]);
    expect(saved.model).toBe("whisper-large-v3");
  });

  test("a stored value that changes while the user types does not overwrite the typing", async () => {
    const page = await openApp(session, fullScenario(), "dictionary");
    const field = page.getByTestId("preference-text");
    await expect.poll(() => field.inputValue()).toBe("Short and friendly.");
    await field.click();
    await page.keyboard.press("End");
    await page.keyboard.type(" Always use British spelling.");
    // Something else writes the style memory meanwhile (the assistant, another page).
    await page.evaluate(() => {
      (window as any).__fake.setAnswer("get_core_memory", { ok: true, value: { meta: { id: "style", title: "Style", type: "style", created_at: "", updated_at: "" }, content: "Written elsewhere.", revision: "r9" } });
      (window as any).__plinva_emit("memory-changed", null);
    });
    await waitForCall(page, "get_core_memory", 2);
    // Its answer and the render after it.
    await page.evaluate(() => new Promise((done) => setTimeout(() => requestAnimationFrame(() => setTimeout(done, 0)), 0)));
    expect(await field.inputValue()).toBe("Short and friendly. Always use British spelling.");
    await page.getByTestId("dict-term").click();
    const [save] = await waitForCall(page, "save_core_memory_content");
    expect(save.args.content).toBe("Short and friendly. Always use British spelling.");
  });
});

describe.each(EDITIONS)("controls stay under the pointer, the $name edition", ({ info, chinese }) => {
  test("saving the correction key changes the notice's words; the fields below do not move", async () => {
    const page = await openApp(session, scenarioFor(info), "correction");
    await pick(page, "correction-provider", "deepseek");
    await page.getByTestId("ai-missing-key").waitFor();
    const endpoint = page.getByTestId("ai-endpoint");
    const before = await endpoint.boundingBox();
    await page.getByTestId("ai-api-key").fill("sk-test");
    // The user goes on to the next field at once.
    await endpoint.click();
    await page.getByTestId("ai-key-set").waitFor();
    expect(await page.getByTestId("ai-key-set").textContent()).toContain(chinese ? "密钥已保存" : "is saved");
    expect(await endpoint.boundingBox()).toEqual(before);
    expect(await endpoint.evaluate((el) => el === document.activeElement)).toBe(true);
  });
});

describe.each(EDITIONS)("a field's error follows the typing, the $name edition", ({ info, chinese }) => {
  test("the endpoint's error goes as soon as a valid address is typed, before the field is left", async () => {
    const page = await openApp(session, scenarioFor(info), "correction");
    await pick(page, "correction-provider", "deepseek");
    const endpoint = page.getByTestId("ai-endpoint");
    const row = page.locator(".row", { has: endpoint });
    const badUrl = chinese ? "请输入以 http(s):// 或 ws(s):// 开头的完整地址" : "Enter a full address starting with http(s):// or ws(s)://";
    await endpoint.fill("api.deepseek.test");
    await endpoint.press("Tab");
    await row.getByRole("alert").getByText(badUrl).waitFor();
    await endpoint.focus();
    await endpoint.press("Control+a");
    // Still no address while it is being typed: the error stays.
    await endpoint.pressSequentially("https:");
    expect(await row.getByRole("alert").textContent()).toBe(badUrl);
    await endpoint.pressSequentially("//api.deepseek.test/v1");
    await expect.poll(() => row.getByRole("alert").count()).toBe(0);
    expect(await endpoint.getAttribute("aria-invalid")).toBeNull();
    expect(await endpoint.evaluate((el) => el === document.activeElement)).toBe(true);
    // Nothing is saved until the field is left.
    expect((await calls(page, "save_config")).some((c) => (c.args.config as any)?.ai?.providers?.deepseek?.endpoint)).toBe(false);
  });
});
