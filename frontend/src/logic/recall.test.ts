import { describe, expect, test } from "vitest";
import { addCustomApp, applyEpisodeUpdate, autoLearningOn, candidateOutcome, candidateText, customAppRecord, enabledApps, groupByDay, learningState, recallAvailability, removeCustomApp, toggleApp, type RecallEpisode } from "./recall";

const ep = (id: string, start: number, end: number): RecallEpisode => ({ id, app: "WeChat", start_ms: start, end_ms: end, event_ids: [], events: [], status: "closed" });

describe("recall page logic", () => {
  test("recall runs only for a signed-in user whose application was approved", () => {
    expect(recallAvailability({})).toBe("signedOut");
    expect(recallAvailability({ auth: { user: null } })).toBe("notApproved");
    expect(recallAvailability({ auth: {}, ai: { memory_learning: { application_status: "approved" } } })).toBe("available");
  });

  test("watched apps default to WeChat and toggle without duplicates", () => {
    expect(enabledApps({})).toEqual(["wechat"]);
    expect(toggleApp(["wechat"], "wechat", true)).toEqual(["wechat"]);
    expect(toggleApp(["wechat", "feishu"], "wechat", false)).toEqual(["feishu"]);
  });

  test("a catalogue entry becomes a custom app with its identity fields only and is watched", () => {
    const app = { id: "org.gnome.TextEditor", label: "Text Editor", bundle_id: "org.gnome.TextEditor", executable_path: "/usr/bin/gnome-text-editor", icon_sources: ["x"], platform: "linux", app_name: "  " } as any;
    expect(customAppRecord(app)).toEqual({ id: "org.gnome.TextEditor", label: "Text Editor", bundle_id: "org.gnome.TextEditor", executable_path: "/usr/bin/gnome-text-editor" });
    const added = addCustomApp([], ["wechat"], app);
    expect(added.enabled).toEqual(["wechat", "custom:org.gnome.TextEditor"]);
    const removed = removeCustomApp(added.apps as any, added.enabled, app.id);
    expect(removed).toEqual({ apps: [], enabled: ["wechat"] });
  });

  test("the timeline groups episodes by the local day they began, newest first", () => {
    const day = new Date(2026, 11, 19, 10).getTime();
    const groups = groupByDay([ep("a", day - 86400000, day - 86400000), ep("b", day, day + 5), ep("c", day + 10, day + 20)]);
    expect(groups.map((g) => g.day)).toEqual(["2026-12-19", "2026-12-18"]);
    expect(groups[0].episodes.map((e) => e.id)).toEqual(["c", "b"]);
  });

  test("live updates add the event to its episode and mark the closed one", () => {
    const list = [{ ...ep("old", 1, 2), status: "open" }];
    const next = applyEpisodeUpdate(list, {
      kind: "event", episode_id: "new", app: "WeChat", start_ms: 5, end_ms: 5, event_ids: ["e1"], status: "open",
      event: { id: "e1", timestamp_ms: 5, trigger: "window_focus", app: "WeChat", thumb_path: "t", screenshot_path: "s" },
      closed_episode: { id: "old", status: "closed", closed_reason: "boundary", end_ms: 2 },
    })!;
    expect(next.map((e) => [e.id, e.status, e.events.length])).toEqual([["new", "open", 1], ["old", "closed", 0]]);
    expect(applyEpisodeUpdate(list, { kind: "other" })).toBeNull();
  });
});

describe("recall learning logic", () => {
  test("an episode's learning state comes from its status", () => {
    expect(learningState("open")).toBe("notStarted");
    expect(learningState("closed")).toBe("notStarted");
    expect(learningState("learning")).toBe("learning");
    expect(learningState("completed")).toBe("learned");
    expect(learningState("failed")).toBe("failed");
  });

  test("each proposal's outcome, with the reason a refusal gives", () => {
    const c = (status: string) => ({ type: "knowledge_note", status, evidence_ids: [] });
    expect(candidateOutcome(c("held"))).toEqual({ outcome: "held" });
    expect(candidateOutcome(c("applied"))).toEqual({ outcome: "applied" });
    expect(candidateOutcome(c("superseded"))).toEqual({ outcome: "superseded" });
    expect(candidateOutcome(c("not_found"))).toEqual({ outcome: "notFound" });
    expect(candidateOutcome(c("rejected_no_evidence"))).toEqual({ outcome: "refused", reason: "no evidence" });
    expect(candidateOutcome(c("rejected"))).toEqual({ outcome: "refused" });
    expect(candidateOutcome(c("reinforcing"))).toEqual({ outcome: "pending" });
    expect(candidateText({ type: "dictionary", status: "applied", normalized_value: " GPT-4o ", evidence_ids: [] })).toBe("GPT-4o");
    expect(candidateText({ type: "knowledge_note", status: "applied", title: "Projects", section_title: "Atlas", evidence_ids: [] })).toBe("Projects › Atlas");
  });

  test("automatic learning is off unless switched on", () => {
    expect(autoLearningOn({})).toBe(false);
    expect(autoLearningOn({ ai: { memory_learning: { auto_learning_enabled: true } } })).toBe(true);
  });
});
