// The chat page's conversation and the commands that change it. It lives as
// long as the window, not the page: a turn that runs while the user looks at
// another page keeps receiving its events and is there on the way back.
import { type Client, errorText } from "../bridge/client";
import { Cmd, Ev } from "../bridge/names";
import {
  type Attachment,
  type ChatChoice,
  type ChatEvent,
  type ChatSession,
  type ChatView,
  EMPTY_VIEW,
  applyEvent,
  endTurn,
  sendArguments,
  startTurn,
  viewFromSession,
} from "./chat";

// What every chat command answers while the chat is not open to the user,
// in either edition.
const GATE_TEXTS = ["聊天功能尚未开放", "Chat is not open for this account yet"];

export function isGateText(text: string): boolean {
  return GATE_TEXTS.some((g) => text.includes(g));
}

export interface SetAside {
  path: string;
  problem: string;
}

export class ChatConversation {
  view: ChatView = EMPTY_VIEW;
  // The send command has not answered yet; the core takes no second message
  // until it has, even after the turn's last event.
  sending = false;
  loading = false;
  loadError: string | null = null;
  gateClosed = false;
  setAside: SetAside | null = null;
  // The composer's text and pictures not sent yet.
  draft = "";
  pending: Attachment[] = [];
  private readonly listeners = new Set<() => void>();

  constructor(private readonly client: Client) {
    client.listen<ChatEvent>(Ev.chatEvent, (event) => this.change(() => (this.view = applyEvent(this.view, event))));
  }

  get busy(): boolean {
    return this.view.running || this.sending;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private change(apply: () => void): void {
    apply();
    for (const listener of Array.from(this.listeners)) listener();
  }

  // The saved conversation. While a turn runs the page already holds more
  // than the file, so it is not read over.
  async load(): Promise<void> {
    if (this.busy) return;
    this.change(() => (this.loading = true));
    try {
      const answer = await this.client.invoke<ChatSession & { set_aside?: SetAside }>(Cmd.loadChatSession);
      this.change(() => {
        if (!this.busy) this.view = viewFromSession(answer);
        this.setAside = answer && typeof answer.set_aside === "object" ? answer.set_aside : null;
        this.loadError = null;
        this.gateClosed = false;
      });
    } catch (error) {
      const text = errorText(error);
      this.change(() => {
        this.gateClosed = isGateText(text);
        this.loadError = this.gateClosed ? null : text;
      });
    } finally {
      this.change(() => (this.loading = false));
    }
  }

  // Sends one message and waits for its turn to end. `restore` says the core
  // refused the message before storing it, so its text belongs back in the
  // composer; `error` is the refusal's text.
  async send(text: string, attachments: readonly Attachment[], choice: ChatChoice): Promise<{ restore: boolean; error: string | null }> {
    if (this.busy) return { restore: true, error: null };
    this.change(() => {
      this.sending = true;
      this.view = startTurn(this.view, text, attachments);
    });
    let failure: string | null = null;
    try {
      await this.client.invoke(Cmd.sendChatMessage, sendArguments(text, attachments, choice));
    } catch (error) {
      failure = errorText(error);
    }
    let restore = false;
    this.change(() => {
      const ended = endTurn(this.view, failure);
      this.view = ended.view;
      restore = ended.restore;
      this.sending = false;
      if (failure !== null && isGateText(failure)) this.gateClosed = true;
    });
    return { restore, error: failure };
  }

  async stop(): Promise<string | null> {
    try {
      await this.client.invoke(Cmd.stopChatMessage);
      return null;
    } catch (error) {
      return errorText(error);
    }
  }

  // The user's Allow or Deny of the open question; the question goes at
  // once, whatever the core answers (a late answer finds it gone there too).
  async answer(allow: boolean): Promise<string | null> {
    const open = this.view.approval;
    if (!open) return null;
    this.change(() => (this.view = { ...this.view, approval: null }));
    try {
      await this.client.invoke(Cmd.answerChatApproval, { id: open.id, allow });
      return null;
    } catch (error) {
      return errorText(error);
    }
  }

  async clear(): Promise<string | null> {
    try {
      await this.client.invoke(Cmd.clearChatSession);
      this.change(() => {
        this.view = EMPTY_VIEW;
        this.setAside = null;
      });
      return null;
    } catch (error) {
      return errorText(error);
    }
  }

  async screenshot(): Promise<Attachment> {
    return this.client.invoke<Attachment>(Cmd.captureScreenshotForChat);
  }
}

const conversations = new WeakMap<Client, ChatConversation>();

export function conversationFor(client: Client): ChatConversation {
  let found = conversations.get(client);
  if (!found) {
    found = new ChatConversation(client);
    conversations.set(client, found);
  }
  return found;
}
