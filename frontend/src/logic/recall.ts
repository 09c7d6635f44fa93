// What the recall page computes: whether recall can run for this user, the
// watched-app list edits, the timeline grouped by local day, and the custom
// app record copied from an installed-app catalogue entry.
import type { AppConfig, Json, JsonObject } from "../config/store";
import { getIn } from "../config/store";

export const BUILT_IN_APPS = ["wechat", "wecom", "feishu", "dingtalk"] as const;
export type BuiltInApp = (typeof BUILT_IN_APPS)[number];
export const CUSTOM_PREFIX = "custom:";

export interface RecallEvent {
  id: string;
  timestamp_ms: number;
  trigger: string;
  app: string;
  window?: string;
  thumb_path: string;
  screenshot_path: string;
}

export interface RecallEpisode {
  id: string;
  app: string;
  start_ms: number;
  end_ms: number;
  event_ids: string[];
  events: RecallEvent[];
  status: string;
}

export interface RecallStats {
  total_events: number;
  today_events: number;
  total_bytes: number;
  learning_total_tokens: number;
  errors?: string[];
}

export interface InstalledApp {
  id: string;
  label: string;
  app_name?: string | null;
  bundle_id?: string | null;
  executable_path?: string | null;
  executable_basename?: string | null;
  app_user_model_id?: string | null;
  package_family_name?: string | null;
  package_full_name?: string | null;
  install_location?: string | null;
}

export type Availability = "available" | "signedOut" | "notApproved";

// The observer runs only for a signed-in user whose application was approved.
export function recallAvailability(config: AppConfig | null): Availability {
  if (!config || getIn(config, ["auth"]) === undefined || getIn(config, ["auth"]) === null) return "signedOut";
  return getIn(config, ["ai", "memory_learning", "application_status"]) === "approved" ? "available" : "notApproved";
}

export function enabledApps(config: AppConfig | null): string[] {
  const value = config ? getIn(config, ["ai", "memory_learning", "enabled_apps"]) : undefined;
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : ["wechat"];
}

export function customApps(config: AppConfig | null): InstalledApp[] {
  const value = config ? getIn(config, ["ai", "memory_learning", "custom_apps"]) : undefined;
  return Array.isArray(value) ? (value.filter((v) => v && typeof v === "object" && !Array.isArray(v)) as unknown as InstalledApp[]) : [];
}

export function toggleApp(list: readonly string[], id: string, on: boolean): string[] {
  const without = list.filter((x) => x !== id);
  return on ? [...without, id] : without;
}

// The identity fields the matching rules read; the rest of a catalogue entry stays behind.
export function customAppRecord(app: InstalledApp): JsonObject {
  const out: JsonObject = { id: app.id, label: app.label };
  for (const key of ["app_name", "bundle_id", "executable_path", "executable_basename", "app_user_model_id", "package_family_name", "package_full_name", "install_location"] as const) {
    const v = app[key];
    if (typeof v === "string" && v.trim() !== "") out[key] = v;
  }
  return out;
}

export function addCustomApp(apps: readonly InstalledApp[], enabled: readonly string[], app: InstalledApp): { apps: Json[]; enabled: string[] } {
  const kept = apps.filter((a) => a.id !== app.id).map((a) => a as unknown as Json);
  return { apps: [...kept, customAppRecord(app)], enabled: toggleApp(enabled, CUSTOM_PREFIX + app.id, true) };
}

export function removeCustomApp(apps: readonly InstalledApp[], enabled: readonly string[], id: string): { apps: Json[]; enabled: string[] } {
  return { apps: apps.filter((a) => a.id !== id) as unknown as Json[], enabled: toggleApp(enabled, CUSTOM_PREFIX + id, false) };
}

