// The chat: one saved conversation with the model the user picks, answers
// that grow while they are written, the tools the model runs and its plan,
// pictures and screenshots to send, stop and clear, and what it cost.
import type { JSX } from "preact";
import { useEffect, useId, useLayoutEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, SaveSource } from "../bridge/names";
import { type AppConfig, type Json, setIn } from "../config/store";
import { currentLocale, t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import {
  type ApprovalView,
  type Attachment,
  MAX_ATTACHMENT_BYTES,
  type ViewMessage,
  attachmentFromDataUrl,
  canSend,
  chatAvailability,
  chatChoice,
  codexTestArguments,
  conversationCost,
  formatCost,
  isLocalCodex,
} from "../logic/chat";
import { conversationFor } from "../logic/chatConversation";
import { formatBytes } from "../logic/models";
import { visibleParts, visiblePlain } from "../logic/visibleText";
import { aiSpec, fallbackAiProviderIds } from "../logic/providers";
import { Button, Card, ConfirmDialog, Flash, Notice, Page, TextField, Visible, reportSave, useFlash } from "../ui/components";
import { Dropdown } from "../ui/Dropdown";
import { useConfig, useProviderIds, useServices } from "../ui/context";

const CHAT = ["ai", "chat"];
const EFFORTS = [
  { value: "", label: "chat.effortDefault" },
  { value: "low", label: "chat.effortLow" },
  { value: "medium", label: "chat.effortMedium" },
  { value: "high", label: "chat.effortHigh" },
  { value: "none", label: "chat.effortNone" },
] as const satisfies readonly { value: string; label: MessageKey }[];
const PLAN_STATUS: Record<string, MessageKey> = { pending: "chat.planPending", in_progress: "chat.planInProgress", completed: "chat.planCompleted" };

function number(n: number): string {
  return n.toLocaleString(currentLocale() === "zh" ? "zh-CN" : "en");
}

function readFile(file: File): Promise<string> {
  return new Promise((ok, fail) => {
    const reader = new FileReader();
    reader.onload = () => ok(String(reader.result));
    reader.onerror = () => fail(reader.error);
    reader.readAsDataURL(file);
  });
}

function useConversation() {
  const { client } = useServices();
  const conversation = conversationFor(client);
  const [, setTick] = useState(0);
  useEffect(() => conversation.subscribe(() => setTick((n) => n + 1)), [conversation]);
  return conversation;
}

function UsageLine(props: { message: ViewMessage }) {
  const u = props.message.usage;
  if (!u) return null;
  const parts = [t("chat.usage", number(u.input), number(u.output))];
  if (typeof u.elapsed_ms === "number") parts.push(t("chat.seconds", (u.elapsed_ms / 1000).toFixed(1)));
  if (typeof u.cost === "number") parts.push(t("chat.cost", formatCost(u.cost)));
  if (typeof u.credits === "number") parts.push(t("chat.credits", formatCost(u.credits)));
  // The provider by its name, as the model card lists it, not by its id.
  const provider = props.message.provider && (aiSpec(props.message.provider)?.name ?? props.message.provider);
  const who = [provider, props.message.model].filter(Boolean).join(" · ");
  return <p class="muted small chat-usage" data-testid="chat-usage">{[who, ...parts].filter(Boolean).join(" · ")}</p>;
}

// `waiting`: the tool call whose approval the user is being asked for.
function Message(props: { message: ViewMessage; waiting?: string | null }) {
  const m = props.message;
  const label = m.role === "user" ? t("chat.you") : t("chat.assistant");
  return (
    <li class={`chat-message ${m.role} ${m.status}`} data-testid={`chat-message-${m.role}`} data-status={m.status}>
      <span class="chat-who">{label}</span>
      {m.text !== "" && <p class="chat-text" data-testid="chat-text">{m.text}</p>}
      {m.images.length > 0 && (
        <div class="chat-images">
          {m.images.map((img, i) =>
            img.src ? <img key={i} class="chat-image" src={img.src} alt={t("chat.picture", i + 1)} /> : <span key={i} class="muted">{t("chat.pictureInFile")}</span>,
          )}
        </div>
      )}
      {m.plan && (
        <div class="chat-plan" data-testid="chat-plan">
          <span class="label">{t("chat.plan")}</span>
          {m.plan.explanation && <p class="small"><Visible text={m.plan.explanation} /></p>}
          <ol>
            {m.plan.steps.map((s, i) => (
              <li key={i} data-status={s.status}>
                <Visible text={s.step} /> <span class="muted small">({PLAN_STATUS[s.status] ? t(PLAN_STATUS[s.status]) : s.status})</span>
              </li>
            ))}
          </ol>
        </div>
      )}
      {m.tools.length > 0 && (
        <ul class="chat-tools" aria-label={t("chat.tools")}>
          {m.tools.map((tool) => {
            // Asked about, it has not started: it runs only once allowed.
            const state = tool.state === "running" && props.waiting === tool.id ? "waiting" : tool.state;
            return (
            <li key={tool.id} class={`chat-tool ${state}`} data-testid="chat-tool" data-state={state}>
              <span class="chat-tool-title" data-testid="chat-tool-title"><Visible text={tool.title} /></span>
              <span class="badge">{t(state === "waiting" ? "chat.toolWaiting" : state === "running" ? "chat.toolRunning" : state === "ok" ? "chat.toolOk" : state === "declined" ? "chat.toolDeclined" : "chat.toolError")}</span>
              {tool.summary && <span class="muted small chat-tool-summary" data-testid="chat-tool-summary" title={tool.detail && visiblePlain(tool.detail)}><Visible text={tool.summary} /></span>}
            </li>
            );
          })}
        </ul>
      )}
      {m.status === "interrupted" && <p class="field-error" data-testid="chat-interrupted">{t("chat.interrupted", m.error ?? "")}</p>}
      {m.status === "failed" && <p class="field-error" data-testid="chat-failed">{t("chat.failed", m.error ?? "")}</p>}
      <UsageLine message={m} />
    </li>
  );
}

function approvalQuestion(a: ApprovalView): string {
  switch (a.kind) {
    case "command":
      return t("chat.approvalCommand");
    case "file":
      return t(a.verb === "delete" ? "chat.approvalDelete" : a.verb === "edit" ? "chat.approvalEdit" : "chat.approvalWrite");
    case "clipboard_file":
      return t("chat.approvalClipboard");
    case "open":
      return t("chat.approvalOpen");
    default:
      return t("chat.approvalRequest", a.verb);
  }
}

function hasEscapes(a: ApprovalView): boolean {
  const texts = [a.subject, a.body ?? "", a.redirectedFrom ?? "", ...a.headers.map(([n, v]) => `${n}: ${v}`)];
  return texts.some((text) => visibleParts(text).some((p) => p.escaped));
}

// The running turn's question: what exactly would happen, with Allow and
// Deny. It takes the focus when it comes, so Enter and Escape answer it.
// What is longer than its box scrolls, and Allow waits until every box has
// been read to its end: nothing is allowed unseen.
function ApprovalCard(props: { approval: ApprovalView; answer: (allow: boolean) => void }) {
  const card = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const [unseen, setUnseen] = useState(0);
  const a = props.approval;
  const measure = () => {
    let left = 0;
    card.current?.querySelectorAll<HTMLElement>("[data-box]").forEach((box) => {
      if (box.dataset.seen === "1") return;
      if (box.scrollTop + box.clientHeight >= box.scrollHeight - 2) box.dataset.seen = "1";
      else left += 1;
    });
    setUnseen(left);
  };
  useLayoutEffect(measure, [a.id]);
  useEffect(() => card.current?.focus(), [a.id]);
  const onKeyDown = (e: JSX.TargetedKeyboardEvent<HTMLDivElement>) => {
    if (e.isComposing) return;
    if (e.key === "Enter") {
      e.preventDefault();
      if (unseen === 0) props.answer(true);
    } else if (e.key === "Escape") {
      e.preventDefault();
      props.answer(false);
    }
  };
  return (
    <div class="chat-approval" role="alertdialog" aria-labelledby={titleId} tabIndex={-1} ref={card} onKeyDown={onKeyDown} data-testid="chat-approval" data-kind={a.kind}>
      <p class="chat-approval-title" id={titleId}><strong>{t("chat.approvalTitle")}</strong> {approvalQuestion(a)}</p>
      <pre class="chat-approval-subject" data-box onScroll={measure} data-testid="chat-approval-subject"><Visible text={a.subject} /></pre>
      {a.redirectedFrom !== null && (
        <p class="muted small">
          {t("chat.approvalRedirected")} <code data-testid="chat-approval-from"><Visible text={a.redirectedFrom} /></code>
        </p>
      )}
      {a.headers.length > 0 && (
        <>
          <p class="small">{t("chat.approvalHeaders")}</p>
          <pre class="chat-approval-subject" data-box onScroll={measure} data-testid="chat-approval-headers">
            {a.headers.map(([name, value], i) => (
              <>
                {i > 0 && "\n"}
                <Visible text={`${name}: ${value}`} />
              </>
            ))}
          </pre>
        </>
      )}
      {a.body !== null && (
        <>
          <p class="small">{t("chat.approvalBody")}</p>
          <pre class="chat-approval-subject" data-box onScroll={measure} data-testid="chat-approval-body"><Visible text={a.body} /></pre>
        </>
      )}
      {hasEscapes(a) && <p class="muted small" data-testid="chat-approval-escaped">{t("chat.approvalEscaped")}</p>}
      {unseen > 0 && <p class="small chat-approval-scroll" data-testid="chat-approval-scroll">{t("chat.approvalScroll")}</p>}
      <p class="muted small">{t("chat.approvalHelp")}</p>
      <div class="button-row">
        <Button variant="primary" onClick={() => props.answer(true)} disabled={unseen > 0} data-testid="chat-approval-allow">{t("chat.allow")}</Button>
        <Button onClick={() => props.answer(false)} data-testid="chat-approval-deny">{t("chat.deny")}</Button>
      </div>
    </div>
  );
}

export function Chat() {
  const { store } = useServices();
  const config = useConfig();
  const conversation = useConversation();
  const [flash, showFlash] = useFlash();
  // What is being written stays with the conversation when another page is opened.
  const [draft, setDraftState] = useState(conversation.draft);
  const [pending, setPendingState] = useState<Attachment[]>(conversation.pending);
  const setDraft = (next: string | ((d: string) => string)) =>
    setDraftState((d) => (conversation.draft = typeof next === "function" ? next(d) : next));
  const setPending = (next: Attachment[] | ((p: Attachment[]) => Attachment[])) =>
    setPendingState((p) => (conversation.pending = typeof next === "function" ? next(p) : next));
  const [composerError, setComposerError] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  const [shooting, setShooting] = useState(false);
  const log = useRef<HTMLOListElement>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const files = useRef<HTMLInputElement>(null);
  const inputId = useId();
  const keysId = useId();

  // The configuration says whether the chat is open; the core has the last
  // word, and each visit to the page asks it again.
  const configOpen = chatAvailability(config) === "available";
  const availability = configOpen && conversation.gateClosed ? "notApproved" : chatAvailability(config);
  const open = availability === "available";
  const choice = chatChoice(config);
  const view = conversation.view;
  const busy = conversation.busy;

  useEffect(() => {
    if (configOpen) void conversation.load();
  }, [configOpen, conversation]);

  // The newest message stays in sight while it grows, unless the user has
  // scrolled up to read something older. Whatever grows the log (a streamed
  // piece, a tool, a picture that loads) brings it down; only the user's own
  // scroll upwards stops that: a scroll event that comes after the log grew
  // again is not one.
  const atBottom = useRef(true);
  const placedAt = useRef(0);
  const follow = () => {
    const el = log.current;
    if (!el || !atBottom.current) return;
    el.scrollTop = el.scrollHeight;
    placedAt.current = el.scrollTop;
  };
  useEffect(follow);
  useEffect(() => {
    const el = log.current;
    if (!el) return;
    const grown = new MutationObserver(follow);
    grown.observe(el, { childList: true, subtree: true, characterData: true });
    const resized = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(follow);
    resized?.observe(el);
    // A picture that loads grows the log without a change to its nodes.
    const loaded = () => follow();
    el.addEventListener("load", loaded, true);
    return () => {
      grown.disconnect();
      resized?.disconnect();
      el.removeEventListener("load", loaded, true);
    };
  }, []);

  const send = async () => {
    if (!canSend(draft, pending, busy) || !choice.provider) return;
    const text = draft;
    const attachments = pending;
    setDraft("");
    setPending([]);
    setComposerError(null);
    atBottom.current = true;
    const outcome = await conversation.send(text, attachments, choice);
    if (outcome.restore) {
      // Into the conversation first: the page may have been left meanwhile.
      if (conversation.draft === "") conversation.draft = text;
      if (conversation.pending.length === 0) conversation.pending = attachments;
      setDraftState(conversation.draft);
      setPendingState(conversation.pending);
    }
    if (outcome.restore && outcome.error !== null) setComposerError(t("chat.sendFailed", outcome.error));
  };

  const answer = async (allow: boolean) => {
    const failure = await conversation.answer(allow);
    if (failure) showFlash("error", t("chat.approvalFailed", failure));
    // Back to the composer, unless the next question took the focus meanwhile.
    const now = document.activeElement;
    if (!now || now === document.body) input.current?.focus();
  };

  const stop = async () => {
    const failure = await conversation.stop();
    if (failure) showFlash("error", t("chat.stopFailed", failure));
  };

  const onKeyDown = (e: JSX.TargetedKeyboardEvent<HTMLTextAreaElement>) => {
    // An input method composing a word uses Enter to confirm it.
    if (e.key !== "Enter" || e.shiftKey || e.isComposing || e.keyCode === 229) return;
    e.preventDefault();
    void send();
  };

  const addFiles = async (list: FileList | null) => {
    const added: Attachment[] = [];
    const problems: string[] = [];
    for (const file of Array.from(list ?? [])) {
      if (!file.type.startsWith("image/")) {
        problems.push(t("chat.notPicture", file.name));
        continue;
      }
      if (file.size > MAX_ATTACHMENT_BYTES) {
        problems.push(t("chat.tooLarge", file.name, formatBytes(MAX_ATTACHMENT_BYTES)));
        continue;
      }
      try {
        const attachment = attachmentFromDataUrl(await readFile(file));
        if (attachment) added.push(attachment);
        else problems.push(t("chat.readFailed", file.name));
      } catch {
        problems.push(t("chat.readFailed", file.name));
      }
    }
    if (added.length) setPending((p) => [...p, ...added]);
    setComposerError(problems.length ? problems.join(" ") : null);
    if (files.current) files.current.value = "";
  };

  const screenshot = async () => {
    setShooting(true);
    try {
      const shot = await conversation.screenshot();
      if (shot && typeof shot.data_base64 === "string" && shot.data_base64 !== "") setPending((p) => [...p, { media_type: shot.media_type || "image/jpeg", data_base64: shot.data_base64 }]);
      setComposerError(null);
    } catch (error) {
      setComposerError(t("chat.screenshotFailed", errorText(error)));
    } finally {
      setShooting(false);
      input.current?.focus();
    }
  };

  const clear = async () => {
    setConfirmClear(false);
    const failure = await conversation.clear();
    showFlash(failure ? "error" : "ok", failure ? t("chat.clearFailed", failure) : t("chat.cleared"));
  };

  const total = conversationCost(view.messages);
  const last = view.messages[view.messages.length - 1];

  return (
    <Page title={t("nav.chat")} intro={t("chat.intro")}>
      <Flash flash={flash} testId="chat-flash" />
      {availability !== "available" && (
        <Notice tone="info" testId="chat-gate">
          {t(availability === "signedOut" ? "chat.signedOut" : "chat.notApproved")}{" "}
          <a href="#/account" data-testid="chat-open-account">{t("chat.openAccount")}</a>
        </Notice>
      )}
      {conversation.setAside && (
        <Notice tone="warn" testId="chat-set-aside">{t("chat.setAside", conversation.setAside.problem, conversation.setAside.path)}</Notice>
      )}
      {conversation.loadError && <Notice tone="error" testId="chat-load-error">{t("chat.loadFailed", conversation.loadError)}</Notice>}

      <Card
        title={t("chat.conversation")}
        testId="chat-conversation"
        actions={
          <Button variant="danger" disabled={!open || busy || view.messages.length === 0} onClick={() => setConfirmClear(true)} data-testid="chat-clear">
            {t("chat.clear")}
          </Button>
        }
      >
        {/* Its line is kept while empty: the first reply moves nothing. */}
        <div class="chat-total-line">
        {total.replies > 0 && (
          <p class="muted small" data-testid="chat-total">
            {[
              t("chat.total", number(total.input), number(total.output)),
              total.replies > total.unpriced ? t("chat.totalCost", formatCost(total.cost)) : null,
              total.credits > 0 ? t("chat.credits", formatCost(total.credits)) : null,
              total.unpriced > 0 ? t("chat.unpriced", total.unpriced) : null,
            ].filter(Boolean).join(" · ")}
          </p>
        )}
        </div>
        {/* The log, an open question and the pictures waiting to go share one
            fixed height: they take their room from the log, and the composer's
            Send and Stop stay put. */}
        <div class="chat-stage">
        <ol
          class="chat-log"
          role="log"
          aria-label={t("chat.conversation")}
          aria-busy={view.running ? true : undefined}
          tabIndex={0}
          ref={log}
          data-testid="chat-log"
          onScroll={(e) => {
            const el = e.currentTarget;
            const nearEnd = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
            // Up from where the page put it: the user is reading back.
            atBottom.current = nearEnd || el.scrollTop >= placedAt.current - 1;
            if (nearEnd) placedAt.current = el.scrollTop;
          }}
        >
          {view.messages.length === 0 ? (
            <li class="muted chat-empty" data-testid="chat-empty">{conversation.loading ? t("common.loading") : t("chat.empty")}</li>
          ) : (
            view.messages.map((m) => <Message key={m.id} message={m} waiting={view.approval?.toolCallId ?? null} />)
          )}
          {/* Inside the log, so that nothing below it moves as it comes and goes. */}
          {view.running && (last?.role === "user" || (last?.role === "assistant" && last.text === "" && last.tools.length === 0)) && (
            <li class="muted small chat-answering" aria-hidden="true">{t("chat.answering")}</li>
          )}
        </ol>
        {view.approval && <ApprovalCard key={view.approval.id} approval={view.approval} answer={(allow) => void answer(allow)} />}
        {pending.length > 0 && (
          <ul class="chat-pending" data-testid="chat-pending">
            {pending.map((a, i) => (
              <li key={i}>
                <img class="chat-image small" src={`data:${a.media_type};base64,${a.data_base64}`} alt={t("chat.picture", i + 1)} />
                <Button variant="ghost" class="small" aria-label={t("chat.removePicture", i + 1)} data-testid="chat-remove-picture" onClick={() => setPending((p) => p.filter((_, j) => j !== i))}>
                  ×
                </Button>
              </li>
            ))}
          </ul>
        )}
        </div>
        <p class="visually-hidden" aria-live="polite" data-testid="chat-status">
          {view.running ? t("chat.answering") : last?.role === "assistant" && last.status === "done" ? t("chat.answered") : ""}
        </p>

        <div class="chat-composer">
          {open && !choice.provider && <Notice tone="info" testId="chat-needs-provider">{t("chat.needsProvider")}</Notice>}
          <label for={inputId} class="visually-hidden">{t("chat.message")}</label>
          <textarea
            id={inputId}
            ref={input}
            rows={3}
            value={draft}
            placeholder={t("chat.placeholder")}
            disabled={!open}
            aria-describedby={keysId}
            data-testid="chat-input"
            onInput={(e) => setDraft(e.currentTarget.value)}
            onKeyDown={onKeyDown}
          />
          <div class="chat-actions">
            <input ref={files} type="file" accept="image/*" multiple hidden aria-label={t("chat.attach")} data-testid="chat-file" onChange={(e) => void addFiles(e.currentTarget.files)} />
            <Button disabled={!open} onClick={() => files.current?.click()} data-testid="chat-attach">{t("chat.attach")}</Button>
            <Button disabled={!open || shooting} busy={shooting} onClick={() => void screenshot()} data-testid="chat-screenshot">{t("chat.screenshot")}</Button>
            <span id={keysId} class="muted small grow">{t("chat.keys")}</span>
            {busy ? (
              <Button variant="danger" onClick={() => void stop()} data-testid="chat-stop">{t("chat.stop")}</Button>
            ) : (
              <Button variant="primary" disabled={!open || !choice.provider || !canSend(draft, pending, busy)} onClick={() => void send()} data-testid="chat-send">
                {t("chat.send")}
              </Button>
            )}
          </div>
          {/* Under the buttons: a failed send or screenshot moves nothing under the pointer. */}
          {composerError && <p class="field-error" role="alert" data-testid="chat-composer-error">{composerError}</p>}
        </div>
      </Card>

      <ModelCard config={config} disabled={busy} save={async (change) => {
        const saved = await store.update(change, SaveSource.chat);
        reportSave(showFlash, saved);
        return saved.ok ? null : saved.error ?? "";
      }} />

      <ConfirmDialog
        open={confirmClear}
        title={t("chat.clearTitle")}
        text={t("chat.clearText")}
        confirmLabel={t("chat.clear")}
        onCancel={() => setConfirmClear(false)}
        onConfirm={() => void clear()}
      />
    </Page>
  );
}

function ModelCard(props: { config: AppConfig | null; disabled: boolean; save: (change: (c: AppConfig) => AppConfig) => Promise<string | null> }) {
  const { client } = useServices();
  const ids = useProviderIds(Cmd.getAvailableAiProviders, fallbackAiProviderIds).filter((id) => id !== "quenlark");
  const choice = chatChoice(props.config);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [testing, setTesting] = useState(false);

  const options = [{ value: "", label: t("chat.chooseProvider") }, ...ids.map((id) => ({ value: id, label: aiSpec(id)?.name ?? id }))];
  if (choice.provider && !options.some((o) => o.value === choice.provider)) options.push({ value: choice.provider, label: choice.provider });
  const codex = isLocalCodex(choice.provider);

  const set = (key: string, value: Json) => props.save((c) => setIn(c, [...CHAT, key], value));

  // The test sends one request through the settings the chat would use: the
  // command tries the assistant's model of the configuration it is given. The
  // local Codex runtime has its own test, a short turn.
  const test = async () => {
    setTesting(true);
    setResult(null);
    try {
      if (codex) {
        await client.invoke(Cmd.testLocalCodexModel, codexTestArguments(choice, props.config));
        setResult({ ok: true, text: t("codex.testOk") });
      } else {
        const base = props.config ?? {};
        let probe = setIn(base, ["ai", "input_assistant", "provider"], choice.provider);
        probe = setIn(probe, ["ai", "input_assistant", "model"], choice.model.trim() || null);
        setResult({ ok: true, text: String(await client.invoke<string>(Cmd.testAiChat, { config: probe, context: "", question: t("chat.testQuestion") })) });
      }
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    } finally {
      setTesting(false);
    }
  };

  return (
    <Card title={t("chat.model")} description={t("chat.modelHelp")} testId="chat-model">
      <Dropdown label={t("chat.provider")} value={choice.provider} options={options} disabled={props.disabled} testId="chat-provider" onChange={(v) => void set("provider", v || null)} />
      <TextField label={t("chat.modelName")} help={t("chat.modelNameHelp")} value={choice.model} testId="chat-model-name" onCommit={(v) => set("model", v.trim() || null)} />
      {codex && (
        <Dropdown
          label={t("chat.effort")}
          value={choice.reasoningEffort}
          options={EFFORTS.map((e) => ({ value: e.value, label: t(e.label) }))}
          testId="chat-effort"
          onChange={(v) => void set("reasoning_effort", v || null)}
        />
      )}
      <div class="button-row">
        <Button onClick={() => void test()} busy={testing} disabled={testing || !choice.provider} data-testid="chat-test">{t("chat.test")}</Button>
      </div>
      <div aria-live="polite">
        {result && (
          <Notice tone={result.ok ? "ok" : "error"} testId="chat-test-result">
            {result.ok ? <span class="pre">{result.text}</span> : result.text}
          </Notice>
        )}
      </div>
    </Card>
  );
}
