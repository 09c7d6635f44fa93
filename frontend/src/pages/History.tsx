// Every transcription, newest first: read, play, retry, delete; a voice
// assistant's stored output with its previews. New and changed records
// arrive as events while the page is open.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev } from "../bridge/names";
import { currentLocale, t } from "../i18n/i18n";
import { type MessageKey, messages } from "../i18n/messages";
import {
  type RecordStatus,
  type TranscriptionRecord,
  applyAdded,
  applyUpdated,
  canRetry,
  copyableText,
  formatDuration,
  formatTime,
  hasOutputDetail,
  isAssistant,
  type RunStep,
  runSteps,
  matches,
  placeholderKey,
  recordsOf,
  failureText,
  removeRecord,
  statusOf,
  wavBlob,
} from "../logic/history";
import { formatBytes } from "../logic/models";
import { speechServiceName } from "../logic/providers";
import { Button, ConfirmDialog, Flash, Notice, Page, useFlash } from "../ui/components";
import { useConfig, useEvent, useServices } from "../ui/context";

const STATUS_TEXT: Record<RecordStatus, MessageKey> = {
  success: "history.statusSuccess",
  error: "history.statusError",
  processing: "history.statusProcessing",
  empty: "history.statusEmpty",
  cancelled: "history.statusCancelled",
};

// A stored value in the user's words; a value this page does not know is
// said as not recorded rather than shown raw.
function known(prefix: "history.mode" | "history.sent" | "history.asset" | "history.kind", value: string, fallback: MessageKey): string {
  const key = `${prefix}.${value}` as MessageKey;
  return key in messages ? t(key) : t(fallback);
}

interface OutputAttachment {
  asset_id: string;
  display_name: string;
  media_type: string;
  kind: string;
  size_bytes: number;
  availability: string;
  previewable: boolean;
}

interface OutputDetail {
  generated_text: string;
  output_mode: string;
  text_delivery: string;
  attachment_delivery: string;
  user_notice?: string;
  attachments: OutputAttachment[];
}

export function History() {
  const { client } = useServices();
  const [records, setRecords] = useState<TranscriptionRecord[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [flash, showFlash] = useFlash();
  const [playing, setPlaying] = useState<string | null>(null);
  const [retrying, setRetrying] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<{ kind: "delete"; record: TranscriptionRecord } | { kind: "clear" } | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);

  const load = async () => {
    try {
      const store = await client.invoke(Cmd.getTranscriptions);
      setRecords(recordsOf(store));
      setLoadError(null);
    } catch (error) {
      setRecords([]);
      setLoadError(errorText(error));
    }
  };

  useEffect(() => {
    void load();
    return () => stop();
  }, [client]);

  useEvent<TranscriptionRecord>(Ev.transcriptionAdded, (record) => setRecords((list) => applyAdded(list ?? [], record)));
  useEvent<TranscriptionRecord>(Ev.transcriptionUpdated, (record) => setRecords((list) => applyUpdated(list ?? [], record)));

  const stop = () => {
    audio.current?.pause();
    audio.current = null;
    setPlaying(null);
  };

  const play = async (record: TranscriptionRecord) => {
    if (playing === record.id) {
      stop();
      return;
    }
    stop();
    try {
      const bytes = await client.invoke<number[]>(Cmd.getRecordingAudio, { audioFile: record.audio_file });
      const url = URL.createObjectURL(wavBlob(bytes));
      const player = new Audio(url);
      player.onended = () => {
        URL.revokeObjectURL(url);
        setPlaying((id) => (id === record.id ? null : id));
      };
      audio.current = player;
      setPlaying(record.id);
      await player.play();
    } catch (error) {
      setPlaying(null);
      showFlash("error", t("history.playFailed", errorText(error)));
    }
  };

  // The command answers once the new text is stored (or the retry failed).
  const retry = async (record: TranscriptionRecord) => {
    setRetrying(record.id);
    showFlash("info", t("history.retryStarted"));
    try {
      await client.invoke(Cmd.retryTranscription, { recordId: record.id });
      showFlash("ok", t("history.retryDone"));
    } catch (error) {
      showFlash("error", t("history.retryFailed", errorText(error)));
    } finally {
      setRetrying((id) => (id === record.id ? null : id));
    }
  };

  const remove = async (record: TranscriptionRecord) => {
    try {
      await client.invoke(Cmd.deleteTranscription, { id: record.id });
      if (playing === record.id) stop();
      setRecords((list) => removeRecord(list ?? [], record.id));
      showFlash("ok", t("history.deleted"));
    } catch (error) {
      showFlash("error", t("history.deleteFailed", errorText(error)));
    }
  };

  const clear = async () => {
    try {
      await client.invoke(Cmd.clearTranscriptions);
      stop();
      setRecords([]);
      showFlash("ok", t("history.cleared"));
    } catch (error) {
      showFlash("error", t("history.deleteFailed", errorText(error)));
    }
  };

  const copy = async (record: TranscriptionRecord) => {
    const text = copyableText(record);
    if (text === null) return;
    try {
      await navigator.clipboard.writeText(text);
      showFlash("ok", t("history.copied"));
    } catch (error) {
      showFlash("error", errorText(error));
    }
  };

  const shown = (records ?? []).filter((r) => matches(r, query));
  return (
    <Page title={t("nav.history")} intro={t("history.intro")}>
      <Flash flash={flash} testId="history-flash" />
      <div class="toolbar">
        <label class="visually-hidden" for="history-search">{t("history.search")}</label>
        <input id="history-search" type="search" placeholder={t("history.search")} value={query} onInput={(e) => setQuery(e.currentTarget.value)} data-testid="history-search" />
        <Button onClick={() => void load()}>{t("history.reload")}</Button>
        <Button variant="danger" disabled={!records || records.length === 0} onClick={() => setConfirm({ kind: "clear" })} data-testid="history-clear">
          {t("history.clear")}
        </Button>
      </div>
      {loadError && <Notice tone="error" testId="history-error">{t("history.loadFailed", loadError)}</Notice>}
      {records === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : shown.length === 0 ? (
        <p class="muted" data-testid="history-empty">{records.length === 0 ? t("history.empty") : t("history.noMatch")}</p>
      ) : (
        <ol class="records" aria-label={t("nav.history")} data-testid="history-list">
          {shown.map((record) => (
            <RecordItem
              key={record.id}
              record={record}
              playing={playing === record.id}
              retrying={retrying === record.id}
              onPlay={() => play(record)}
              onRetry={() => retry(record)}
              onDelete={() => setConfirm({ kind: "delete", record })}
              onCopy={() => copy(record)}
            />
          ))}
        </ol>
      )}
      <ConfirmDialog
        open={confirm !== null}
        title={confirm?.kind === "clear" ? t("history.clearTitle") : t("history.deleteTitle")}
        text={confirm?.kind === "clear" ? t("history.clearText") : t("history.deleteText")}
        confirmLabel={confirm?.kind === "clear" ? t("history.clear") : t("action.delete")}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          const c = confirm;
          setConfirm(null);
          if (c?.kind === "clear") void clear();
          else if (c) void remove(c.record);
        }}
      />
    </Page>
  );
}

