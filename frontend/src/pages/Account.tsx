// The account: sign in (the edition's own way: the browser in the
// international edition, a WeChat QR code drawn here in the Chinese one),
// the profile, membership and usage, the feature applications, sign out.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev } from "../bridge/names";
import { currentLocale, t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import {
  AUTH_EXPIRED,
  NOT_LOGGED_IN,
  POLL_INTERVAL_MS,
  SIGN_IN_WAITING,
  type ApplicationAccess,
  type AuthSessionView,
  type Membership,
  type PollRecord,
  type SignInAttempt,
  type UsageInfo,
  type UserProfile,
  callbackState,
  canApply,
  isSignInCallback,
  nextPollStep,
  usagePercent,
} from "../logic/account";
import { Button, Card, Flash, Notice, Page, Progress, Row, useFlash } from "../ui/components";
import { QrCode } from "../ui/QrCode";
import { useEvent, useServices } from "../ui/context";

// A sign-in failure in the user's words: the core's own text, or for its
// two codes what they mean.
function signInProblem(text: string): string {
  if (text === AUTH_EXPIRED || text === NOT_LOGGED_IN) return t("account.failed", t("account.sessionRefused"));
  // A failed attempt carries the sign-in service's own code (OAuth's
  // "access_denied", "server_error" ...): said in words, never shown as is.
  if (text === "access_denied") return t("account.failed", t("account.declined"));
  if (/^[a-z][a-z0-9_]*$/.test(text) || text.trim() === "") return t("account.failed", t("account.serviceRefused"));
  return t("account.failed", text);
}

type Loaded<T> = { value: T } | { error: string } | null;

function loaded<T>(promise: Promise<T>, set: (value: Loaded<T>) => void): void {
  promise.then(
    (value) => set({ value }),
    (error) => set({ error: errorText(error) }),
  );
}

const STATUS_LABELS: Record<string, MessageKey> = {
  "": "account.statusNone",
  none: "account.statusNone",
  pending: "account.statusPending",
  approved: "account.statusApproved",
  rejected: "account.statusRejected",
};

export function Account() {
  const { client, store } = useServices();
  const [flash, showFlash] = useFlash();
  const [signedIn, setSignedIn] = useState<boolean | null>(null);
  const [profile, setProfile] = useState<UserProfile | null>(null);
  const [membership, setMembership] = useState<Loaded<Membership>>(null);
  const [usage, setUsage] = useState<Loaded<UsageInfo>>(null);
  const [notRemembered, setNotRemembered] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  // The last run's sign-in still waits for the desktop's secret store.
  const [recovering, setRecovering] = useState(false);
  const recoveryTimer = useRef<number | undefined>(undefined);
  const [attempt, setAttempt] = useState<SignInAttempt | null>(null);
  const [authorizeUrl, setAuthorizeUrl] = useState<string | null>(null);
  // The browser did not open the sign-in page: the link to open by hand.
  const [notOpened, setNotOpened] = useState<string | null>(null);
  const ownFlow: SignInAttempt["flow"] = currentLocale() === "zh" ? "wechat" : "browser";
  const attemptRef = useRef<SignInAttempt | null>(null);
  const timer = useRef<number | undefined>(undefined);

  const stopAttempt = () => {
    window.clearTimeout(timer.current);
    attemptRef.current = null;
    setAttempt(null);
    setAuthorizeUrl(null);
    setNotOpened(null);
  };
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const loadAccountDetails = () => {
    loaded(client.invoke<Membership>(Cmd.fetchMembership), setMembership);
    loaded(client.invoke<UsageInfo>(Cmd.fetchUsage), setUsage);
  };

  const showSignedOut = (error?: string) => {
    setSignedIn(false);
    setProfile(null);
    if (error === AUTH_EXPIRED) setProblem(t("account.sessionExpired"));
  };

  useEffect(() => {
    const loadProfile = () =>
      client.invoke<UserProfile>(Cmd.fetchUserProfile).then(
        (user) => {
          setRecovering(false);
          setProfile(user);
          setSignedIn(true);
          loadAccountDetails();
        },
        (error) => {
          const text = errorText(error);
          if (text === SIGN_IN_WAITING) {
            // Asked again until the store answers or the program stops waiting.
            setRecovering(true);
            recoveryTimer.current = window.setTimeout(loadProfile, POLL_INTERVAL_MS);
            return;
          }
          setRecovering(false);
          if (text === NOT_LOGGED_IN || text === AUTH_EXPIRED) return showSignedOut(text);
          setSignedIn(false);
          setProblem(t("account.loadFailed", text));
        },
      );
    loadProfile();
    return () => window.clearTimeout(recoveryTimer.current);
  }, [client]);

  const finish = (session: AuthSessionView) => {
    stopAttempt();
    setProblem(null);
    setProfile(session.user);
    setMembership({ value: session.membership });
    setNotRemembered(session.sessionPersisted === false);
    setSignedIn(true);
    loaded(client.invoke<UsageInfo>(Cmd.fetchUsage), setUsage);
    // Other pages see the stored sign-in.
    void store.load();
  };

  const fail = (text: string) => {
    stopAttempt();
    setProblem(text);
  };

  const exchange = async (flow: SignInAttempt["flow"], code: string) => {
    try {
      const command = flow === "browser" ? Cmd.loginWithSupabaseAuthCode : Cmd.loginWithWechatCode;
      finish(await client.invoke<AuthSessionView>(command, { code }));
    } catch (error) {
      fail(signInProblem(errorText(error)));
    }
  };

  const poll = async (current: SignInAttempt) => {
    if (attemptRef.current !== current) return;
    let record: PollRecord | null = null;
    try {
      record = await client.invoke<PollRecord>(current.flow === "browser" ? Cmd.googlePollLogin : Cmd.wechatPollLogin, { state: current.state });
    } catch {
      record = null;
    }
    if (attemptRef.current !== current) return;
    const step = nextPollStep(record, current, Date.now());
    if (step.kind === "exchange") return exchange(current.flow, step.code);
    if (step.kind === "expired") return fail(t("account.expired"));
    if (step.kind === "failed") return fail(signInProblem(step.error ?? ""));
    timer.current = window.setTimeout(() => void poll(current), POLL_INTERVAL_MS);
  };

  const openSignInPage = (url: string) =>
    client.invoke(Cmd.openUrl, { url }).then(
      () => setNotOpened(null),
      () => setNotOpened(url),
    );

  const start = async (flow: SignInAttempt["flow"]) => {
    stopAttempt();
    setProblem(null);
    try {
      const answer = await client.invoke<{ url: string; state: string }>(flow === "browser" ? Cmd.googleGetAuthorizeUrl : Cmd.wechatGetAuthorizeUrl);
      const next: SignInAttempt = { flow, state: answer.state, startedAt: Date.now() };
      attemptRef.current = next;
      setAttempt(next);
      setAuthorizeUrl(answer.url);
      // The WeChat code is drawn here; the browser sign-in has its own page.
      if (flow === "browser") void openSignInPage(answer.url);
      void poll(next);
    } catch (error) {
      fail(signInProblem(errorText(error)));
    }
  };

  // The browser hands the callback link to the program, which forwards it here.
  useEvent<string[]>(Ev.deepLinkNewUrl, (urls) => {
    const expected = callbackState(attemptRef.current, Date.now());
    const url = (Array.isArray(urls) ? urls : []).find(isSignInCallback);
    if (!expected || !url) return;
    window.clearTimeout(timer.current);
    attemptRef.current = null;
    client.invoke<AuthSessionView>(Cmd.loginWithSupabaseCallback, { callbackUrl: url, expectedState: expected }).then(finish, (error) =>
      fail(signInProblem(errorText(error))),
    );
  });

  const signOut = async () => {
    stopAttempt();
    await client.invoke(Cmd.logout).catch(() => undefined);
    setNotRemembered(false);
    setMembership(null);
    setUsage(null);
    showSignedOut();
    showFlash("ok", t("account.signedOut"));
    void store.load();
  };

  return (
    <Page title={t("nav.account")} intro={t("account.intro")}>
      <Flash flash={flash} testId="account-flash" />
      {signedIn === null && !recovering && <p class="muted">{t("common.loading")}</p>}
      {recovering && (
        <Notice tone="info" testId="account-recovering">
          {t("account.signInRecovering")}
        </Notice>
      )}
      {signedIn === false && (
        <Card title={t("account.signInTitle")} description={t(ownFlow === "wechat" ? "account.signInHelpWechat" : "account.signInHelp")} testId="account-sign-in">
          {/* The button stays where it was clicked; what the attempt needs
              and what went wrong appear below it. */}
          <div class="card-actions">
            <Button variant="primary" busy={attempt !== null} disabled={attempt !== null} onClick={() => void start(ownFlow)} data-testid={`account-sign-in-${ownFlow}`}>
              {t(ownFlow === "wechat" ? "account.signInWechat" : "account.signInBrowser")}
            </Button>
          </div>
          {attempt && (
            <div class="sign-in-waiting" role="status" data-testid="account-waiting">
              {attempt.flow === "wechat" && authorizeUrl && <QrCode text={authorizeUrl} label={t("account.wechatCode")} testId="account-wechat-qr" />}
              <p>{t(attempt.flow === "browser" ? "account.waitingBrowser" : "account.waitingWechat")}</p>
              {notOpened && (
                <Notice tone="warn" testId="account-not-opened">
                  {t("account.notOpened")} <code class="selectable">{notOpened}</code>
                </Notice>
              )}
              <div class="button-row">
                {attempt.flow === "browser" && authorizeUrl && (
                  <Button variant="ghost" onClick={() => void openSignInPage(authorizeUrl)}>
                    {t("account.reopen")}
                  </Button>
                )}
                <Button variant="ghost" onClick={stopAttempt} data-testid="account-cancel">
                  {t("action.cancel")}
                </Button>
              </div>
            </div>
          )}
          {problem && (
            <Notice tone="error" testId="account-problem" onDismiss={() => setProblem(null)}>
              {problem}
            </Notice>
          )}
        </Card>
      )}
      {signedIn !== false && problem && (
        <Notice tone="error" testId="account-problem" onDismiss={() => setProblem(null)}>
          {problem}
        </Notice>
      )}
      {signedIn === true && profile && (
        <>
          {notRemembered && (
            <Notice tone="warn" testId="account-not-remembered">
              {t("account.notRemembered")}
            </Notice>
          )}
          <Card
            title={t("account.profile")}
            testId="account-profile"
            actions={
              <Button variant="danger" onClick={() => void signOut()} data-testid="account-sign-out">
                {t("account.signOut")}
              </Button>
            }
          >
            <div class="row">
              <div class="row-text">
                {profile.avatarUrl && <img src={profile.avatarUrl} alt="" width={40} height={40} class="avatar" />}
                <span class="label" data-testid="account-name">{profile.displayName || profile.id}</span>
              </div>
            </div>
            <Row label={t("account.userId")}>
              <code>{profile.id}</code>
            </Row>
          </Card>
          <MembershipCard membership={membership} />
          <UsageCard usage={usage} />
          <Applications />
        </>
      )}
    </Page>
  );
}

function MembershipCard(props: { membership: Loaded<Membership> }) {
  const m = props.membership;
  return (
    <Card title={t("account.membership")} testId="account-membership">
      {m === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : "error" in m ? (
        <Notice tone="error">{t("account.loadFailed", m.error)}</Notice>
      ) : (
        <>
          <Row label={t("account.tier")}>
            <span data-testid="account-tier">{m.value.tierDisplayName || m.value.tier || "—"}</span>
          </Row>
          {m.value.expiresAt && (
            <Row label={t("account.expiresAt")} help={typeof m.value.daysRemaining === "number" ? t("account.daysRemaining", m.value.daysRemaining) : undefined}>
              <span>{m.value.expiresAt}</span>
            </Row>
          )}
        </>
      )}
    </Card>
  );
}

function UsageLine(props: { label: string; used?: number | null; quota?: number | null; unlimited?: boolean | null; text: MessageKey; testId: string }) {
  const percent = usagePercent(props.used, props.quota, props.unlimited);
  return (
    <Row label={props.label} help={props.unlimited ? t("account.unlimited") : t(props.text, props.used ?? 0, props.quota ?? 0)}>
      {percent !== null && (
        <div class="usage-meter">
          <Progress value={percent} label={props.label} testId={props.testId} />
        </div>
      )}
    </Row>
  );
}

function UsageCard(props: { usage: Loaded<UsageInfo> }) {
  const u = props.usage;
  return (
    <Card title={t("account.usage")} testId="account-usage" description={u && "value" in u && u.value.resetDate ? t("account.resetDate", u.value.resetDate) : undefined}>
      {u === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : "error" in u ? (
        <Notice tone="error">{t("account.loadFailed", u.error)}</Notice>
      ) : (
        <>
          {u.value.speech && (
            <UsageLine label={t("account.speechUsage")} used={u.value.speech.usedMinutes} quota={u.value.speech.quotaMinutes} unlimited={u.value.speech.isUnlimited} text="account.speechMinutes" testId="account-speech-usage" />
          )}
          {u.value.assistant && (
            <UsageLine label={t("account.assistantUsage")} used={u.value.assistant.usedCredits} quota={u.value.assistant.creditQuota} unlimited={u.value.assistant.isUnlimited} text="account.credits" testId="account-assistant-usage" />
          )}
        </>
      )}
    </Card>
  );
}

const FEATURES = [
  { id: "total-recall", label: "account.totalRecall", read: Cmd.getTotalRecallApplicationAccess, submit: Cmd.submitTotalRecallApplication },
  { id: "chat", label: "account.chat", read: Cmd.getChatApplicationAccess, submit: Cmd.submitChatApplication },
] as const;

function Applications() {
  return (
    <Card title={t("account.applications")} description={t("account.applicationsHelp")} testId="account-applications">
      {FEATURES.map((feature) => (
        <FeatureApplication key={feature.id} feature={feature} />
      ))}
    </Card>
  );
}

function FeatureApplication(props: { feature: (typeof FEATURES)[number] }) {
  const { client, store } = useServices();
  const { feature } = props;
  const [access, setAccess] = useState<Loaded<ApplicationAccess>>(null);
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The core keeps the service's answer in the configuration, which opens
  // the feature's page: read the settings again once it answered.
  const read = (promise: Promise<ApplicationAccess>) =>
    promise.then((value) => {
      void store.load();
      return value;
    });
  useEffect(() => loaded(read(client.invoke<ApplicationAccess>(feature.read)), setAccess), [client, feature]);

  const apply = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      setAccess({ value: await read(client.invoke<ApplicationAccess>(feature.submit, { contentMarkdown: text })) });
      setText("");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const current = access && "value" in access ? access.value : null;
  const status = current ? t(STATUS_LABELS[current.status] ?? "account.statusNone") : "";
  const inputId = `apply-${feature.id}`;
  return (
    <div class="application" data-testid={`application-${feature.id}`}>
      <Row label={t(feature.label)} help={current ? t("account.status", current.status in STATUS_LABELS ? status : current.status) : undefined} error={access && "error" in access ? t("account.loadFailed", access.error) : error}>
        {access === null && <span class="muted">{t("common.loading")}</span>}
      </Row>
      {canApply(current) && (
        <form class="application-form" onSubmit={apply}>
          <label for={inputId}>{t("account.applicationText")}</label>
          <textarea id={inputId} rows={3} value={text} onInput={(e) => setText(e.currentTarget.value)} data-testid={`application-${feature.id}-text`} />
          <Button type="submit" variant="primary" busy={busy} disabled={busy} data-testid={`application-${feature.id}-apply`}>
            {t("account.apply")}
          </Button>
        </form>
      )}
    </div>
  );
}
