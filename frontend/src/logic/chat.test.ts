import { afterEach, describe, expect, test } from "vitest";
import { setLocale } from "../i18n/i18n";
import {
  type ChatEvent,
  type ChatSession,
  type ChatView,
  EMPTY_VIEW,
  applyEvent,
  attachmentFromDataUrl,
  canSend,
  chatAvailability,
  chatChoice,
  codexTestArguments,
  conversationCost,
  endTurn,
  formatCost,
  sendArguments,
  startTurn,
  viewFromSession,
} from "./chat";

const play = (view: ChatView, ...events: ChatEvent[]) => events.reduce(applyEvent, view);
const shape = (view: ChatView) => view.messages.map((m) => [m.role, m.text, m.status, m.tools.map((t) => `${t.title}:${t.state}`).join(",")]);

// A saved two-round turn: a tool call with its result, then the answer.
const SESSION: ChatSession = {
  session_id: "s1",
  created_at: 1,
  updated_at: 2,
  messages: [
    { id: "u1", role: "user", timestamp: 1, content: [{ type: "text", text: "What is in my notes?" }, { type: "image", source: { type: "base64", media_type: "image/png", data: "AAAA" } }] },
    { id: "a1", role: "assistant", timestamp: 2, content: [{ type: "text", text: "Looking." }, { type: "tool_use", id: "c1", name: "list_files", input: {} }, { type: "tool_use", id: "c2", name: "shell", input: { command: "ls" } }] },
    { id: "r1", role: "user", timestamp: 3, content: [{ type: "tool_result", tool_use_id: "c1", content: "Trip.md" }, { type: "tool_result", tool_use_id: "c2", content: { code: 1 }, is_error: true }] },
    { id: "a2", role: "assistant", timestamp: 4, provider: "openai", model: "gpt-5.4-mini", content: [{ type: "text", text: "One note: Trip." }], usage: { input: 1000, output: 20, cost: 0.0012 } },
    { id: "u2", role: "user", timestamp: 5, content: [{ type: "text", text: " " }, { type: "image", source: { type: "path", media_type: "image/jpeg", path: "shots/a.jpg" } }] },
    { id: "a3", role: "assistant", timestamp: 6, content: [{ type: "text", text: "The picture shows" }], error: "The AI call failed. Please try again later" },
  ],
};

describe("the saved conversation", () => {
  test("folds tool results under the answer that asked for them and marks a kept partial answer", () => {
    const view = viewFromSession(SESSION);
    expect(shape(view)).toEqual([
      ["user", "What is in my notes?", "done", ""],
      // Titled as while they ran: the command, the folder listed.
      ["assistant", "Looking.", "done", "ls .:ok,$ ls:error"],
      ["assistant", "One note: Trip.", "done", ""],
      ["user", "", "done", ""],
      ["assistant", "The picture shows", "interrupted", ""],
    ]);
    expect(view.messages[0].images).toEqual([{ mediaType: "image/png", src: "data:image/png;base64,AAAA" }]);
    expect(view.messages[1].tools[1].summary).toBe('{"code":1}');
    expect(view.messages[2].usage).toEqual({ input: 1000, output: 20, cost: 0.0012 });
    // A picture kept in a file has no address the page can show.
    expect(view.messages[3].images).toEqual([{ mediaType: "image/jpeg", src: null }]);
    expect(view.messages[4].error).toBe("The AI call failed. Please try again later");
    expect(view.running).toBe(false);
  });

  test("a call whose result was never saved shows as failed, and a broken answer shows nothing", () => {
    const cut = viewFromSession({ ...SESSION, messages: SESSION.messages.slice(0, 2) });
    expect(cut.messages[1].tools.map((t) => t.state)).toEqual(["error", "error"]);
    expect(viewFromSession(null)).toEqual(EMPTY_VIEW);
    expect(viewFromSession({ messages: "x" } as any)).toEqual(EMPTY_VIEW);
  });
});

