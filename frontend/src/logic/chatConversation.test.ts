import { describe, expect, test } from "vitest";
import { fakeClient, settle } from "../test/fakeBridge";
import { ChatConversation, conversationFor } from "./chatConversation";

const CHOICE = { provider: "openai", model: "", reasoningEffort: "" };

function held() {
  let release!: (value: unknown) => void;
  let refuse!: (reason: unknown) => void;
  const promise = new Promise((ok, fail) => {
    release = ok;
    refuse = fail;
  });
  return { promise, release, refuse };
}

describe("the chat conversation", () => {
  test("a turn's events reach the conversation, and it stays busy until the send command answers", async () => {
    const { bridge, client } = fakeClient();
    const reply = held();
    bridge.answer("send_chat_message", () => reply.promise).answer("load_chat_session", () => ({ session_id: "s", created_at: 0, updated_at: 0, messages: [] }));
    const chat = new ChatConversation(client);
    let changes = 0;
    chat.subscribe(() => changes++);

    const sent = chat.send("Hello", [], CHOICE);
    expect(chat.busy).toBe(true);
    expect(bridge.calls.find((c) => c.name === "send_chat_message")?.args).toEqual({ text: "Hello", attachments: [], chatProvider: "openai" });
    bridge.emit("chat-event", { text: "Hi there", type: "assistant_delta" });
    bridge.emit("chat-event", { message_id: "m1", usage: { input: 3, output: 2 }, type: "done" });
    expect(chat.view.running).toBe(false);
    // The core takes no new message until the command has answered.
    expect(chat.busy).toBe(true);
    expect(await chat.send("Again", [], CHOICE)).toEqual({ restore: true, error: null });
    // Nor is the page's conversation read over by the file meanwhile.
    await chat.load();
    expect(bridge.names().filter((n) => n === "load_chat_session")).toEqual([]);

    reply.release(null);
    expect(await sent).toEqual({ restore: false, error: null });
    expect(chat.busy).toBe(false);
    expect(chat.view.messages.map((m) => [m.role, m.text])).toEqual([["user", "Hello"], ["assistant", "Hi there"]]);
    expect(changes).toBeGreaterThan(3);
  });

  test("a refused send gives its text back with the reason; a closed chat says so", async () => {
    const { bridge, client } = fakeClient();
    bridge.answer("send_chat_message", () => {
      throw "Configure the API key for OpenAI on the Voice assistant page first";
    });
    const chat = new ChatConversation(client);
    const outcome = await chat.send("Hello", [{ media_type: "image/png", data_base64: "AA" }], CHOICE);
    expect(outcome).toEqual({ restore: true, error: "Configure the API key for OpenAI on the Voice assistant page first" });
    expect(chat.view.messages).toEqual([]);

    bridge.answer("load_chat_session", () => {
      throw "Chat is not open for this account yet";
    });
    await chat.load();
    expect(chat.gateClosed).toBe(true);
    expect(chat.loadError).toBeNull();
    // Approved since: the next visit asks again and opens.
    bridge.answer("load_chat_session", () => ({ session_id: "s", created_at: 0, updated_at: 0, messages: [] }));
    await chat.load();
    expect(chat.gateClosed).toBe(false);
  });

  test("loading tells of a conversation that was moved aside; clearing empties it", async () => {
    const { bridge, client } = fakeClient();
    bridge
      .answer("load_chat_session", () => ({ session_id: "s", created_at: 0, updated_at: 0, messages: [], set_aside: { path: "/c/chat_sessions/current.json.unreadable-5", problem: "missing field `id`" } }))
      .answer("clear_chat_session", () => null);
    const chat = new ChatConversation(client);
    await chat.load();
    expect(chat.setAside).toEqual({ path: "/c/chat_sessions/current.json.unreadable-5", problem: "missing field `id`" });
    expect(await chat.clear()).toBeNull();
    expect(chat.setAside).toBeNull();

    bridge.answer("load_chat_session", () => {
      throw "disk unreadable";
    });
    await chat.load();
    expect(chat.loadError).toBe("disk unreadable");
    await settle();
  });

  test("one conversation per window: coming back to the page finds the same one", () => {
    const { client } = fakeClient();
    expect(conversationFor(client)).toBe(conversationFor(client));
    expect(conversationFor(fakeClient().client)).not.toBe(conversationFor(client));
  });
});