function RecordItem(props: { record: TranscriptionRecord; playing: boolean; retrying: boolean; onPlay: () => void; onRetry: () => void; onDelete: () => void; onCopy: () => void }) {
  const { record } = props;
  const status = statusOf(record);
  const placeholder = placeholderKey(record);
  const [open, setOpen] = useState(false);
  const [runOpen, setRunOpen] = useState(false);
  const headingId = `record-${record.id}`;
  const config = useConfig();
  const service = speechServiceName(config, record.asr_provider);
  const details = [
    service && `${service}${record.asr_model ? ` · ${record.asr_model}` : ""}`,
    record.ai_model && t("history.correctedBy", record.ai_model),
    record.focus_info?.app_name,
  ].filter(Boolean) as string[];
  return (
    <li class={`record ${status}`} aria-labelledby={headingId} data-testid="history-record" data-record-id={record.id}>
      <div class="record-meta">
        <span id={headingId} class="record-time">{formatTime(record.timestamp, currentLocale() === "zh" ? "zh-CN" : "en")}</span>
        <span class="badge">{isAssistant(record) ? t("history.assistant") : t("history.dictation")}</span>
        {status !== "success" && <span class={`badge ${status === "error" ? "danger" : "warn"}`}>{t(STATUS_TEXT[status])}</span>}
        <span class="muted small">{formatDuration(record.duration_ms)}</span>
      </div>
      {record.voice_instruction && <p class="muted small">{t("history.instruction", record.voice_instruction)}</p>}
      {placeholder ? (
        <p class="record-text muted" data-testid="record-text">{t(placeholder)}</p>
      ) : status === "error" ? (
        <p class="record-text field-error" data-testid="record-text">{failureText(record)}</p>
      ) : (
        <p class="record-text" data-testid="record-text">{record.text}</p>
      )}
      {record.error_message && status !== "error" && (
        // A finished record's message is a notice about how it was made
        // (for instance a correction that did not run), not a failure.
        <p class={status === "success" ? "muted small" : "field-error"} data-testid="record-message">{record.error_message}</p>
      )}
      {details.length > 0 && <p class="muted small">{details.join(" · ")}</p>}
      {record.original_text && record.original_text !== record.text && (
        <details>
          <summary>{t("history.original")}</summary>
          <p class="pre small">{record.original_text}</p>
        </details>
      )}
      <div class="button-row">
        <Button onClick={props.onPlay} aria-pressed={props.playing} disabled={!record.audio_file} data-testid="record-play">
          {props.playing ? t("history.stop") : t("history.play")}
        </Button>
        <Button onClick={props.onRetry} disabled={!canRetry(record) || props.retrying} busy={props.retrying} data-testid="record-retry">{t("history.retry")}</Button>
        <Button variant="ghost" onClick={props.onCopy} disabled={copyableText(record) === null} data-testid="record-copy">{t("history.copy")}</Button>
        {hasOutputDetail(record) && (
          <Button variant="ghost" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="record-output">
            {t("history.output")}
          </Button>
        )}
        {record.agent_run_id && (
          <Button variant="ghost" aria-expanded={runOpen} onClick={() => setRunOpen(!runOpen)} data-testid="record-run">
            {t("history.run")}
          </Button>
        )}
        <Button variant="ghost" class="danger-text" onClick={props.onDelete} data-testid="record-delete">{t("action.delete")}</Button>
      </div>
      {open && <OutputDetailView recordId={record.id} />}
      {runOpen && record.agent_run_id && <RunView runId={record.agent_run_id} record={record} />}
    </li>
  );
}