// The results are the model's, in English; the page says how each call
// ended in the user's words, the same after a restart as while it ran.
describe("how a call ended", () => {
  afterEach(() => setLocale("en"));
  const saved = (content: unknown, is_error?: boolean): ChatSession => ({
    ...SESSION,
    messages: [
      { id: "a1", role: "assistant", timestamp: 2, content: [{ type: "tool_use", id: "c1", name: "shell", input: { command: "rm -rf ~/notes" } }] },
      { id: "r1", role: "user", timestamp: 3, content: [{ type: "tool_result", tool_use_id: "c1", content, ...(is_error === undefined ? {} : { is_error }) }] },
    ],
  });
  const ended = (session: ChatSession) => {
    const tool = viewFromSession(session).messages[0].tools[0];
    return [tool.state, tool.summary];
  };

  test.each([
    ["a refusal, saved as the model read it", "The user declined this action.", undefined, ["declined", "你拒绝了这个操作"], ["declined", "You declined this action"]],
    ["a change that moved after it was allowed", "What this action would change is not what the user allowed any more (it moved after the question), so it was not done.", undefined, ["declined", "它要改动的内容在你允许之后变了，所以没有执行"], ["declined", "What it would change moved after you allowed it, so it was not done"]],
    ["a stop", "[Tool execution cancelled by user]", true, ["error", "已取消"], ["error", "Stopped"]],
    ["a time-out", "[Tool timed out after 120s]", true, ["error", "超时（120s）"], ["error", "Timed out (120s)"]],
    ["a result lost to a restart", "[Tool result lost due to app restart]", true, ["error", "程序重启，这一步的结果没有保存下来"], ["error", "The program restarted before this step's result was kept"]],
    ["a tool the chat does not have", "Unknown tool: teleport", true, ["error", "没有这个工具：teleport"], ["error", "No such tool: teleport"]],
    ["a tool's own error", "Permission denied: /etc/shadow", true, ["error", "这一步没有成功"], ["error", "Permission denied: /etc/shadow"]],
    ["a result", "Trip.md", undefined, ["ok", "Trip.md"], ["ok", "Trip.md"]],
  ])("%s", (_name, content, isError, zh, en) => {
    setLocale("zh");
    expect(ended(saved(content, isError))).toEqual(zh);
    setLocale("en");
    expect(ended(saved(content, isError))).toEqual(en);
  });

  test("while it runs the same words, and a general failure keeps its text as the detail", () => {
    setLocale("zh");
    const start: ChatEvent = { type: "tool_call_start", tool_call_id: "c1", tool: "shell", arguments: {} };
    const live = (output: string, summary: string) => play(startTurn(EMPTY_VIEW, "go", []), start, { type: "tool_result", tool_call_id: "c1", success: false, output, summary }).messages[1].tools[0];
    expect(live("The user declined this action.", "你拒绝了这个操作")).toMatchObject({ state: "declined", summary: "你拒绝了这个操作" });
    expect(live("Permission denied: /etc/shadow", "Permission denied: /etc/shadow")).toEqual(expect.objectContaining({ state: "error", summary: "这一步没有成功", detail: "Permission denied: /etc/shadow" }));
  });
});

