// Serves the built front end on loopback and opens it in Debian's headless
// Chromium with the fake bridge installed.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { type BrowserContext, type Page, chromium } from "playwright-core";
import { type Answer, type RecordedCall, type Scenario, installFakeBridge } from "./fake-bridge";
import { expect } from "vitest";

const HERE = dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = process.env.PLINVA_CHROMIUM ?? "/usr/bin/chromium";
export const DIST = resolve(process.env.PLINVA_FRONTEND_DIST ?? join(HERE, "..", "dist"));
const FIXTURES = resolve(HERE, "..", "..", "tests", "fixtures", "config");

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export function serve(dir: string): Promise<{ server: Server; url: string }> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    const file = normalize(join(dir, path === "/" ? "index.html" : path));
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      const port = typeof address === "object" && address ? address.port : 0;
      ok({ server, url: `http://127.0.0.1:${port}/` });
    }),
  );
}

export interface Session {
  context: BrowserContext;
  url: string;
  // Closes every page a test left open, so that their timers and polls do
  // not slow the file's later tests.
  closePages(): Promise<void>;
  close(): Promise<void>;
}

// One browser with a fresh profile per test file; each test's pages are
// closed after it (closePages in the file's afterEach).
export async function startSession(options: { colorScheme?: "light" | "dark" } = {}): Promise<Session> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error(`no built front end in ${DIST}; build it first`);
  const { server, url } = await serve(DIST);
  const profile = mkdtempSync(join(tmpdir(), "plinva-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    colorScheme: options.colorScheme ?? "light",
    // The program's main window as it opens.
    viewport: { width: 1100, height: 680 },
    locale: "en-US",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-dev-shm-usage",
    ],
  });
  context.setDefaultTimeout(60_000);
  return {
    context,
    url,
    async closePages() {
      await Promise.all(context.pages().map((page) => page.close()));
    },
    async close() {
      await context.close();
      await new Promise((ok) => server.close(ok));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function fixtureConfig(name = "default_config.json"): Record<string, unknown> {
  return JSON.parse(readFileSync(join(FIXTURES, name), "utf8"));
}

export const EDITION_EN = {
  app_name: "Plinva",
  default_locale: "en",
  website_url: "https://www.plinva.com",
  help_center_url: "https://www.plinva.com/help",
  privacy_url: "https://www.plinva.com/privacy",
  terms_url: "https://www.plinva.com/terms",
};

export const EDITION_ZH = { ...EDITION_EN, app_name: "朗笺", default_locale: "zh-CN" };
export const EDITIONS = [
  { name: "international", info: EDITION_EN, chinese: false },
  { name: "Chinese", info: EDITION_ZH, chinese: true },
];
export const CJK = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;

function recallEvent(id: string, ms: number, trigger: string, window: string) {
  return { id, timestamp_ms: ms, trigger, app: "WeChat", window, conversation_key: `com.tencent.wechat:${window}`, screenshot_path: `memory/.total-recall/assets/2026-12-19/${id}.jpg`, thumb_path: `memory/.total-recall/thumbs/2026-12-19/${id}.jpg`, width: 1280, height: 800, file_size: 244667, draft_related: false };
}
const RECALL_T = new Date(2026, 11, 19, 10, 15).getTime();
export const RECALL_EPISODES = [
  { id: `com.tencent.wechat:${RECALL_T}`, activity_key: "com.tencent.wechat", app: "WeChat", start_ms: RECALL_T, end_ms: RECALL_T + 95000, event_ids: ["tr_1_a", "tr_2_b"], events: [recallEvent("tr_1_a", RECALL_T, "window_focus", "Team"), recallEvent("tr_2_b", RECALL_T + 95000, "enter_send", "Team")], status: "open" },
  { id: `com.tencent.wechat:${RECALL_T - 86400000}`, activity_key: "com.tencent.wechat", app: "WeChat", start_ms: RECALL_T - 86400000, end_ms: RECALL_T - 86400000 + 30000, event_ids: ["tr_0_c"], events: [recallEvent("tr_0_c", RECALL_T - 86400000, "click", "Family")], status: "closed" },
];

// What learning made of the first stretch: a term and a note change applied,
// one note change refused for want of evidence.
export const RECALL_LEARNING = {
  episode_id: `com.tencent.wechat:${RECALL_T}`,
  status: "completed",
  status_label: "Learned",
  run_id: "learn_1797674500000",
  provider: "openai_compatible",
  model: "vision-model",
  duration_ms: 8200,
  usage: { input_tokens: 1200, output_tokens: 80, total_tokens: 1280, estimated: false, llm_calls: 4, tool_calls: 5, tool_duration_ms: 40 },
  input_stats: { frames_total: 2, frames_used: 2, events_total: 2 },
  summary_uri: "recall://summary/wechat.md",
  summary: "In the team chat, I told everyone the Atlas launch moves to May.",
  candidates: [
    { type: "dictionary", status: "held", normalized_value: "GPT-4o", evidence_ids: ["tr_1_a", "tr_2_b"], reason: "Corrected in the sent message." },
    { type: "knowledge_note", status: "held", target_document: "memory://knowledge/Projects.md", title: "Projects", section_title: "Atlas", evidence_ids: ["tr_2_b"], reason: "The user sent the new launch month." },
    { type: "knowledge_note", status: "rejected_no_evidence", target_document: "memory://knowledge/Projects.md", title: "Projects", section_title: "Budget", evidence_ids: ["ghost"], reason: "Seen somewhere." },
  ],
  memory_writes: [{ target: "memory://dictionary.md", count: 1 }, { target: "memory://knowledge/Projects.md", count: 1 }],
  steps: [
    { title: "Build Episode", status: "completed", detail: "2 screenshot(s), 2 usable after deduplication", tool: "episode_builder" },
    { title: "Direct Learning", status: "completed", detail: "The user triggered learning from the Total Recall detail view" },
    { title: "Call Memory Learning Model", status: "completed", detail: "Submitted 2 image(s) to the vision model", tool: "vision_memory_learning" },
    { title: "Write Summary And Long-Term Memory Candidates", status: "completed", tool: "write_learning_artifacts" },
    { title: "Write Long-Term Memory", status: "completed", detail: "2 long-term memory item(s) wait for your review on the Memory page", tool: "memory_signal_engine" },
  ],
};

// A real JPEG drawn by the browser, as the image command answers: bytes.
export async function browserJpeg(page: Page, colour: string): Promise<number[]> {
  return page.evaluate(async (fill) => {
    const canvas = document.createElement("canvas");
    canvas.width = 240;
    canvas.height = 152;
    const ctx = canvas.getContext("2d")!;
    ctx.fillStyle = fill;
    ctx.fillRect(0, 0, 240, 152);
    ctx.fillStyle = "#ffffff";
    for (let i = 0; i < 4; i++) ctx.fillRect(20, 20 + i * 30, 120 + (i % 2) * 60, 16);
    const blob: Blob = await new Promise((done) => canvas.toBlob((b) => done(b!), "image/jpeg", 0.8));
    return Array.from(new Uint8Array(await blob.arrayBuffer()));
  }, colour);
}

export const DEVICES = [
  { id: "system", name: "System default", device_type: "system", score: 0, is_default: true, resolved_device_name: "Built-in Audio" },
  { id: "USB Mic", name: "USB Mic", device_type: "usb", score: 90, is_default: false },
  { id: "Built-in Audio", name: "Built-in Audio", device_type: "builtin", score: 50, is_default: true },
];

export const RECORDS = [
  {
    id: "0b5c6f5e-0000-4000-8000-000000000001",
    text: "Meet me at the station at five.",
    original_text: "meet me at the station at five",
    asr_provider: "local",
    asr_model: "sensevoice",
    timestamp: 1767225600,
    audio_file: "recordings/one.wav",
    duration_ms: 4200,
    status: "success",
    record_type: "voice_input",
    focus_info: { app_name: "gedit" },
  },
  {
    id: "0b5c6f5e-0000-4000-8000-000000000002",
    text: "Network request failed",
    timestamp: 1767222000,
    audio_file: "recordings/two.wav",
    duration_ms: 6100,
    status: "error",
    error_message: "Unable to connect to the server; check your network",
    record_type: "voice_input",
  },
  {
    id: "0b5c6f5e-0000-4000-8000-000000000003",
    text: "Here is the summary you asked for.",
    timestamp: 1767218400,
    audio_file: "recordings/three.wav",
    duration_ms: 3000,
    status: "success",
    record_type: "voice_assistant",
    voice_instruction: "Summarise my notes",
    agent_run_id: "run_1767218400000_0123456789abcdef",
    output_summary: { schema_version: 1, attachment_count: 1, text_delivery: "paste_triggered", attachment_delivery: "paste_triggered", send_verification: "unknown", detail_state: "available" },
  },
];

// A small valid WAV: 0.1 s (or `seconds`) of silence at 8 kHz.
export function silentWav(seconds = 0.1): number[] {
  const samples = Math.round(8000 * seconds);
  const data = samples * 2;
  const buf = Buffer.alloc(44 + data);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + data, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(8000, 24);
  buf.writeUInt32LE(16000, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(data, 40);
  return Array.from(buf);
}

const ok = (value: unknown): Answer => ({ ok: true, value });

const SESSION = { user: { id: "u1", displayName: "Ann Lee", avatarUrl: null }, membership: { tier: "pro", tierDisplayName: "Pro" }, sessionPersisted: true };

function memoryFile(id: string, type: string, content: string, revision: string, description?: string) {
  return {
    meta: { id, title: type === "style" ? "Style" : id, type, created_at: "2026-01-01T08:00:00.000Z", updated_at: "2026-01-02T09:30:00.000Z", ...(description ? { description } : {}) },
    content,
    revision,
  };
}

export const TRIP_NOTE = memoryFile("Trip", "note", "Hotels near the station.\n\n![map.png](./assets/map.png)\n", "r1", "Travel plans");

export const SKILLS = [
  { name: "Translate", description: "Translate selected text", content: "Translate into English.", scope: "voice_assistant", enabled: false, source: "user" },
  { name: "Meeting notes", description: "Tidy meeting notes", content: "Make a list.", scope: "voice_assistant", enabled: true, source: "builtin" },
];

// Every command the pages use, answered as a complete program would.
export function fullScenario(overrides: Partial<Record<string, Answer>> = {}): Scenario {
  const answers: Record<string, Answer> = {
    get_edition_info: ok(EDITION_EN),
    "window|show": ok(null),
    is_autostart: ok(false),
    init_keyboard_monitor: ok(null),
    "app|version": ok("0.7.6"),
    "autostart|is_enabled": ok(false),
    "autostart|enable": ok(null),
    "autostart|disable": ok(null),
    set_app_theme: ok(null),
    set_dock_visibility: ok(null),
    open_log_dir: ok(null),
    check_for_update: ok({ version: "0.8.0", date: "2026-11-01", body: "Faster local recognition." }),
    download_and_install_update: ok(null),
    get_available_recognition_languages: ok([{ code: "zh", name: "Mandarin", model_dir: "sensevoice-small", model_type: "sensevoice", flag: "" }]),
    pause_global_hotkeys: ok(null),
    resume_global_hotkeys: ok(null),
    start_hotkey_recording: ok(null),
    stop_hotkey_recording: ok(null),
    validate_hotkey_config: ok(null),
    restart_keyboard_monitor: ok(null),
    update_mouse_config: ok(null),
    list_audio_devices: ok(DEVICES),
    set_audio_device: ok(null),
    start_device_monitoring: ok(null),
    stop_device_monitoring: ok(null),
    start_volume_monitoring: ok(null),
    stop_volume_monitoring: ok(null),
    toggle_test_recording: ok(null),
    get_test_recording: ok(silentWav()),
    get_recording_status: ok("idle"),
    get_microphone_permission_status: ok("authorized"),
    get_available_asr_providers: ok(["plinva_member", "local_parakeet", "local", "openai_realtime", "elevenlabs", "soniox", "volcengine", "aliyun_qwen", "mimo"]),
    check_model_status: ok({ downloaded: false, size_bytes: 0, path: null, download_progress: null }),
    get_model_download_state: ok({ in_progress: false, model_type: null, stage: "idle", progress: 0 }),
    start_model_download: ok(null),
    pause_model_download: ok(null),
    cancel_model_download: ok(null),
    delete_model: ok(null),
    warmup_model: ok(null),
    test_asr_performance: ok(JSON.stringify({ success: true, transcription_text: "你好", audio_duration_secs: 5.2, transcription_time_secs: 0.41, speed_multiplier: 12.7 })),
    get_available_ai_providers: ok(["plinva_member", "local_codex", "volcengine", "zhipu", "deepseek", "qwen", "kimi", "openai", "openrouter", "ollama"]),
    test_ai_correction: ok("Meet me at the station at five."),
    test_ai_chat: ok("Hello there!"),
    get_agent_run: ok({
      run_id: "run_1767218400000_0123456789abcdef",
      messages: [
        { role: "user", iteration: 1, text: "Summarise my notes" },
        { role: "assistant", iteration: 1, text: "Reading the notes first." },
        { role: "assistant", iteration: 2, text: "Here is the summary you asked for." },
      ],
      tool_executions: [
        { iteration: 1, call_id: "c1", tool_name: "read_knowledge_note", title: "Trip", status: "ok" },
        { iteration: 2, call_id: "c2", tool_name: "shell", title: "shell", status: "error", error: "Tool 'shell' timed out after 120s" },
      ],
    }),
    list_openrouter_model_endpoints: ok([
      { name: "a", provider_name: "Groq", tag: "groq", status: 0, supported_parameters: [], uptime_last_30m: 99.5, uptime_last_5m: null, uptime_last_1d: null, latency_last_30m: { p50: 210, p75: null, p90: null, p99: null }, throughput_last_30m: null },
      { name: "b", provider_name: "Together", tag: "together", status: 0, supported_parameters: [], uptime_last_30m: 98.1, uptime_last_5m: null, uptime_last_1d: null, latency_last_30m: null, throughput_last_30m: null },
    ]),
    test_text_normalization: ok("hello world"),
    get_user_dictionary: ok([{ id: "d1", term: "Plinva" }, { id: "d2", term: "kubectl", replacement: "kubectl" }]),
    save_user_dictionary: ok(null),
    get_transcriptions: ok({ version: "1.0", records: RECORDS }),
    delete_transcription: ok(null),
    clear_transcriptions: ok(null),
    get_recording_audio: ok(silentWav()),
    retry_transcription: ok(null),
    get_transcription_output_detail: ok({
      schema_version: 1,
      generated_text: "Here is the summary you asked for.",
      output_mode: "reply_bundle",
      text_delivery: "paste_triggered",
      attachment_delivery: "paste_triggered",
      send_verification: "unknown",
      attachments: [{ asset_id: "a1", display_name: "chart.png", media_type: "image/png", kind: "image", size_bytes: 2048, availability: "available", previewable: true }],
    }),
    get_transcription_output_asset: ok({ data_url: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", media_type: "image/png" }),
    reveal_transcription_output_asset: ok(null),
    "opener|open_url": ok(null),
    get_core_memory: ok(memoryFile("style", "style", "Short and friendly.", "r-style")),
    save_core_memory_content: ok(memoryFile("style", "style", "Formal.", "r-style-2")),
    list_notes: ok([
      { id: "style", title: "Style", body_preview: "Short and friendly.", updated_at: "2026-01-03T10:00:00.000Z", type: "style" },
      { id: "Trip", title: "Trip", body_preview: "Hotels near the station.", updated_at: "2026-01-02T09:30:00.000Z", type: "note", description: "Travel plans" },
      { id: "About Me", title: "About Me", body_preview: "", updated_at: "2026-01-01T08:00:00.000Z", type: "note", always_load_role: "about_me" },
    ]),
    get_note: ok(TRIP_NOTE),
    create_note: ok(memoryFile("Ideas", "note", "", "r-new")),
    save_knowledge_note_snapshot: ok(memoryFile("Tokyo trip", "note", "saved", "r2", "Travel plans")),
    delete_note: ok(null),
    list_held_memory_changes: ok([]),
    accept_held_memory_change: ok(null),
    refuse_held_memory_change: ok(null),
    knowledge_asset_exists: ok(true),
    get_skills: ok(SKILLS),
    save_skill: ok(null),
    delete_skill: ok(null),
    toggle_skill: ok(null),
    begin_knowledge_asset_upload: ok({ uploadId: "0b5c7e5e-3f7a-4c55-9d0e-0d7a4d3b2a11", nextOffset: 0, maxChunkBytes: 4194304 }),
    append_knowledge_asset_upload_chunk: ok(null),
    commit_knowledge_asset_upload: ok({ displayName: "photo.png", relativePath: "./assets/photo.png", kind: "image", mimeType: "image/png", sizeBytes: 1572864, markdown: "![photo.png](./assets/photo.png)" }),
    abort_knowledge_asset_upload: ok(null),
    fetch_user_profile: ok({ id: "u1", displayName: "Ann Lee", avatarUrl: null }),
    fetch_membership: ok({ tier: "pro", tierDisplayName: "Pro", expiresAt: "2027-01-31", daysRemaining: 45 }),
    fetch_usage: ok({ speech: { usedMinutes: 30, quotaMinutes: 120, isUnlimited: false }, assistant: { usedCredits: 0, creditQuota: 0, isUnlimited: true }, resetDate: "2027-01-01" }),
    logout: ok(null),
    google_get_authorize_url: ok({ url: "https://web.test/auth/login?state=st-1", state: "st-1" }),
    google_poll_login: ok({ status: "completed", code: "c-1", user: { id: "u1" }, error: null }),
    login_with_supabase_auth_code: ok(SESSION),
    login_with_supabase_callback: ok(SESSION),
    wechat_get_authorize_url: ok({ url: "https://open.weixin.test/qrconnect?state=wx-1", state: "wx-1" }),
    wechat_poll_login: ok({ status: "completed", code: "w-1", user: { id: "u1" }, error: null }),
    login_with_wechat_code: ok(SESSION),
    get_total_recall_application_access: ok({ status: "approved", allowed: true, submittedAt: "2026-12-01", reviewedAt: "2026-12-02" }),
    submit_total_recall_application: ok({ status: "pending", allowed: false, submittedAt: "2026-12-17", reviewedAt: null }),
    get_chat_application_access: ok({ status: "", allowed: false, submittedAt: null, reviewedAt: null }),
    get_total_recall_stats: ok({ total_events: 3, today_events: 2, total_bytes: 734003, learning_input_tokens: 0, learning_output_tokens: 0, learning_total_tokens: 1200 }),
    list_total_recall_episodes: ok(RECALL_EPISODES),
    get_total_recall_image: ok([255, 216, 255, 217]),
    delete_total_recall_episode: ok(2),
    get_total_recall_episode_learning_detail: ok(RECALL_LEARNING),
    run_total_recall_episode_learning: ok(RECALL_LEARNING),
    clear_total_recall_events: ok(null),
    open_total_recall_dir: ok(null),
    list_total_recall_installed_apps: ok([
      { id: "org.gnome.TextEditor", label: "Text Editor", platform: "linux", bundle_id: "org.gnome.TextEditor", executable_path: "/usr/bin/gnome-text-editor", icon_sources: [] },
    ]),
    submit_chat_application: ok({ status: "pending", allowed: false, submittedAt: "2026-12-17", reviewedAt: null }),
  };
  for (const [k, v] of Object.entries(overrides)) {
    if (v) answers[k] = v;
  }
  return { answers, config: fixtureConfig() };
}

// What the desktop program answers today: every command of the command
// table; the audio and recording commands fail until start-up connects the
// audio system and the recording flow; the bodies of subsystems not in the
// build answer so.
export const STILL_MISSING: string[] = [];
export const NOT_IN_THIS_BUILD = ["retry_transcription", "test_asr_performance"];
export const NO_AUDIO = "the audio system is not connected";
export const NO_RECORDING = "The recording flow is not running in this build";

export function currentProgramScenario(): Scenario {
  const full = fullScenario();
  const answers: Record<string, Answer> = { ...full.answers };
  for (const name of STILL_MISSING) delete answers[name];
  for (const name of NOT_IN_THIS_BUILD) answers[name] = { ok: false, error: `Command ${name} is not available in this build` };
  answers.list_audio_devices = { ok: false, error: `Failed to list devices: ${NO_AUDIO}` };
  answers.set_audio_device = { ok: false, error: NO_AUDIO };
  answers.start_volume_monitoring = { ok: false, error: NO_AUDIO };
  answers.toggle_test_recording = { ok: false, error: NO_RECORDING };
  return { answers, config: full.config };
}

export async function openApp(session: Session, scenario: Scenario, hash = "general"): Promise<Page> {
  const page = await session.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  (page as any).__errors = errors;
  await page.addInitScript(installFakeBridge, scenario);
  await page.addInitScript(recordFlashes);
  await page.goto(`${session.url}#/${hash}`);
  await page.getByRole("heading", { level: 1 }).waitFor();
  return page;
}

// One of the program's other pages (the notification card, the overlay) at
// the size of its window, with the fake bridge; `before` runs ahead of the
// page's scripts, as the desktop's own injected scripts do.
export async function openWindowPage(
  session: Session,
  scenario: Scenario,
  file: string,
  size: { width: number; height: number },
  before?: () => void,
): Promise<Page> {
  const page = await session.context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  (page as any).__errors = errors;
  await page.setViewportSize(size);
  await page.addInitScript(installFakeBridge, scenario);
  if (before) await page.addInitScript(before);
  await page.goto(`${session.url}${file}`);
  await page.waitForLoadState("load");
  return page;
}

// A confirmation flash goes away on a timer of its own; under load it can come
// and go between two looks. Every text a flash showed is kept for the test.
function recordFlashes(): void {
  const seen: string[] = [];
  (window as any).__flashes = seen;
  const look = () => {
    for (const el of document.querySelectorAll("[data-testid$='-flash']")) {
      const entry = `${el.getAttribute("data-testid")}\u0000${el.textContent ?? ""}`;
      if (!seen.includes(entry)) seen.push(entry);
    }
  };
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

// Waits until the flash `testId` has shown a text containing `text`, even if it is gone again.
export async function waitForFlash(page: Page, testId: string, text: string): Promise<void> {
  await page.waitForFunction(
    ([id, t]) => ((window as any).__flashes as string[]).some((e) => e.startsWith(`${id}\u0000`) && e.includes(t as string)),
    [testId, text] as const,
  );
}

export function pageErrors(page: Page): string[] {
  return (page as any).__errors ?? [];
}

export async function calls(page: Page, cmd?: string): Promise<RecordedCall[]> {
  const all: RecordedCall[] = await page.evaluate(() => (window as any).__fake.calls.slice());
  return cmd ? all.filter((c) => c.cmd === cmd) : all;
}

export async function savedConfig(page: Page): Promise<any> {
  return page.evaluate(() => (window as any).__fake.config());
}

export async function emit(page: Page, name: string, payload: unknown): Promise<void> {
  await page.evaluate(([n, p]) => (window as any).__plinva_emit(n, p), [name, payload] as const);
}

// Chooses `value` in one of the page's own drop-down lists as a user does:
// opens the list and clicks the item.
export async function pick(page: Page, testId: string, value: string): Promise<void> {
  await page.getByTestId(testId).click();
  await page.getByTestId(`${testId}-list`).locator(`[role=option][data-value="${value}"]`).click();
}

// Where the open list of the drop-down `testId` lies against the window and its control.
export function listPlace(page: Page, testId: string) {
  return page.evaluate((id) => {
    const list = document.querySelector(`[data-testid="${id}-list"]`)!.getBoundingClientRect();
    const control = document.querySelector(`[data-testid="${id}"]`)!.getBoundingClientRect();
    return { top: list.top, bottom: list.bottom, left: list.left, right: list.right, controlTop: control.top, controlBottom: control.bottom, width: window.innerWidth, height: window.innerHeight };
  }, testId);
}

// The open list lies inside the window and leaves its control in sight.
export function expectInsideWindow(at: Awaited<ReturnType<typeof listPlace>>, label: string): void {
  expect(at.top, label).toBeGreaterThanOrEqual(0);
  expect(at.bottom, label).toBeLessThanOrEqual(at.height);
  expect(at.left, label).toBeGreaterThanOrEqual(0);
  expect(at.right, label).toBeLessThanOrEqual(at.width);
  expect(at.bottom <= at.controlTop || at.top >= at.controlBottom, label).toBe(true);
}

// Waits until `cmd` was called (`count` times) and answers its calls.
export async function waitForCall(page: Page, cmd: string, count = 1): Promise<RecordedCall[]> {
  await page.waitForFunction(
    ([c, n]) => (window as any).__fake.calls.filter((x: { cmd: string }) => x.cmd === c).length >= (n as number),
    [cmd, count] as const,
  );
  return calls(page, cmd);
}
