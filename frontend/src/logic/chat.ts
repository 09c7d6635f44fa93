// What the chat page computes: the conversation it shows, made from the saved
// session and grown by the "chat-event" events of a running turn; the cost of
// the conversation; whether the chat is open to this user; the images to send.
import type { AppConfig } from "../config/store";
import { getIn } from "../config/store";
import { currentLocale, t } from "../i18n/i18n";

// --- the saved conversation, as the core answers it ---

export interface ChatUsage {
  input: number;
  output: number;
  cache_read?: number;
  cache_write?: number;
  cost?: number;
  credits?: number;
  elapsed_ms?: number;
}

export type ImageSource = { type: "base64"; media_type: string; data: string } | { type: "path"; media_type: string; path: string };

export type ContentBlock =
  | { type: "text"; text: string }
  | { type: "image"; source: ImageSource }
  | { type: "tool_use"; id: string; name: string; input: unknown; provider_metadata?: unknown }
  | { type: "tool_result"; tool_use_id: string; content: unknown; is_error?: boolean };

export interface StoredMessage {
  id: string;
  role: "user" | "assistant";
  content: ContentBlock[];
  provider?: string;
  model?: string;
  timestamp: number;
  usage?: ChatUsage;
  error?: string;
}

export interface ChatSession {
  session_id: string;
  created_at: number;
  updated_at: number;
  messages: StoredMessage[];
}

export interface Attachment {
  media_type: string;
  data_base64: string;
}

export interface PlanStep {
  step: string;
  status: string;
}

export type ChatEvent =
  | { type: "assistant_delta"; text: string }
  | { type: "tool_call_start"; tool_call_id: string; tool: string; arguments: unknown }
  | { type: "tool_activity"; id: string; tool: string; title: string }
  | { type: "plan_update"; steps: PlanStep[]; explanation?: string }
  | { type: "tool_result"; tool_call_id: string; success: boolean; output: unknown; summary: string }
  | { type: "done"; message_id: string; usage: ChatUsage }
  // `message_id` names the stored answer when the text shown so far was kept.
  | { type: "error"; message: string; message_id?: string }
  // A tool call waits for the user's Allow or Deny, then the question ends.
  | {
      type: "approval_request";
      id: string;
      tool_call_id: string;
      tool: string;
      kind: ApprovalKind;
      verb: string;
      subject: string;
      headers?: [string, string][];
      body?: string;
      redirected_from?: string;
    }
  | { type: "approval_closed"; id: string; outcome: string };

// What a question is about: a command, a host file written, edited or
// deleted, a file put on the clipboard, a request that could carry what the
// model read, a page opened in the browser at an address the model made.
export type ApprovalKind = "command" | "file" | "clipboard_file" | "request" | "open";

export interface ApprovalView {
  id: string;
  toolCallId: string;
  tool: string;
  kind: ApprovalKind;
  verb: string;
  // The exact command, path or whole address.
  subject: string;
  // A request's: the headers the model chose, the body, and for a redirect
  // the address that sent it on.
  headers: [string, string][];
  body: string | null;
  redirectedFrom: string | null;
}

// --- what the page shows ---

export interface ToolView {
  id: string;
  name: string;
  title: string;
  state: "running" | "ok" | "error" | "declined";
  summary?: string;
  // The result's own text where the summary says it in other words.
  detail?: string;
}

export interface ImageView {
  mediaType: string;
  // A data URL, or null for a picture kept in a file the page cannot read.
  src: string | null;
}

// "streaming": text still growing; "interrupted": the answer stopped part
// way and keeps what had arrived; "failed": the turn ended with no answer.
export type MessageStatus = "done" | "streaming" | "interrupted" | "failed";

export interface ViewMessage {
  id: string;
  role: "user" | "assistant";
  text: string;
  images: ImageView[];
  tools: ToolView[];
  plan?: { steps: PlanStep[]; explanation?: string };
  usage?: ChatUsage;
  provider?: string;
  model?: string;
  error?: string;
  status: MessageStatus;
}

export interface ChatView {
  messages: ViewMessage[];
  running: boolean;
  // The running turn's open question to the user.
  approval?: ApprovalView | null;
}

export const EMPTY_VIEW: ChatView = { messages: [], running: false, approval: null };