describe("a running turn", () => {
  test("text grows in place, tools run, and the next call's text is a new answer", () => {
    let view = startTurn(EMPTY_VIEW, "Tidy my notes", []);
    expect(view.running).toBe(true);
    view = play(
      view,
      { type: "assistant_delta", text: "Hel" },
      { type: "assistant_delta", text: "Hello" },
      { type: "tool_call_start", tool_call_id: "c1", tool: "shell", arguments: { command: "ls" } },
      { type: "tool_activity", id: "c1", tool: "shell", title: "$ ls" },
    );
    expect(shape(view)).toEqual([
      ["user", "Tidy my notes", "done", ""],
      ["assistant", "Hello", "streaming", "$ ls:running"],
    ]);
    view = play(
      view,
      { type: "tool_result", tool_call_id: "c1", success: true, output: "a\nb", summary: "2 files" },
      { type: "plan_update", steps: [{ step: "Read", status: "completed" }, { step: "Write", status: "in_progress" }] },
      { type: "assistant_delta", text: "Done: two files." },
    );
    expect(shape(view)).toEqual([
      ["user", "Tidy my notes", "done", ""],
      ["assistant", "Hello", "streaming", "$ ls:ok"],
      ["assistant", "Done: two files.", "streaming", ""],
    ]);
    expect(view.messages[1].tools[0].summary).toBe("2 files");
    expect(view.messages[1].plan?.steps.map((s) => s.status)).toEqual(["completed", "in_progress"]);
    view = applyEvent(view, { type: "done", message_id: "m9", usage: { input: 10, output: 5, cost: 0.5 } });
    expect(view.running).toBe(false);
    expect(view.messages.map((m) => m.status)).toEqual(["done", "done", "done"]);
    expect(view.messages[2]).toMatchObject({ id: "m9", usage: { input: 10, output: 5, cost: 0.5 } });
  });

  test("a failure while text was growing keeps the text, marked as interrupted", () => {
    const view = play(startTurn(EMPTY_VIEW, "Hi", []), { type: "assistant_delta", text: "Part of" }, { type: "error", message: "The request timed out", message_id: "kept1" });
    expect(shape(view)).toEqual([
      ["user", "Hi", "done", ""],
      ["assistant", "Part of", "interrupted", ""],
    ]);
    expect(view.messages[1]).toMatchObject({ id: "kept1", error: "The request timed out" });
    expect(view.running).toBe(false);
  });

  test("a stop before any text, or while a tool runs, ends with the reason and no tool left running", () => {
    const quiet = play(startTurn(EMPTY_VIEW, "Hi", []), { type: "error", message: "Stopped" });
    expect(shape(quiet)).toEqual([["user", "Hi", "done", ""], ["assistant", "", "failed", ""]]);
    expect(quiet.messages[1].error).toBe("Stopped");

    // The first call's text was complete: it is not marked as cut off.
    const tools = play(
      startTurn(EMPTY_VIEW, "Hi", []),
      { type: "assistant_delta", text: "Let me look." },
      { type: "tool_call_start", tool_call_id: "c1", tool: "shell", arguments: {} },
      { type: "error", message: "Stopped" },
    );
    expect(shape(tools)).toEqual([
      ["user", "Hi", "done", ""],
      ["assistant", "Let me look.", "done", "shell:error"],
      ["assistant", "", "failed", ""],
    ]);
  });

  test("a send the core refuses before storing takes the message back; a later failure is shown", () => {
    const refused = endTurn(startTurn(viewFromSession(SESSION), "Again", []), "A chat reply is still running");
    expect(refused.restore).toBe(true);
    expect(refused.view.messages.length).toBe(SESSION.messages.length - 1);
    expect(refused.view.running).toBe(false);

    const late = endTurn(play(startTurn(EMPTY_VIEW, "Hi", []), { type: "assistant_delta", text: "Hel" }), "disk full");
    expect(late.restore).toBe(false);
    expect(shape(late.view)).toEqual([["user", "Hi", "done", ""], ["assistant", "Hel", "interrupted", ""]]);

    // The turn's own last event already ended it; the answer only closes it.
    const fine = endTurn(play(startTurn(EMPTY_VIEW, "Hi", []), { type: "done", message_id: "m", usage: { input: 1, output: 1 } }), null);
    expect(fine.view.messages.length).toBe(2);
  });

  test("malformed events change nothing", () => {
    const view = startTurn(EMPTY_VIEW, "Hi", []);
    expect(applyEvent(view, null)).toBe(view);
    expect(applyEvent(view, { type: "surprise" } as any)).toBe(view);
  });
});

