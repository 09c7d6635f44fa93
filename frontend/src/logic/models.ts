// Local model status and the one download the core runs at a time, followed
// through "model-download-status" events.

export interface ModelStatus {
  downloaded: boolean;
  size_bytes: number;
  path: string | null;
  download_progress: number | null;
  partial_progress?: number;
}

export type Stage = "idle" | "pending" | "checking" | "downloading" | "paused" | "verifying" | "completed" | "error";

export interface DownloadState {
  modelType: string | null;
  stage: Stage;
  progress: number;
  message: string | null;
  inProgress: boolean;
  error: string | null;
}

export const IDLE: DownloadState = { modelType: null, stage: "idle", progress: 0, message: null, inProgress: false, error: null };

const STAGES: readonly Stage[] = ["idle", "pending", "checking", "downloading", "paused", "verifying", "completed", "error"];

function clampPercent(value: unknown): number {
  const n = typeof value === "number" && Number.isFinite(value) ? value : 0;
  return Math.min(100, Math.max(0, n));
}

function stage(value: unknown): Stage {
  return STAGES.includes(value as Stage) ? (value as Stage) : "idle";
}

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

// The event's payload ("modelType", "inProgress", ...).
export function fromEvent(payload: unknown): DownloadState {
  const p = (payload ?? {}) as Record<string, unknown>;
  return {
    modelType: text(p.modelType),
    stage: stage(p.stage),
    progress: clampPercent(p.progress),
    message: text(p.message),
    inProgress: p.inProgress === true,
    error: text(p.error),
  };
}

// The answer of "get_model_download_state" ("model_type", "in_progress", ...).
export function fromSnapshot(snapshot: unknown): DownloadState {
  const s = (snapshot ?? {}) as Record<string, unknown>;
  return {
    modelType: text(s.model_type),
    stage: stage(s.stage),
    progress: clampPercent(s.progress),
    message: text(s.message),
    inProgress: s.in_progress === true,
    error: text(s.last_error),
  };
}

export type ModelView =
  | { kind: "unknown" }
  | { kind: "installed"; status: ModelStatus }
  | { kind: "missing"; partial: number | null }
  | { kind: "active"; stage: Stage; progress: number; message: string | null }
  | { kind: "paused"; progress: number }
  | { kind: "failed"; message: string; progress: number };

// What one model's row shows, from its probe and the shared download state.
export function modelView(modelType: string, status: ModelStatus | undefined, download: DownloadState): ModelView {
  if (download.modelType === modelType) {
    if (download.inProgress) return { kind: "active", stage: download.stage, progress: download.progress, message: download.message };
    if (download.stage === "paused") return { kind: "paused", progress: download.progress };
    if (download.stage === "error") {
      return { kind: "failed", message: download.message ?? download.error ?? "", progress: download.progress };
    }
  }
  if (!status) return { kind: "unknown" };
  if (status.downloaded) return { kind: "installed", status };
  return { kind: "missing", partial: typeof status.partial_progress === "number" ? status.partial_progress : null };
}

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 10 || unit === 0 ? Math.round(value) : value.toFixed(1)} ${units[unit]}`;
}

// The model hub downloads come from while the user has set no other: the
// same address as the core's build default.
export const DEFAULT_MODEL_HUB_URL = "https://huggingface.co";

// What the user may enter as the hub address (empty: the default). The core
// takes https, or plain http only to this machine, and nothing with a user,
// a query or a fragment.
export function isValidHubUrl(value: string): boolean {
  const text = value.trim();
  if (text === "") return true;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "" || text.includes("@")) return false;
  const here = ["127.0.0.1", "localhost", "[::1]"].includes(url.hostname.toLowerCase());
  return url.hostname !== "" && (url.protocol === "https:" || (url.protocol === "http:" && here));
}

// The files a model's folder holds once it is installed: what a user who
// cannot download puts there.
export const MODEL_FILES: Readonly<Record<string, readonly string[]>> = {
  "sensevoice-small": ["model.onnx", "tokens.json", "config.yaml"],
  "parakeet-tdt-0.6b-v2-int8": ["encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt", "config.json"],
  "parakeet-tdt-0.6b-v3-int8": ["encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx", "vocab.txt", "config.json"],
};
