// The voice assistant's settings: the local Codex agent it can run on, with
// the runtime check, the agent's own account (device-code sign-in, sign-out,
// rate limits) and a model test.
import { useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev } from "../bridge/names";
import { t } from "../i18n/i18n";
import { Button, Card, Notice, Page, Select, TextField } from "../ui/components";
import { useEvent, useServices } from "../ui/context";

interface RuntimeStatus {
  available: boolean;
  command: string | null;
  version: string | null;
  failure_kind: string | null;
  message: string;
}

interface AccountStatus {
  signed_in: boolean;
  message: string;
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
  return (
    <Page title={t("nav.assistant")} intro={t("assistant.intro")}>
      <LocalCodex />
    </Page>
  );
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
      (a) => setAccount({ ok: true, text: a.message }),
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
            ? { ok: true, text: r.account?.message ?? t("codex.signedIn") }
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
      (r) => setLimits(JSON.stringify(r.rate_limits, null, 2)),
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
              {status.message}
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
          {limits && <pre data-testid="codex-limits">{limits}</pre>}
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
