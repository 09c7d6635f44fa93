import { describe, expect, test } from "vitest";
import { AGENT_LOG_WINDOW, AGENT_TRACE_VIEWER, CALLBACK_STATE_LIFETIME_MS, holdsLabFeature, SIGN_IN_LIMIT_MS, type PollRecord, type SignInAttempt, callbackState, canApply, isSignInCallback, nextPollStep, usagePercent } from "./account";

const attempt: SignInAttempt = { flow: "browser", state: "st-1", startedAt: 1000 };
const record = (status: string, code: string | null = null, error: string | null = null): PollRecord => ({ status, code, user: null, error });

describe("sign-in polling", () => {
  test.each([
    ["a completed attempt with a code is exchanged", record("completed", "c1"), 2000, { kind: "exchange", code: "c1" }],
    ["a completed attempt without a code is polled again", record("completed"), 2000, { kind: "again" }],
    ["pending is polled again", record("pending"), 2000, { kind: "again" }],
    ["a failed call is polled again", null, 2000, { kind: "again" }],
    ["expired ends the attempt", record("expired"), 2000, { kind: "expired" }],
    ["not_found ends the attempt as expired", record("not_found"), 2000, { kind: "expired" }],
    ["failed ends with its cause", record("failed", null, "denied"), 2000, { kind: "failed", error: "denied" }],
    ["pending after the limit ends as expired", record("pending"), 1000 + SIGN_IN_LIMIT_MS, { kind: "expired" }],
    ["a failed call after the limit ends as expired", null, 1000 + SIGN_IN_LIMIT_MS, { kind: "expired" }],
  ] as const)("%s", (_name, answer, now, step) => {
    expect(nextPollStep(answer, attempt, now)).toEqual(step);
  });
});

describe("callbacks", () => {
  test("only auth/callback links are sign-in callbacks", () => {
    expect(isSignInCallback("com.example.plinva://auth/callback?state=a#access_token=t")).toBe(true);
    expect(isSignInCallback("com.example.plinva://auth/other")).toBe(false);
    expect(isSignInCallback("com.example.plinva://settings/callback")).toBe(false);
    expect(isSignInCallback("not a url")).toBe(false);
  });

  test("the browser attempt's state is used while it is fresh", () => {
    expect(callbackState(attempt, 1000 + CALLBACK_STATE_LIFETIME_MS - 1)).toBe("st-1");
    expect(callbackState(attempt, 1000 + CALLBACK_STATE_LIFETIME_MS)).toBeNull();
    expect(callbackState({ ...attempt, flow: "wechat" }, 1000)).toBeNull();
    expect(callbackState(null, 1000)).toBeNull();
  });
});

describe("usage and applications", () => {
  test.each([
    [30, 120, false, 25],
    [null, 120, false, 0],
    [200, 120, false, 100],
    [30, 120, true, null],
    [30, 0, false, null],
    [30, null, false, null],
  ] as const)("used %s of %s (unlimited %s) is %s percent", (used, quota, unlimited, percent) => {
    expect(usagePercent(used, quota, unlimited)).toBe(percent);
  });

  test("an application can be sent when there is none or it was turned down", () => {
    const access = (status: string, allowed = false) => ({ status, allowed, submittedAt: null, reviewedAt: null });
    expect(canApply(access(""))).toBe(true);
    expect(canApply(access("none"))).toBe(true);
    expect(canApply(access("rejected"))).toBe(true);
    expect(canApply(access("pending"))).toBe(false);
    expect(canApply(access("approved", true))).toBe(false);
    expect(canApply(access("", true))).toBe(false);
    expect(canApply(null)).toBe(false);
  });
});

describe("lab features", () => {
  test("come from the account's grants when they are this user's, else from the membership", () => {
    const user = { id: "u1" };
    expect(holdsLabFeature(null, AGENT_LOG_WINDOW)).toBe(false);
    expect(holdsLabFeature({ auth: { user, labFeatureGrants: { userId: "u1", enabledFeatures: [AGENT_LOG_WINDOW] } } }, AGENT_LOG_WINDOW)).toBe(true);
    expect(holdsLabFeature({ auth: { user, labFeatureGrants: { userId: "u2", enabledFeatures: [AGENT_LOG_WINDOW] }, membership: { enabledFeatures: [] } } }, AGENT_LOG_WINDOW)).toBe(false);
    expect(holdsLabFeature({ auth: { user, membership: { enabledFeatures: [AGENT_TRACE_VIEWER] } } }, AGENT_TRACE_VIEWER)).toBe(true);
  });
});