const SUMMARY_CHARS = 200;

function shorten(text: string, limit = SUMMARY_CHARS): string {
  const chars = Array.from(text);
  return chars.length > limit ? `${chars.slice(0, limit).join("")}…` : text;
}

function imageView(source: ImageSource | undefined): ImageView | null {
  if (!source || typeof source !== "object") return null;
  if (source.type === "base64" && typeof source.data === "string") return { mediaType: source.media_type, src: `data:${source.media_type};base64,${source.data}` };
  if (source.type === "path") return { mediaType: source.media_type, src: null };
  return null;
}

// How a call ended, in the user's language. The results are written for the
// model, in English, and a saved one is read back as it was written: the
// system's own texts are recognised and said in the page's words (a refusal
// is the user's answer, not a result); any other failure, in the Chinese
// edition, is said in general, its text kept as the detail.
const TOOL_ENDINGS: { match: RegExp; state: "error" | "declined"; say: (m: RegExpMatchArray) => string }[] = [
  { match: /^The user declined this action\.$/, state: "declined", say: () => t("chat.toolDeclinedSummary") },
  { match: /^What this action would change is not what the user allowed any more\b/, state: "declined", say: () => t("chat.toolMovedSummary") },
  { match: /^\[Tool execution cancelled by user\]$/, state: "error", say: () => t("chat.toolStoppedSummary") },
  { match: /^\[Tool timed out after (\d+)s\]$/, state: "error", say: (m) => t("chat.toolTimedOutSummary", m[1]) },
  { match: /^Tool '.*' timed out after (\d+)s$/s, state: "error", say: (m) => t("chat.toolTimedOutSummary", m[1]) },
  { match: /^\[Tool result lost due to app restart\]$/, state: "error", say: () => t("chat.toolLostSummary") },
  { match: /^Unknown tool: (.*)$/s, state: "error", say: (m) => t("chat.toolUnknownSummary", m[1]) },
  { match: /^(?:Error: )?the arguments of tool call '.*' are not valid JSON\b/s, state: "error", say: () => t("chat.toolBadArgumentsSummary") },
];

export function toolEnding(text: string, failed: boolean, summary?: string): Pick<ToolView, "state" | "summary" | "detail"> {
  for (const ending of TOOL_ENDINGS) {
    const m = text.match(ending.match);
    if (m) return { state: ending.state, summary: ending.say(m), detail: text };
  }
  if (!failed) return { state: "ok", summary: summary || shorten(text) };
  if (currentLocale() === "zh") return { state: "error", summary: t("chat.toolFailedSummary"), detail: text };
  return { state: "error", summary: summary || shorten(text) };
}

function resultText(content: unknown): string {
  if (typeof content === "string") return content;
  try {
    return JSON.stringify(content) ?? "";
  } catch {
    return "";
  }
}

function argText(input: unknown, key: string, fallback: string): string {
  const value = input && typeof input === "object" ? (input as Record<string, unknown>)[key] : undefined;
  return typeof value === "string" && value !== "" ? value : fallback;
}

// A saved tool call's row title, as the core titles a running one, so a
// conversation opened again shows the command it ran, not only "shell".
export function toolTitle(name: string, input: unknown): string {
  switch (name) {
    case "shell":
      return `$ ${shorten(argText(input, "command", "..."), 60)}`;
    case "respond":
      return `mode: ${argText(input, "mode", "paste_at_cursor")}`;
    case "keyboard":
      return argText(input, "action", "...");
    case "read_file":
    case "edit_file":
    case "write_file":
    case "delete_file":
      return argText(input, "path", "...");
    case "list_files":
      return `ls ${argText(input, "path", ".")}`;
    case "http_request":
      return `${argText(input, "method", "GET")} ${shorten(argText(input, "url", "..."), 50)}`;
    default:
      return name;
  }
}

