// The chat page's scripted core: a saved conversation and a scenario in
// which the chat is open to the user.
import type { Answer, Scenario } from "./fake-bridge";
import { EDITION_EN, fixtureConfig, fullScenario } from "./harness";

export const PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const EDITION_ZH = { ...EDITION_EN, app_name: "朗笺", default_locale: "zh-CN" };
const ok = (value: unknown): Answer => ({ ok: true, value });

// A saved turn that read a note with a tool and answered.
export const CHAT_SESSION = {
  session_id: "0b5c6f5e-0000-4000-8000-00000000c4a7",
  created_at: 1767218400000,
  updated_at: 1767218460000,
  messages: [
    { id: "u1", role: "user", content: [{ text: "What did I plan for Tokyo?", type: "text" }], timestamp: 1767218400000 },
    {
      id: "a1",
      role: "assistant",
      content: [{ text: "Let me read your note.", type: "text" }, { id: "c1", name: "read_file", input: { path: "memory/notes/Trip.md" }, type: "tool_use" }],
      provider: "openai",
      model: "gpt-5.4-mini",
      timestamp: 1767218410000,
      usage: { input: 2400, output: 40, cost: 0.0024, elapsed_ms: 2100 },
    },
    { id: "r1", role: "user", content: [{ tool_use_id: "c1", content: "Hotels near the station.", type: "tool_result" }], timestamp: 1767218411000 },
    {
      id: "a2",
      role: "assistant",
      content: [{ text: "You planned to stay in a hotel near the station.", type: "text" }],
      provider: "openai",
      model: "gpt-5.4-mini",
      timestamp: 1767218420000,
      usage: { input: 2600, output: 25, cost: 0.0026, elapsed_ms: 3400 },
    },
  ],
};

// The same conversation as a user of the Chinese edition has it.
export const CHAT_SESSION_ZH = {
  ...CHAT_SESSION,
  messages: CHAT_SESSION.messages.map((m, i) => ({
    ...m,
    content: m.content.map((b: any) =>
      b.type === "text" ? { ...b, text: ["我给东京之行定了什么计划？", "我先看看你的笔记。", "", "你打算住在车站附近的酒店。"][i] } : b.type === "tool_result" ? { ...b, content: "车站附近的酒店。" } : b,
    ),
  })),
};

export function chatScenario(options: { chinese?: boolean; session?: unknown; provider?: string | null; approved?: boolean } = {}): Scenario {
  const scenario = fullScenario({
    ...(options.chinese ? { get_edition_info: ok(EDITION_ZH) } : {}),
    load_chat_session: ok(options.session ?? CHAT_SESSION),
    clear_chat_session: ok(null),
    send_chat_message: ok(null),
    stop_chat_message: ok(null),
    answer_chat_approval: ok(null),
    capture_screenshot_for_chat: ok({ media_type: "image/jpeg", data_base64: PNG }),
    test_local_codex_model: ok(null),
  });
  const config: any = fixtureConfig();
  config.auth = { user: { id: "u1" } };
  config.chat = options.approved === false ? { application_status: "pending", application_submitted_at: 1767000000000 } : { application_status: "approved", application_submitted_at: 1767000000000 };
  config.ai = { ...(config.ai ?? {}), chat: { provider: options.provider === undefined ? "openai" : options.provider, model: null } };
  scenario.config = config;
  return scenario;
}
