// The voice assistant: which model answers (provider, model and key, with a
// test), how a request is started, whether it sees the screen and the user's
// skills, and the local Codex agent it can run on (the runtime check, the
// agent's own account with device-code sign-in, and a model test).
import { useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev, SaveSource } from "../bridge/names";
import { type AppConfig, bool, setIn, str } from "../config/store";
import { currentLocale, t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import { AGENT_LOG_WINDOW, AGENT_TRACE_VIEWER, holdsLabFeature } from "../logic/account";
import { type SkillEntry } from "../logic/memory";
import { assistantHint, isUnified } from "../logic/hotkeys";
import { aiSpec, fallbackAiProviderIds } from "../logic/providers";
import { Button, Card, Flash, Notice, Page, Select, Switch, TextField, useFlash, reportSave } from "../ui/components";
import { Dropdown } from "../ui/Dropdown";
import { useConfig, useEvent, useLoadedList, useProviderIds, useServices } from "../ui/context";

const BASE = ["ai", "input_assistant"];

interface RuntimeStatus {
  available: boolean;
  command: string | null;
  version: string | null;
  failure_kind: string | null;
  message: string;
}

interface AccountStatus {
  signed_in: boolean;
  requires_openai_auth?: boolean;
  account_type?: string | null;
  email?: string | null;
  plan_type?: string | null;
  message: string;
}

// The runtime's failures the page words itself; another one shows the core's text.
const FAILURE_TEXTS: Record<string, MessageKey> = {
  not_found: "codex.failure.not_found",
  invalid_explicit_path: "codex.failure.invalid_explicit_path",
  stale_launcher: "codex.failure.stale_launcher",
  missing_dependency: "codex.failure.missing_dependency",
  unsupported_version: "codex.failure.unsupported_version",
  permission_denied: "codex.failure.permission_denied",
  launch_failed: "codex.failure.launch_failed",
  launch_timeout: "codex.failure.launch_timeout",
  handshake_failed: "codex.failure.handshake_failed",
};

function statusText(s: RuntimeStatus): string {
  if (s.available) return t("codex.ready");
  const key = s.failure_kind ? FAILURE_TEXTS[s.failure_kind] : undefined;
  return key ? t(key) : s.message;
}

function accountText(a: AccountStatus): string {
  if (a.signed_in) {
    if (a.email) return t("codex.signedInAs", a.email, a.plan_type || t("codex.unknownPlan"));
    return t("codex.signedIn");
  }
  return a.requires_openai_auth ? t("codex.needsSignIn") : t("codex.notSignedIn");
}

interface LoginStarted {
  verification_url: string | null;
  user_code: string | null;
}

interface LoginResult {
  success: boolean;
  error: string | null;
  account: AccountStatus | null;
}

type Outcome = { ok: boolean; text: string } | null;

export function Assistant() {
  const { store } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const ids = useProviderIds(Cmd.getAvailableAiProviders, fallbackAiProviderIds);

  const save = async (change: (c: AppConfig) => AppConfig): Promise<string | null> => {
    const saved = await store.update(change, SaveSource.assistant);
    reportSave(showFlash, saved);
    return saved.ok ? null : saved.error ?? "";
  };

  const raw = str(config, [...BASE, "provider"]);
  const provider = raw === "none" ? "" : raw;
  const options = [
    { value: "", label: t("assistant.chooseProvider") },
    ...ids.map((id) => ({ value: id, label: aiSpec(id)?.name ?? id })),
  ];
  if (provider && !options.some((o) => o.value === provider)) options.push({ value: provider, label: provider });
  const spec = aiSpec(provider);
  const keyPath = ["ai", "providers", provider, "api_key"];
  const missingKey = !!spec && !spec.keyless && !spec.member && str(config, keyPath).trim() === "";

  return (
    <Page title={t("nav.assistant")} intro={t("assistant.intro")}>
      <Flash flash={flash} testId="assistant-flash" />
      <Card title={t("assistant.model")} description={t("assistant.modelHelp")} testId="assistant-model">
        <Dropdown
          label={t("assistant.provider")}
          value={provider}
          options={options}
          testId="assistant-provider"
          onChange={(value) =>
            save((c) => {
              const next = setIn(c, [...BASE, "provider"], value || null);
              // A provider without a key is used only once it is switched on.
              return aiSpec(value)?.keyless ? setIn(next, ["ai", "providers", value, "enabled"], true) : next;
            })
          }
        />
        {!provider && <Notice tone="info" testId="assistant-needs-provider">{t("assistant.needsProvider")}</Notice>}
        {spec && (
          <div class="subform" data-testid="assistant-provider-settings">
            {!spec.keyless && !spec.member &&
              (missingKey ? <Notice tone="warn" testId="assistant-missing-key">{t("assistant.needsKey", spec.name)}</Notice> : <Notice tone="ok" testId="assistant-key-set">{t("common.keySet", spec.name)}</Notice>)}
            {spec.member && <Notice tone="info">{t("assistant.memberNote")}</Notice>}
            {!spec.keyless && !spec.member && (
              <TextField
                label={t("field.apiKey")}
                value={str(config, keyPath)}
                secret
                testId="assistant-api-key"
                onCommit={(v) => save((c) => setIn(c, keyPath, v.trim() || null))}
              />
            )}
            <TextField
              label={t("field.model")}
              help={t("assistant.modelFieldHelp")}
              value={str(config, [...BASE, "model"])}
              testId="assistant-model-name"
              onCommit={(v) => save((c) => setIn(c, [...BASE, "model"], v.trim() || null))}
            />
          </div>
        )}
        <ModelTest />
      </Card>
      <Card title={t("assistant.trigger")} testId="assistant-trigger">
        <p data-testid="assistant-trigger-help">{triggerText(config)}</p>
        <div class="button-row">
          <a class="button" href="#/hotkeys" data-testid="assistant-open-hotkeys">{t("assistant.openHotkeys")}</a>
        </div>
      </Card>
      <AssistantSteps />
      <Card title={t("assistant.context")} testId="assistant-context">
        <Switch
          label={t("assistant.screenshot")}
          help={t("assistant.screenshotHelp")}
          checked={bool(config, [...BASE, "use_screenshot"], true)}
          testId="assistant-screenshot"
          onChange={(on) => save((c) => setIn(c, [...BASE, "use_screenshot"], on))}
        />
        <AssistantSkills />
      </Card>
      <LocalCodex />
    </Page>
  );
}

// The skills that reach the assistant: the voice-assistant skills that are
// switched on. They are changed on the Memory and skills page.
function AssistantSkills() {
  const { items, error } = useLoadedList<SkillEntry>(Cmd.getSkills, Ev.skillsChanged);
  const skills = items && items.filter((s) => s.scope === "voice_assistant" && s.enabled);
  return (
    <div class="stack" data-testid="assistant-skills">
      <h3 class="small-heading">{t("assistant.skillsInUse")}</h3>
      <p class="muted small">{t("assistant.skillsHelp")}</p>
      {error && <Notice tone="error">{t("assistant.skillsLoadFailed", error)}</Notice>}
      {skills === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : skills.length === 0 ? (
        !error && <p class="muted" data-testid="assistant-no-skills">{t("assistant.noSkillsInUse")}</p>
      ) : (
        <ul class="skill-list" data-testid="assistant-skill-list">
          {skills.map((s) => (
            <li key={s.name} data-testid={`assistant-skill-${s.name}`}>
              <strong>{s.name}</strong>
              {s.description && <span class="muted"> · {s.description}</span>}
              {s.source === "builtin" && <span class="muted small"> ({t("assistant.builtinSkill")})</span>}
            </li>
          ))}
        </ul>
      )}
      <div class="button-row">
        <a class="button" href="#/memory" data-testid="assistant-open-skills">{t("assistant.openSkills")}</a>
      </div>
    </div>
  );
}

function ModelTest() {
  const { client, store } = useServices();
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [running, setRunning] = useState(false);
  const run = async () => {
    setRunning(true);
    setResult(null);
    try {
      const answer = await client.invoke<string>(Cmd.testAiChat, {
        config: store.config ?? {},
        context: t("assistant.testContext"),
        question: t("assistant.testQuestion"),
      });
      setResult({ ok: true, text: String(answer) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="subform">
      <div class="button-row">
        <Button onClick={run} busy={running} disabled={running} data-testid="assistant-test">{t("assistant.test")}</Button>
      </div>
      <div aria-live="polite">
        {result && (
          <Notice tone={result.ok ? "ok" : "error"} testId="assistant-test-result">
            {result.ok ? <span class="pre">{result.text}</span> : result.text}
          </Notice>
        )}
      </div>
    </div>
  );
}

// What starts the assistant with the hotkeys set now, in the mode in force.
function triggerText(config: AppConfig | null): string {
  const hint = assistantHint(config);
  if (!hint) return t(isUnified(config) ? "assistant.triggerNoPress" : "assistant.triggerNoToggle");
  const start = t(hint.how === "hold" ? "assistant.triggerHold" : "assistant.triggerPress", hint.keys);
  if (!bool(config, ["esc_cancel_enabled"], true)) return start;
  // Chinese sentences follow each other without a space.
  return [start, t("assistant.triggerEsc")].join(currentLocale() === "zh" ? "" : " ");
}

function LocalCodex() {
  const { client } = useServices();
  const [authMode, setAuthMode] = useState("system");
  const [status, setStatus] = useState<RuntimeStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [account, setAccount] = useState<Outcome>(null);
  const [limits, setLimits] = useState<string | null>(null);
  const [device, setDevice] = useState<LoginStarted | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [model, setModel] = useState("gpt-5.5:low");
  const [test, setTest] = useState<Outcome>(null);

  useEvent<LoginStarted>(Ev.localCodexLoginStarted, (started) => setDevice(started));

  const run = async <T,>(name: string, body: () => Promise<T>, done: (value: T) => void, failed: (text: string) => void) => {
    setBusy(name);
    try {
      done(await body());
    } catch (error) {
      failed(errorText(error));
    } finally {
      setBusy(null);
    }
  };
  const args = { authMode };

  const check = () =>
    run(
      "check",
      () => client.invoke<RuntimeStatus>(Cmd.startLocalCodexRuntimeProbe, args),
      (s) => {
        setStatus(s);
        setStatusError(null);
      },
      (text) => {
        setStatus(null);
        setStatusError(text);
      },
    );
  const readAccount = (command: string) =>
    run(
      command,
      () => client.invoke<AccountStatus>(command, args),
      (a) => setAccount({ ok: true, text: accountText(a) }),
      (text) => setAccount({ ok: false, text }),
    );
  const signIn = () =>
    run(
      "signIn",
      () => client.invoke<LoginResult>(Cmd.startLocalCodexLogin, args),
      (r) => {
        setDevice(null);
        setAccount(
          r.success
            ? { ok: true, text: r.account ? accountText(r.account) : t("codex.signedIn") }
            : { ok: false, text: t("codex.signInFailed", r.error ?? "") },
        );
      },
      (text) => {
        setDevice(null);
        setAccount({ ok: false, text });
      },
    );
  const cancelSignIn = () => client.invoke(Cmd.cancelLocalCodexLogin).catch(() => undefined);
  const rateLimits = () =>
    run(
      "limits",
      () => client.invoke<{ rate_limits: unknown }>(Cmd.getLocalCodexRateLimits, args),
      (r) => setLimits(r.rate_limits == null ? t("codex.noRateLimits") : JSON.stringify(r.rate_limits, null, 2)),
      (text) => setAccount({ ok: false, text }),
    );
  const testModel = () =>
    run(
      "test",
      () => client.invoke(Cmd.testLocalCodexModel, { model, authMode }),
      () => setTest({ ok: true, text: t("codex.testOk") }),
      (text) => setTest({ ok: false, text }),
    );

  return (
    <>
      <Card title={t("codex.title")} description={t("codex.help")} testId="codex-runtime">
        <Select
          label={t("codex.authMode")}
          value={authMode}
          testId="codex-auth-mode"
          options={[
            { value: "system", label: t("codex.authSystem") },
            { value: "managed", label: t("codex.authManaged") },
          ]}
          onChange={setAuthMode}
        />
        <div class="button-row">
          <Button onClick={check} busy={busy === "check"} disabled={busy !== null} data-testid="codex-check">{t("codex.check")}</Button>
        </div>
        <div aria-live="polite">
          {status && (
            <Notice tone={status.available ? "ok" : "warn"} testId="codex-status">
              {statusText(status)}
              {status.available && status.command && (
                <div data-testid="codex-found">{t("codex.found", status.command, status.version || t("codex.unknownVersion"))}</div>
              )}
            </Notice>
          )}
          {statusError && <Notice tone="error" testId="codex-status">{statusError}</Notice>}
        </div>
      </Card>
      <Card title={t("codex.account")} testId="codex-account">
        <div class="button-row">
          <Button onClick={() => readAccount(Cmd.getLocalCodexAccount)} disabled={busy !== null} busy={busy === Cmd.getLocalCodexAccount} data-testid="codex-read-account">{t("codex.readAccount")}</Button>
          {busy === "signIn" ? (
            <Button variant="ghost" onClick={cancelSignIn} data-testid="codex-cancel-sign-in">{t("codex.cancelSignIn")}</Button>
          ) : (
            <Button onClick={signIn} disabled={busy !== null} data-testid="codex-sign-in">{t("codex.signIn")}</Button>
          )}
          <Button variant="ghost" onClick={() => readAccount(Cmd.logoutLocalCodex)} disabled={busy !== null} data-testid="codex-sign-out">{t("codex.signOut")}</Button>
          <Button variant="ghost" onClick={rateLimits} disabled={busy !== null} data-testid="codex-rate-limits">{t("codex.rateLimits")}</Button>
        </div>
        <div aria-live="polite">
          {device && busy === "signIn" && (
            <Notice tone="info" testId="codex-device-code">
              {t("codex.deviceCode", device.verification_url ?? "")} <strong class="pre" data-testid="codex-user-code">{device.user_code}</strong>
            </Notice>
          )}
          {account && <Notice tone={account.ok ? "ok" : "error"} testId="codex-account-status">{account.text}</Notice>}
          {limits && (
            <div data-testid="codex-limits">
              <p class="muted small">{t("codex.rateLimitsTitle")}</p>
              <pre>{limits}</pre>
            </div>
          )}
        </div>
      </Card>
      <Card title={t("codex.modelTest")} testId="codex-model-test">
        <TextField label={t("codex.model")} help={t("codex.modelHelp")} value={model} testId="codex-model" onCommit={(v) => setModel(v.trim() || "gpt-5.5:low")} />
        <div class="button-row">
          <Button onClick={testModel} busy={busy === "test"} disabled={busy !== null} data-testid="codex-run-test">{t("codex.runTest")}</Button>
        </div>
        <div aria-live="polite">{test && <Notice tone={test.ok ? "ok" : "error"} testId="codex-test-result">{test.text}</Notice>}</div>
      </Card>
    </>
  );
}

// Where the assistant's steps are shown, and what opens them: both are lab
// features of a signed-in account (the live log window also needs debug
// mode), which the user would otherwise only find out by their absence.
function AssistantSteps() {
  const config = useConfig();
  const { edition } = useServices();
  const internal = (edition as { capabilities?: { agent_trace_viewer?: boolean } }).capabilities?.agent_trace_viewer === true;
  const steps = internal || holdsLabFeature(config, AGENT_TRACE_VIEWER);
  const log = holdsLabFeature(config, AGENT_LOG_WINDOW) && bool(config, ["debug_mode"]);
  return (
    <Card title={t("assistant.steps")} testId="assistant-steps">
      <p data-testid="assistant-steps-history">{t(steps ? "assistant.stepsKept" : "assistant.stepsNeedLab")}</p>
      <p data-testid="assistant-steps-log">{t(log ? "assistant.logOpens" : "assistant.logNeedsLab")}</p>
      <div class="button-row">
        <a class="button" href={steps ? "#/history" : "#/account"} data-testid="assistant-steps-link">
          {t(steps ? "assistant.openHistory" : "assistant.openAccount")}
        </a>
      </div>
    </Card>
  );
}