function localDay(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// Newest day first, and within a day the latest episode first.
export function groupByDay(episodes: readonly RecallEpisode[]): { day: string; episodes: RecallEpisode[] }[] {
  const days = new Map<string, RecallEpisode[]>();
  for (const e of [...episodes].sort((a, b) => b.end_ms - a.end_ms)) {
    const day = localDay(e.start_ms);
    days.set(day, [...(days.get(day) ?? []), e]);
  }
  return [...days.entries()].sort((a, b) => (a[0] < b[0] ? 1 : a[0] > b[0] ? -1 : 0)).map(([day, list]) => ({ day, episodes: list }));
}

// Applies a "total-recall-episode-updated" payload to the list on the page:
// a snapshot or event kind replaces or adds its episode.
export function applyEpisodeUpdate(list: readonly RecallEpisode[], update: any): RecallEpisode[] | null {
  if (!update || typeof update !== "object") return null;
  if (update.kind === "snapshot" && update.episode) {
    const ep = update.episode as RecallEpisode;
    return [ep, ...list.filter((e) => e.id !== ep.id)];
  }
  if (update.kind === "event") {
    const previous = list.find((e) => e.id === update.episode_id);
    const events = [...(previous?.events ?? []).filter((e) => e.id !== update.event?.id), update.event].filter(Boolean);
    const ep: RecallEpisode = {
      id: update.episode_id,
      app: update.app,
      start_ms: update.start_ms,
      end_ms: update.end_ms,
      event_ids: update.event_ids ?? [],
      events,
      status: update.status,
    };
    let rest = list.filter((e) => e.id !== ep.id);
    if (update.closed_episode) rest = rest.map((e) => (e.id === update.closed_episode.id ? { ...e, status: update.closed_episode.status } : e));
    return [ep, ...rest];
  }
  return null;
}

export function imageBlob(bytes: unknown): Blob {
  const array = Array.isArray(bytes) ? Uint8Array.from(bytes as number[]) : new Uint8Array();
  return new Blob([array], { type: "image/jpeg" });
}

// --- learning ---

export interface LearningStep {
  title: string;
  status: string;
  detail?: string;
  tool?: string;
}

export interface LearningCandidate {
  type: string;
  status: string;
  new_content?: string;
  normalized_value?: string;
  target_document?: string;
  title?: string;
  section_title?: string;
  reason?: string;
  evidence_ids: string[];
}

export interface LearningDetail {
  episode_id: string;
  status: string;
  status_label: string;
  failure_reason?: string;
  run_id?: string;
  provider?: string;
  model?: string;
  duration_ms?: number;
  usage?: { input_tokens: number; output_tokens: number; total_tokens: number; llm_calls: number; tool_calls: number };
  input_stats: { frames_total: number; frames_used: number; events_total: number };
  summary?: string;
  candidates: LearningCandidate[];
  memory_writes: { target: string; count: number }[];
  steps: LearningStep[];
}

export type LearningState = "notStarted" | "learning" | "learned" | "failed";

// The learning part of an episode's status; the capture side's own statuses
// ("open", "closed") mean it was never learned.
export function learningState(status: string | undefined): LearningState {
  if (status === "learning") return "learning";
  if (status === "completed") return "learned";
  if (status === "failed") return "failed";
  return "notStarted";
}

export type CandidateOutcome = "held" | "applied" | "duplicate" | "superseded" | "notFound" | "refused" | "pending";

// What became of one proposal: waiting for the user on the Memory page,
// applied (by runs before that), already there, replaced by a later run,
// aimed at a missing note, refused (with the reason code), or undecided.
export function candidateOutcome(c: LearningCandidate): { outcome: CandidateOutcome; reason?: string } {
  const s = c.status ?? "";
  if (s === "held") return { outcome: "held" };
  if (s === "applied") return { outcome: "applied" };
  if (s === "duplicate") return { outcome: "duplicate" };
  if (s === "superseded") return { outcome: "superseded" };
  if (s === "not_found") return { outcome: "notFound" };
  if (s === "rejected") return { outcome: "refused" };
  if (s.startsWith("rejected_")) return { outcome: "refused", reason: s.slice("rejected_".length).replace(/_/g, " ") };
  return { outcome: "pending" };
}

// The text a candidate proposes, as short as it can be shown.
export function candidateText(c: LearningCandidate): string {
  if (c.type === "dictionary") return (c.normalized_value || c.new_content || "").trim();
  const place = [c.title, c.section_title].filter(Boolean).join(" › ");
  return place || (c.target_document ?? "");
}

// Automatic learning runs only while recall runs and the user switched it on.
export function autoLearningOn(config: AppConfig | null): boolean {
  return getIn(config ?? {}, ["ai", "memory_learning", "auto_learning_enabled"]) === true;
}