// The saved conversation as the page shows it. A message that only carries
// tool results belongs to the answer that asked for them: its results fill in
// that answer's tool rows instead of standing as a message of their own.
export function viewFromSession(session: ChatSession | null | undefined): ChatView {
  const messages: ViewMessage[] = [];
  for (const m of Array.isArray(session?.messages) ? session!.messages : []) {
    const blocks = Array.isArray(m.content) ? m.content : [];
    const results = blocks.filter((b) => b?.type === "tool_result") as Extract<ContentBlock, { type: "tool_result" }>[];
    const previous = messages[messages.length - 1];
    if (m.role === "user" && results.length > 0 && previous?.role === "assistant") {
      for (const r of results) {
        const tool = previous.tools.find((t) => t.id === r.tool_use_id);
        if (!tool) continue;
        Object.assign(tool, toolEnding(resultText(r.content), r.is_error === true));
      }
      if (!blocks.some((b) => b?.type === "text")) continue;
    }
    const text = blocks.filter((b) => b?.type === "text").map((b) => (b as { text: string }).text).join("");
    const images = blocks.map((b) => (b?.type === "image" ? imageView(b.source) : null)).filter((v): v is ImageView => v !== null);
    const tools: ToolView[] = blocks
      .filter((b) => b?.type === "tool_use")
      .map((b) => {
        const use = b as Extract<ContentBlock, { type: "tool_use" }>;
        return { id: use.id, name: use.name, title: toolTitle(use.name, use.input), state: "running" as const };
      });
    messages.push({
      id: m.id,
      role: m.role === "assistant" ? "assistant" : "user",
      // The placeholder of an images-only message is not text to show.
      text: m.role === "user" && text === " " && images.length > 0 ? "" : text,
      images,
      tools,
      usage: m.usage,
      provider: m.provider,
      model: m.model,
      error: m.error,
      status: m.error ? (text.trim() ? "interrupted" : "failed") : "done",
    });
  }
  // A saved call without a saved result was cut off by a stop or a crash.
  for (const m of messages) for (const t of m.tools) if (t.state === "running") t.state = "error";
  return { messages, running: false, approval: null };
}

let liveCounter = 0;
function liveId(): string {
  liveCounter += 1;
  return `live-${liveCounter}`;
}

// The message the user just sent, shown at once while the turn starts.
export function startTurn(view: ChatView, text: string, attachments: readonly Attachment[]): ChatView {
  const images = attachments.map((a) => ({ mediaType: a.media_type, src: `data:${a.media_type};base64,${a.data_base64}` }));
  const message: ViewMessage = { id: liveId(), role: "user", text, images, tools: [], status: "done" };
  return { messages: [...view.messages, message], running: true, approval: null };
}

// The answer of the running turn's current model call. A call's text comes as
// a growing snapshot; once the call asked for tools, the next text belongs to
// the next call and so to a new answer, as the core stores it.
function currentAnswer(messages: ViewMessage[], forText: boolean): { list: ViewMessage[]; answer: ViewMessage } {
  const last = messages[messages.length - 1];
  if (last && last.role === "assistant" && last.status === "streaming" && !(forText && last.tools.length > 0)) {
    const answer = { ...last, tools: [...last.tools] };
    return { list: [...messages.slice(0, -1), answer], answer };
  }
  const answer: ViewMessage = { id: liveId(), role: "assistant", text: "", images: [], tools: [], status: "streaming" };
  return { list: [...messages, answer], answer };
}