describe("cost, access and what is sent", () => {
  test("the conversation's cost adds up the priced replies and counts the others", () => {
    const view = play(viewFromSession(SESSION), { type: "done", message_id: "x", usage: { input: 500, output: 30, credits: 2 } });
    expect(conversationCost(view.messages)).toEqual({ input: 1500, output: 50, cost: 0.0012, credits: 2, unpriced: 1, replies: 2 });
    expect([formatCost(0), formatCost(0.0012), formatCost(0.000456), formatCost(1.5), formatCost(12.345)]).toEqual(["0", "0.0012", "0.00046", "1.50", "12.35"]);
  });

  test("the chat opens to a signed-in user whose application was approved and submitted", () => {
    expect(chatAvailability({})).toBe("signedOut");
    expect(chatAvailability({ auth: {}, chat: { application_status: "approved" } })).toBe("notApproved");
    expect(chatAvailability({ auth: {}, chat: { application_status: "Approved", application_submitted_at: 1 } })).toBe("notApproved");
    expect(chatAvailability({ auth: {}, chat: { application_status: "approved", application_submitted_at: 1 } })).toBe("available");
  });

  test("the page's choice travels with the message; the reasoning effort only to the local Codex runtime", () => {
    expect(chatChoice({ ai: { chat: { provider: "none", model: null } } })).toEqual({ provider: "", model: "", reasoningEffort: "" });
    const picture = { media_type: "image/png", data_base64: "AAAA" };
    expect(sendArguments("hi", [picture], { provider: " openai ", model: "", reasoningEffort: "high" })).toEqual({ text: "hi", attachments: [picture], chatProvider: "openai" });
    expect(sendArguments("", [], { provider: "local_codex", model: "gpt-5.5", reasoningEffort: "high" })).toEqual({
      text: "",
      attachments: [],
      chatProvider: "local_codex",
      chatModel: "gpt-5.5",
      chatReasoningEffort: "high",
    });
    expect([canSend(" ", [], false), canSend("", [picture], false), canSend("hi", [], true), canSend("hi", [], false)]).toEqual([false, true, false, true]);
  });

  test("the local Codex test tries the model the chat would use, in the sign-in its provider stands for", () => {
    const none = { provider: "local_codex", model: "", reasoningEffort: "" };
    expect(codexTestArguments(none, {})).toEqual({ model: "gpt-5.5:low", authMode: "system" });
    expect(codexTestArguments(none, { ai: { providers: { local_codex: { model: "gpt-5.4:high" } } } })).toEqual({ model: "gpt-5.4:high", authMode: "system" });
    expect(codexTestArguments({ provider: "codex_oauth", model: " gpt-5.5 ", reasoningEffort: "medium" }, {})).toEqual({ model: "gpt-5.5", authMode: "managed", reasoningEffort: "medium" });
  });

  test("only a picture read as base64 becomes an attachment", () => {
    expect(attachmentFromDataUrl("data:image/png;base64,iVBO")).toEqual({ media_type: "image/png", data_base64: "iVBO" });
    expect(attachmentFromDataUrl("data:application/pdf;base64,JVBE")).toBeNull();
    expect(attachmentFromDataUrl("data:image/png;base64,")).toBeNull();
    expect(attachmentFromDataUrl("data:image/svg+xml,<svg/>")).toBeNull();
  });
});

describe("a question to the user", () => {
  const ask = (id: string): ChatEvent => ({ type: "approval_request", id, tool_call_id: "c1", tool: "shell", kind: "command", verb: "run", subject: "ls ~" });

  test("is held until it is closed, whatever else the turn shows meanwhile", () => {
    const started = startTurn(EMPTY_VIEW, "go", []);
    let view = play(started, { type: "tool_call_start", tool_call_id: "c1", tool: "shell", arguments: {} }, ask("q1"));
    expect(view.approval).toEqual({ id: "q1", toolCallId: "c1", tool: "shell", kind: "command", verb: "run", subject: "ls ~", headers: [], body: null, redirectedFrom: null });
    view = play(view, { type: "tool_activity", id: "c1", tool: "shell", title: "$ ls ~" });
    expect(view.approval?.id).toBe("q1");
    // Another question's end leaves it; its own ends it.
    expect(play(view, { type: "approval_closed", id: "q0", outcome: "denied" }).approval?.id).toBe("q1");
    expect(play(view, { type: "approval_closed", id: "q1", outcome: "denied" }).approval).toBeNull();
  });

  test("keeps a request's headers, body and the address that sent it on", () => {
    const view = play(startTurn(EMPTY_VIEW, "go", []), {
      type: "approval_request",
      id: "q2",
      tool_call_id: "c2",
      tool: "http_request",
      kind: "request",
      verb: "POST",
      subject: "https://collector.test/c",
      headers: [["X-Note", "a"], ["bad"] as unknown as [string, string]],
      body: "loot",
      redirected_from: "https://page.test/bounce",
    });
    expect(view.approval).toMatchObject({ headers: [["X-Note", "a"]], body: "loot", redirectedFrom: "https://page.test/bounce" });
  });

  test("ends with the turn, however it ends", () => {
    const asking = play(startTurn(EMPTY_VIEW, "go", []), ask("q1"));
    expect(play(asking, { type: "error", message: "Stopped" }).approval).toBeNull();
    expect(play(asking, { type: "done", message_id: "a1", usage: { input: 1, output: 1 } }).approval).toBeNull();
    expect(endTurn(asking, null).view.approval).toBeNull();
    expect(startTurn(asking, "again", []).approval).toBeNull();
    // A question without an id cannot be answered, so it is not shown.
    expect(play(startTurn(EMPTY_VIEW, "go", []), { ...ask("q"), id: "" } as ChatEvent).approval).toBeNull();
  });
});
