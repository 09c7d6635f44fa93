// The account page's rules: how a browser or WeChat sign-in attempt is
// polled and when it ends, which deep links are sign-in callbacks, and how
// usage figures read.

export const POLL_INTERVAL_MS = 1000;
// An attempt the service has not completed by then is over.
export const SIGN_IN_LIMIT_MS = 300_000;
// A callback that arrives later than this after the start is not matched.
export const CALLBACK_STATE_LIFETIME_MS = 600_000;

export const NOT_LOGGED_IN = "NOT_LOGGED_IN";
// The sign-in of the last run waits for the desktop's secret store.
export const SIGN_IN_WAITING = "SIGN_IN_WAITING";
export const AUTH_EXPIRED = "AUTH_EXPIRED";

export interface UserProfile {
  id: string;
  displayName: string;
  avatarUrl: string | null;
}

export interface Membership {
  tier?: string | null;
  tierDisplayName?: string | null;
  expiresAt?: string | null;
  daysRemaining?: number | null;
  isVip?: boolean | null;
  [key: string]: unknown;
}

export interface AuthSessionView {
  user: UserProfile;
  membership: Membership;
  // False when the desktop's secret store refused the token.
  sessionPersisted?: boolean;
}

export interface PollRecord {
  status: string;
  code: string | null;
  user: { id: string } | null;
  error: string | null;
}

export interface UsageInfo {
  speech?: { usedMinutes?: number | null; quotaMinutes?: number | null; isUnlimited?: boolean | null } | null;
  assistant?: { usedCredits?: number | null; creditQuota?: number | null; isUnlimited?: boolean | null } | null;
  resetDate?: string | null;
}

export interface ApplicationAccess {
  status: string;
  allowed: boolean;
  submittedAt: string | null;
  reviewedAt: string | null;
}

export interface SignInAttempt {
  flow: "browser" | "wechat";
  state: string;
  startedAt: number;
}

export type PollStep =
  | { kind: "again" }
  | { kind: "exchange"; code: string }
  | { kind: "expired" }
  | { kind: "failed"; error: string | null };

// What follows one poll answer; `record` is null when the poll call failed
// (the attempt goes on).
export function nextPollStep(record: PollRecord | null, attempt: SignInAttempt, now: number): PollStep {
  if (record?.status === "completed" && record.code) return { kind: "exchange", code: record.code };
  if (record?.status === "expired" || record?.status === "not_found") return { kind: "expired" };
  if (record?.status === "failed") return { kind: "failed", error: record.error };
  if (now - attempt.startedAt >= SIGN_IN_LIMIT_MS) return { kind: "expired" };
  return { kind: "again" };
}

// "<scheme>://auth/callback..." of any scheme; the core checks the scheme and
// the state.
export function isSignInCallback(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.host === "auth" && parsed.pathname === "/callback";
  } catch {
    return false;
  }
}

// The state a callback is checked against: the browser attempt's, while it is
// fresh enough.
export function callbackState(attempt: SignInAttempt | null, now: number): string | null {
  if (!attempt || attempt.flow !== "browser") return null;
  return now - attempt.startedAt < CALLBACK_STATE_LIFETIME_MS ? attempt.state : null;
}

// Used share of a quota in percent (0 to 100), or null when there is no
// finite quota to measure against.
export function usagePercent(used: number | null | undefined, quota: number | null | undefined, unlimited?: boolean | null): number | null {
  if (unlimited || typeof quota !== "number" || quota <= 0) return null;
  const share = Math.round(((typeof used === "number" ? used : 0) / quota) * 100);
  return Math.min(100, Math.max(0, share));
}

// An application that can (still) be sent: none yet, or one the service
// turned down.
export function canApply(access: ApplicationAccess | null): boolean {
  if (!access) return false;
  if (access.allowed) return false;
  return access.status === "" || access.status === "none" || access.status === "rejected";
}

export const AGENT_TRACE_VIEWER = "labs.agent_trace_viewer";
export const AGENT_LOG_WINDOW = "labs.agent_log_window";

// Whether the signed-in account in the settings holds a lab feature: the
// account's own grant list when it is this user's, else its membership's.
export function holdsLabFeature(config: Record<string, unknown> | null, feature: string): boolean {
  const auth = config?.auth as Record<string, any> | null | undefined;
  if (!auth || typeof auth !== "object") return false;
  const user = auth.user?.id ?? null;
  const grants = auth.labFeatureGrants;
  if (grants && typeof grants === "object" && (!grants.userId || grants.userId === user)) {
    return Array.isArray(grants.enabledFeatures) && grants.enabledFeatures.includes(feature);
  }
  const features = auth.membership?.enabledFeatures;
  return Array.isArray(features) && features.includes(feature);
}