// Folds one "chat-event" payload into the conversation.
export function applyEvent(view: ChatView, event: ChatEvent | null | undefined): ChatView {
  if (!event || typeof event !== "object") return view;
  switch (event.type) {
    case "assistant_delta": {
      const { list, answer } = currentAnswer(view.messages, true);
      answer.text = typeof event.text === "string" ? event.text : answer.text;
      return { ...view, messages: list, running: true };
    }
    case "tool_call_start": {
      const { list, answer } = currentAnswer(view.messages, false);
      if (!answer.tools.some((t) => t.id === event.tool_call_id)) answer.tools.push({ id: event.tool_call_id, name: event.tool, title: event.tool, state: "running" });
      return { ...view, messages: list, running: true };
    }
    case "tool_activity": {
      const { list, answer } = currentAnswer(view.messages, false);
      const at = answer.tools.findIndex((t) => t.id === event.id);
      if (at >= 0) answer.tools[at] = { ...answer.tools[at], title: event.title || answer.tools[at].title };
      else answer.tools.push({ id: event.id, name: event.tool, title: event.title || event.tool, state: "running" });
      return { ...view, messages: list, running: true };
    }
    case "plan_update": {
      const { list, answer } = currentAnswer(view.messages, false);
      answer.plan = { steps: Array.isArray(event.steps) ? event.steps : [], explanation: event.explanation };
      return { ...view, messages: list, running: true };
    }
    case "tool_result": {
      // The result may come after the answer that asked for it was followed
      // by nothing else yet; look back through the turn's answers.
      const messages = [...view.messages];
      for (let i = messages.length - 1; i >= 0 && messages[i].role === "assistant"; i--) {
        const at = messages[i].tools.findIndex((t) => t.id === event.tool_call_id);
        if (at < 0) continue;
        const tools = [...messages[i].tools];
        tools[at] = { ...tools[at], ...toolEnding(resultText(event.output), !event.success, event.summary) };
        messages[i] = { ...messages[i], tools };
        break;
      }
      return { ...view, messages, running: true };
    }
    case "approval_request": {
      if (typeof event.id !== "string" || event.id === "") return view;
      const approval: ApprovalView = {
        id: event.id,
        toolCallId: String(event.tool_call_id ?? ""),
        tool: String(event.tool ?? ""),
        kind: event.kind,
        verb: String(event.verb ?? ""),
        subject: String(event.subject ?? ""),
        headers: Array.isArray(event.headers)
          ? event.headers.filter((h) => Array.isArray(h) && h.length === 2).map((h) => [String(h[0]), String(h[1])] as [string, string])
          : [],
        body: typeof event.body === "string" ? event.body : null,
        redirectedFrom: typeof event.redirected_from === "string" ? event.redirected_from : null,
      };
      return { ...view, running: true, approval };
    }
    case "approval_closed":
      return view.approval && view.approval.id === event.id ? { ...view, approval: null } : view;
    case "done": {
      const messages = view.messages.map((m) => (m.status === "streaming" ? { ...m, status: "done" as const } : m));
      const last = messages[messages.length - 1];
      if (last && last.role === "assistant") messages[messages.length - 1] = { ...last, id: event.message_id || last.id, usage: event.usage };
      else messages.push({ id: event.message_id, role: "assistant", text: "", images: [], tools: [], usage: event.usage, status: "done" });
      return { messages, running: false, approval: null };
    }
    case "error": {
      const last = view.messages[view.messages.length - 1];
      const cutOff = last && last.role === "assistant" && last.status === "streaming" && last.text.trim() !== "" && last.tools.length === 0;
      const messages = view.messages.map((m) => (m.status === "streaming" ? { ...m, status: "done" as const } : m));
      if (cutOff) {
        // Text was growing when the turn failed: it stays, marked as cut off.
        const kept = messages[messages.length - 1];
        messages[messages.length - 1] = { ...kept, id: event.message_id || kept.id, status: "interrupted", error: event.message };
      } else {
        messages.push({ id: liveId(), role: "assistant", text: "", images: [], tools: [], error: event.message, status: "failed" });
      }
      for (const m of messages) if (m.tools.some((t) => t.state === "running")) m.tools = m.tools.map((t) => (t.state === "running" ? { ...t, state: "error" as const } : t));
      return { messages, running: false, approval: null };
    }
    default:
      return view;
  }
}

// The send command answered: the turn is over whatever its events said.
// A refused send leaves nothing behind when no event came for it: the
// message the page showed goes, and its text comes back to the composer.
export function endTurn(view: ChatView, failure: string | null): { view: ChatView; restore: boolean } {
  if (failure === null) return { view: { ...view, running: false, approval: null }, restore: false };
  const last = view.messages[view.messages.length - 1];
  if (view.running && last && last.role === "user" && last.id.startsWith("live-")) return { view: { messages: view.messages.slice(0, -1), running: false, approval: null }, restore: true };
  return { view: applyEvent(view, { type: "error", message: failure }), restore: false };
}

// --- cost of the conversation ---

export interface ConversationCost {
  input: number;
  output: number;
  cost: number;
  credits: number;
  // Replies the core could not price (provider or model not in its table).
  unpriced: number;
  replies: number;
}