// What the assistant did for a request: the command, each step with the
// tools it called, and the answer (its attachments are in the output view).
function RunView(props: { runId: string; record: TranscriptionRecord }) {
  const { client } = useServices();
  const [steps, setSteps] = useState<RunStep[] | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    client.invoke<unknown>(Cmd.getAgentRun, { runId: props.runId }).then(
      (run) => setSteps(runSteps(run)),
      (e) => setError(errorText(e)),
    );
  }, [client, props.runId]);
  if (error) return <Notice tone="error" testId="run-error">{error}</Notice>;
  if (steps === undefined) return <p class="muted">{t("common.loading")}</p>;
  return (
    <div class="output" data-testid="run-view">
      {props.record.voice_instruction && (
        <p>
          <strong>{t("history.runCommand")}</strong> {props.record.voice_instruction}
        </p>
      )}
      {steps.length === 0 ? (
        <p class="muted">{t("history.runNoSteps")}</p>
      ) : (
        <ol class="run-steps">
          {steps.map((s) => (
            <li key={s.iteration} data-testid="run-step">
              <span class="muted small">{t("history.runStep", String(s.iteration))}</span>
              {s.text && <p class="pre small">{s.text}</p>}
              {s.tools.length > 0 && (
                <ul>
                  {s.tools.map((tool, i) => (
                    <li key={i} data-testid="run-tool">
                      {t("history.runTool", tool.name.replace(/_/g, " "))}
                      {tool.title && tool.title !== tool.name ? ` · ${tool.title}` : ""}
                      {!tool.ok && <span class="field-error"> {t("history.runToolFailed", tool.error ?? "")}</span>}
                    </li>
                  ))}
                </ul>
              )}
            </li>
          ))}
        </ol>
      )}
      <p>
        <strong>{t("history.runAnswer")}</strong>
      </p>
      <p class="pre" data-testid="run-answer">{props.record.text}</p>
    </div>
  );
}

function OutputDetailView(props: { recordId: string }) {
  const { client } = useServices();
  const [detail, setDetail] = useState<OutputDetail | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [previews, setPreviews] = useState<Record<string, string>>({});
  useEffect(() => {
    client.invoke<OutputDetail | null>(Cmd.getTranscriptionOutputDetail, { recordId: props.recordId }).then(
      (d) => setDetail(d ?? null),
      (e) => setError(errorText(e)),
    );
  }, [client, props.recordId]);
  useEffect(() => {
    for (const a of detail?.attachments ?? []) {
      if (!a.previewable) continue;
      client
        .invoke<{ data_url: string }>(Cmd.getTranscriptionOutputAsset, { recordId: props.recordId, assetId: a.asset_id, variant: "thumbnail" })
        .then((p) => setPreviews((all) => ({ ...all, [a.asset_id]: p.data_url })), () => undefined);
    }
  }, [client, detail, props.recordId]);

  if (error) return <Notice tone="error">{error}</Notice>;
  if (detail === undefined) return <p class="muted">{t("common.loading")}</p>;
  if (detail === null) return <p class="muted">{t("history.noOutput")}</p>;
  return (
    <div class="output" data-testid="output-detail">
      {detail.user_notice && <Notice tone="warn">{detail.user_notice}</Notice>}
      <p class="pre">{detail.generated_text}</p>
      <p class="muted small" data-testid="output-delivery">
        {t("history.delivery", known("history.mode", detail.output_mode, "history.mode.unknown"), known("history.sent", detail.text_delivery, "history.sent.unknown"), known("history.sent", detail.attachment_delivery, "history.sent.unknown"))}
      </p>
      {detail.attachments.length > 0 && (
        <ul class="attachments">
          {detail.attachments.map((a) => (
            <li key={a.asset_id}>
              {previews[a.asset_id] ? (
                <img src={previews[a.asset_id]} alt={a.display_name} class="thumb" />
              ) : (
                <span class="badge">{known("history.kind", a.kind, "history.kind.file")}</span>
              )}
              <span>{a.display_name}</span>
              <span class="muted small">{formatBytes(a.size_bytes)}{a.availability !== "available" ? ` · ${known("history.asset", a.availability, "history.sent.unknown")}` : ""}</span>
              {a.availability === "available" && (
                <Button variant="ghost" onClick={() => client.invoke(Cmd.revealTranscriptionOutputAsset, { recordId: props.recordId, assetId: a.asset_id }).catch((e) => setError(errorText(e)))}>
                  {t("history.showInFolder")}
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