export function conversationCost(messages: readonly ViewMessage[]): ConversationCost {
  const sum: ConversationCost = { input: 0, output: 0, cost: 0, credits: 0, unpriced: 0, replies: 0 };
  for (const m of messages) {
    const u = m.usage;
    if (!u) continue;
    sum.replies += 1;
    sum.input += Number(u.input) || 0;
    sum.output += Number(u.output) || 0;
    sum.credits += typeof u.credits === "number" && Number.isFinite(u.credits) ? u.credits : 0;
    if (typeof u.cost === "number" && Number.isFinite(u.cost)) sum.cost += u.cost;
    else sum.unpriced += 1;
  }
  return sum;
}

// Small amounts keep their first significant digits instead of rounding to 0.
export function formatCost(amount: number): string {
  if (amount === 0) return "0";
  if (amount >= 1) return amount.toFixed(2);
  return amount.toPrecision(2).replace(/0+$/, "").replace(/\.$/, "");
}

// --- access and model choice ---

export type ChatAvailability = "available" | "signedOut" | "notApproved";

// The chat opens to a signed-in user whose application was approved.
export function chatAvailability(config: AppConfig | null): ChatAvailability {
  const auth = config ? getIn(config, ["auth"]) : undefined;
  if (auth === undefined || auth === null) return "signedOut";
  const approved = getIn(config!, ["chat", "application_status"]) === "approved" && typeof getIn(config!, ["chat", "application_submitted_at"]) === "number";
  return approved ? "available" : "notApproved";
}

const LOCAL_CODEX = new Set(["codex", "local_codex", "codex_oauth"]);

export function isLocalCodex(provider: string): boolean {
  return LOCAL_CODEX.has(provider.trim().toLowerCase());
}

// The model the chat would use when none is given: the provider's own
// setting, else the runtime's built-in one.
const CODEX_DEFAULT_MODEL = "gpt-5.5:low";

// How "test_local_codex_model" tries the chat's local Codex choice: the
// account sign-in runs in the program's own managed home.
export function codexTestArguments(choice: ChatChoice, config: AppConfig | null): Record<string, unknown> {
  const configured = config ? getIn(config, ["ai", "providers", choice.provider, "model"]) : undefined;
  const model = choice.model.trim() || (typeof configured === "string" && configured.trim() ? configured.trim() : CODEX_DEFAULT_MODEL);
  const args: Record<string, unknown> = { model, authMode: choice.provider.trim().toLowerCase() === "codex_oauth" ? "managed" : "system" };
  if (choice.reasoningEffort.trim()) args.reasoningEffort = choice.reasoningEffort.trim();
  return args;
}

export interface ChatChoice {
  provider: string;
  model: string;
  reasoningEffort: string;
}

export function chatChoice(config: AppConfig | null): ChatChoice {
  const read = (key: string) => {
    const v = config ? getIn(config, ["ai", "chat", key]) : undefined;
    return typeof v === "string" ? v : "";
  };
  const provider = read("provider");
  return { provider: provider === "none" ? "" : provider, model: read("model"), reasoningEffort: read("reasoning_effort") };
}

// The arguments of "send_chat_message": the page's choice travels with the
// message, so the turn answers with the model the user sees selected.
export function sendArguments(text: string, attachments: readonly Attachment[], choice: ChatChoice): Record<string, unknown> {
  const args: Record<string, unknown> = { text, attachments: attachments.map((a) => ({ media_type: a.media_type, data_base64: a.data_base64 })) };
  if (choice.provider.trim()) args.chatProvider = choice.provider.trim();
  if (choice.model.trim()) args.chatModel = choice.model.trim();
  if (choice.reasoningEffort.trim() && isLocalCodex(choice.provider)) args.chatReasoningEffort = choice.reasoningEffort.trim();
  return args;
}

export function canSend(text: string, attachments: readonly Attachment[], running: boolean): boolean {
  return !running && (text.trim() !== "" || attachments.length > 0);
}

// --- attachments ---

// Pictures go into the saved conversation as text; a very large one would
// make every later save and load slow.
export const MAX_ATTACHMENT_BYTES = 10 * 1024 * 1024;

// A "data:<type>;base64,<data>" URL as read from a chosen file.
export function attachmentFromDataUrl(url: string): Attachment | null {
  const match = /^data:([^;,]+);base64,(.*)$/s.exec(url);
  if (!match || !match[1].startsWith("image/") || match[2] === "") return null;
  return { media_type: match[1], data_base64: match[2] };
}
