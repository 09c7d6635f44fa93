// Which service recognises speech: local models (downloaded here) or a cloud
// service with its key, the user's own services, and the benchmark.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev, SaveSource } from "../bridge/names";
import { type AppConfig, type Json, getIn, setIn, str } from "../config/store";
import { t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import {
  DEFAULT_MODEL_HUB_URL,
  type DownloadState,
  IDLE,
  MODEL_FILES,
  type ModelStatus,
  formatBytes,
  fromEvent,
  fromSnapshot,
  isValidHubUrl,
  modelView,
} from "../logic/models";
import {
  type AsrProviderSpec,
  CUSTOM_ASR_PREFIX,
  type CustomAsrProvider,
  DEFAULT_PARAKEET_MODEL,
  LOCAL_MODELS,
  type LocalModelSpec,
  asrSpec,
  customAsrHasModel,
  customAsrProviders,
  fallbackAsrProviderIds,
  fieldVisible,
  isValidEndpoint,
  missingFields,
  newCustomAsrId,
  parseModelList,
  sectionValue,
} from "../logic/providers";
import { Button, Card, ConfirmDialog, Flash, Notice, Page, Progress, Row, Select, TextField, useFlash, reportSave } from "../ui/components";
import { Dropdown } from "../ui/Dropdown";
import { useConfig, useEvent, useProviderIds, useServices } from "../ui/context";

type Warmup = { state: "idle" | "running" | "ready" | "failed"; detail?: string };

const STAGE_TEXT: Record<string, MessageKey> = {
  pending: "models.stagePending",
  checking: "models.stageChecking",
  downloading: "models.stageDownloading",
  verifying: "models.stageVerifying",
};

export function Speech() {
  const { store } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const ids = useProviderIds(Cmd.getAvailableAsrProviders, fallbackAsrProviderIds);

  const provider = str(config, ["asr", "provider"], "local");
  const custom = customAsrProviders(config);
  const options = [
    ...ids.map((id) => ({ value: id, label: asrSpec(id)?.name ?? id })),
    ...custom.map((p) => ({ value: p.id, label: p.name || p.id })),
  ];
  if (!options.some((o) => o.value === provider)) options.push({ value: provider, label: provider });
  const spec = asrSpec(provider);
  const models = useLocalModels();
  const localModel = provider === "local" ? "sensevoice-small" : provider === "local_parakeet" ? str(config, ["asr", "parakeet_model"], DEFAULT_PARAKEET_MODEL) || DEFAULT_PARAKEET_MODEL : null;
  const localReady = localModel !== null && models.statuses[localModel]?.downloaded === true;
  const serviceName = custom.find((p) => p.id === provider)?.name || spec?.name || provider;

  const save = async (change: (c: AppConfig) => AppConfig): Promise<string | null> => {
    const saved = await store.update(change, SaveSource.speech);
    reportSave(showFlash, saved);
    return saved.ok ? null : saved.error ?? "";
  };

  const choose = (id: string) =>
    save((c) => {
      let next = setIn(c, ["asr", "provider"], id);
      const chosen = asrSpec(id);
      // Selecting a service switches its section on.
      if (chosen?.section) next = setIn(next, [...chosen.section, "enabled"], true);
      if (id === "local") next = setIn(next, ["asr", "local_enabled"], true);
      if (id === "local_parakeet") next = setIn(next, ["asr", "local_parakeet_enabled"], true);
      return next;
    });

  return (
    <Page title={t("nav.speech")} intro={t("speech.intro")}>
      <Flash flash={flash} testId="speech-flash" />
      <Card title={t("speech.service")}>
        <Dropdown label={t("speech.provider")} value={provider} options={options} onChange={choose} testId="asr-provider" />
        {spec?.kind === "member" && <Notice tone="info">{t("speech.memberNote")}</Notice>}
        {spec?.kind === "cloud" && <CloudSettings spec={spec} save={save} />}
        {spec?.kind === "local" && (
          <Notice tone={localReady ? "ok" : "info"} testId="local-note">{localReady ? t("speech.localReady") : t("speech.localNote")}</Notice>
        )}
        {provider === "local_parakeet" && (
          <Select
            label={t("speech.parakeetVersion")}
            value={str(config, ["asr", "parakeet_model"], DEFAULT_PARAKEET_MODEL) || DEFAULT_PARAKEET_MODEL}
            testId="parakeet-model"
            options={LOCAL_MODELS.filter((m) => m.provider === "local_parakeet").map((m) => ({ value: m.id, label: m.name }))}
            onChange={(value) => save((c) => setIn(c, ["asr", "parakeet_model"], value))}
          />
        )}
        {provider.startsWith(CUSTOM_ASR_PREFIX) && <Notice tone="info">{t("speech.customSelected")}</Notice>}
      </Card>
      <LocalModels models={models} save={save} />
      <CustomProviders save={save} />
      <Benchmark provider={provider} name={serviceName} />
    </Page>
  );
}

function CloudSettings(props: { spec: AsrProviderSpec; save: (change: (c: AppConfig) => AppConfig) => Promise<string | null> }) {
  const config = useConfig();
  const { spec } = props;
  const section = spec.section!;
  const missing = missingFields(config, spec);
  return (
    <div class="subform" data-testid={`asr-settings-${spec.id}`}>
      {missing.length > 0 ? (
        <Notice tone="warn" testId="asr-missing">
          {t("speech.missing", missing.map((m) => t(`field.${m}` as MessageKey)).join(", "))}
        </Notice>
      ) : (
        <Notice tone="ok" testId="asr-complete">{t("speech.complete", spec.name)}</Notice>
      )}
      {spec.fields
        .filter((f) => fieldVisible(config, spec, f))
        .map((f) =>
          f.kind === "choice" ? (
            <Select
              key={f.key}
              label={t(`field.${f.label}` as MessageKey)}
              value={sectionValue(config, section, f.key) || f.choices![0]}
              options={f.choices!.map((c) => ({ value: c, label: t(`choice.${c}` as MessageKey) }))}
              testId={`asr-${f.key}`}
              onChange={(value) => props.save((c) => setIn(c, [...section, f.key], value))}
            />
          ) : (
            <TextField
              key={f.key}
              label={t(`field.${f.label}` as MessageKey)}
              value={sectionValue(config, section, f.key)}
              secret={f.kind === "secret"}
              testId={`asr-${f.key}`}
              placeholder={f.kind === "url" ? t("field.defaultEndpoint") : undefined}
              validate={(v) => (f.kind === "url" && !isValidEndpoint(v) ? t("field.badUrl") : null)}
              onCommit={(value) => props.save((c) => setIn(c, [...section, f.key], value.trim() === "" && f.kind !== "secret" ? null : value.trim()))}
            />
          ),
        )}
    </div>
  );
}

// What the page knows of the local models: each one's probed status and the
// download in progress; the service card reads it too.
interface LocalModelState {
  statuses: Record<string, ModelStatus>;
  download: DownloadState;
  errors: Record<string, string>;
  setErrors: (change: (e: Record<string, string>) => Record<string, string>) => void;
  probe: (model: string) => Promise<void>;
}

function useLocalModels(): LocalModelState {
  const { client } = useServices();
  const [statuses, setStatuses] = useState<Record<string, ModelStatus>>({});
  const [download, setDownload] = useState<DownloadState>(IDLE);
  const [errors, setErrors] = useState<Record<string, string>>({});

  const probe = useCallback(
    async (model: string) => {
      try {
        const status = await client.invoke<ModelStatus>(Cmd.checkModelStatus, { modelType: model });
        setStatuses((s) => ({ ...s, [model]: status }));
      } catch (error) {
        setErrors((e) => ({ ...e, [model]: errorText(error) }));
      }
    },
    [client],
  );

  useEffect(() => {
    for (const m of LOCAL_MODELS) void probe(m.id);
    client.invoke(Cmd.getModelDownloadState).then((s) => setDownload(fromSnapshot(s)), () => undefined);
  }, [client, probe]);

  useEvent(Ev.modelDownloadStatus, (payload) => {
    const next = fromEvent(payload);
    setDownload(next);
    if (next.modelType && (next.stage === "completed" || next.stage === "idle")) void probe(next.modelType);
  });
  useEvent<{ modelType?: string }>(Ev.modelDownloadCompleted, (payload) => {
    if (payload?.modelType) void probe(payload.modelType);
  });
  return { statuses, download, errors, setErrors, probe };
}

function LocalModels(props: { models: LocalModelState; save: (change: (c: AppConfig) => AppConfig) => Promise<string | null> }) {
  const { client } = useServices();
  const config = useConfig();
  const { statuses, download, errors, setErrors, probe } = props.models;
  const [warmup, setWarmup] = useState<Warmup>({ state: "idle" });
  const [confirmDelete, setConfirmDelete] = useState<LocalModelSpec | null>(null);
  // What a look into a model's folder found short of a model, by model.
  const [folderNotes, setFolderNotes] = useState<Record<string, string>>({});
  const files = (model: string) => (MODEL_FILES[model] ?? []).join(", ");

  // The user put the files there themselves: the core checks them as it
  // checks a download's, and the row follows.
  const checkFolder = async (model: string) => {
    setFolderNotes((n) => ({ ...n, [model]: "" }));
    try {
      if (await client.invoke<boolean>(Cmd.recheckModelFiles, { modelType: model })) {
        await probe(model);
        return;
      }
      const folder = await client.invoke<string>(Cmd.getModelDirectory, { modelType: model }).catch(() => "");
      setFolderNotes((n) => ({ ...n, [model]: t("models.filesMissing", folder, files(model)) }));
    } catch (error) {
      setFolderNotes((n) => ({ ...n, [model]: errorText(error) }));
    }
  };
  const openFolder = async (model: string) => {
    setFolderNotes((n) => ({ ...n, [model]: "" }));
    try {
      await client.invoke(Cmd.openModelDirectory, { modelType: model });
    } catch (error) {
      setFolderNotes((n) => ({ ...n, [model]: errorText(error) }));
    }
  };

  useEvent(Ev.modelWarmupStarted, () => setWarmup({ state: "running" }));
  useEvent(Ev.modelWarmupCompleted, () => setWarmup({ state: "ready" }));
  useEvent<unknown>(Ev.modelWarmupFailed, (payload) => setWarmup({ state: "failed", detail: typeof payload === "string" ? payload : undefined }));

  const act = async (model: string, command: string, args: Record<string, unknown>) => {
    setErrors((e) => ({ ...e, [model]: "" }));
    try {
      await client.invoke(command, args);
      if (command === Cmd.deleteModel) await probe(model);
    } catch (error) {
      setErrors((e) => ({ ...e, [model]: errorText(error) }));
    }
  };

  return (
    <Card title={t("models.title")} description={t("models.help")} testId="local-models">
      {warmup.state !== "idle" && (
        <Notice tone={warmup.state === "failed" ? "error" : warmup.state === "ready" ? "ok" : "info"} testId="warmup">
          {warmup.state === "running" ? t("models.warmupRunning") : warmup.state === "ready" ? t("models.warmupReady") : t("models.warmupFailed", warmup.detail ?? "")}
        </Notice>
      )}
      <TextField
        label={t("models.hub")}
        help={t("models.hubHelp")}
        value={str(config, ["asr", "model_hub_url"], "")}
        placeholder={DEFAULT_MODEL_HUB_URL}
        testId="model-hub-url"
        validate={(v) => (isValidHubUrl(v) ? null : t("models.hubInvalid"))}
        onCommit={(v) => props.save((c) => setIn(c, ["asr", "model_hub_url"], v.trim() === "" ? null : v.trim()))}
      />
      <ul class="model-list">
        {LOCAL_MODELS.map((m) => {
          const view = modelView(m.id, statuses[m.id], download);
          const busyElsewhere = download.inProgress && download.modelType !== m.id;
          return (
            <li key={m.id} class="model" data-testid={`model-${m.id}`}>
              <div class="model-head">
                <strong>{m.name}</strong>
                <span class="muted small" data-testid={`model-state-${m.id}`}>
                  {view.kind === "installed" && t("models.installed", formatBytes(view.status.size_bytes))}
                  {view.kind === "missing" && (view.partial !== null ? t("models.partial", Math.round(view.partial)) : t("models.notInstalled"))}
                  {view.kind === "active" && `${t(STAGE_TEXT[view.stage] ?? "models.stageDownloading")} ${Math.round(view.progress)}%`}
                  {view.kind === "paused" && t("models.paused", Math.round(view.progress))}
                  {view.kind === "failed" && t("models.failed")}
                  {view.kind === "unknown" && (errors[m.id] ? t("models.statusUnknown") : t("common.loading"))}
                </span>
              </div>
              {(view.kind === "active" || view.kind === "paused") && (
                <Progress value={view.progress} label={t("models.progressLabel", m.name)} testId={`model-progress-${m.id}`} />
              )}
              {view.kind === "active" && view.message && <p class="muted small">{view.message}</p>}
              <div class="button-row">
                {(view.kind === "missing" || view.kind === "failed" || (view.kind === "unknown" && !!errors[m.id])) && (
                  <Button variant="primary" disabled={busyElsewhere} onClick={() => act(m.id, Cmd.startModelDownload, { modelType: m.id })} data-testid={`download-${m.id}`}>
                    {view.kind === "missing" && view.partial !== null ? t("models.resume") : t("models.download")}
                  </Button>
                )}
                {(view.kind === "missing" || view.kind === "failed" || (view.kind === "unknown" && !!errors[m.id])) && (
                  <>
                    <Button onClick={() => openFolder(m.id)} data-testid={`open-folder-${m.id}`}>{t("models.openFolder")}</Button>
                    <Button onClick={() => checkFolder(m.id)} data-testid={`recheck-${m.id}`}>{t("models.recheck")}</Button>
                  </>
                )}
                {view.kind === "active" && (
                  <>
                    <Button onClick={() => act(m.id, Cmd.pauseModelDownload, {})} data-testid={`pause-${m.id}`}>{t("models.pause")}</Button>
                    <Button variant="ghost" onClick={() => act(m.id, Cmd.cancelModelDownload, { modelType: m.id })} data-testid={`cancel-${m.id}`}>{t("action.cancel")}</Button>
                  </>
                )}
                {view.kind === "paused" && (
                  <>
                    <Button variant="primary" disabled={busyElsewhere} onClick={() => act(m.id, Cmd.startModelDownload, { modelType: m.id })} data-testid={`resume-${m.id}`}>{t("models.resume")}</Button>
                    <Button variant="ghost" onClick={() => act(m.id, Cmd.cancelModelDownload, { modelType: m.id })} data-testid={`cancel-${m.id}`}>{t("action.cancel")}</Button>
                  </>
                )}
                {view.kind === "installed" && (
                  <>
                    <Button onClick={() => act(m.id, Cmd.warmupModel, {})} data-testid={`warmup-${m.id}`}>{t("models.warmup")}</Button>
                    <Button variant="danger" onClick={() => setConfirmDelete(m)} data-testid={`delete-${m.id}`}>{t("action.delete")}</Button>
                  </>
                )}
              </div>
              {/* Under the buttons, so that nothing moves under the pointer. */}
              {view.kind === "failed" && (
                <div role="alert" data-testid={`model-failed-${m.id}`}>
                  <p class="field-error">{view.message}</p>
                  <p class="muted small">{t("models.failedHelp", files(m.id))}</p>
                </div>
              )}
              {errors[m.id] && <p class="field-error" role="alert">{errors[m.id]}</p>}
              {folderNotes[m.id] && view.kind !== "installed" && (
                <p class="field-error" role="alert" data-testid={`model-folder-note-${m.id}`}>{folderNotes[m.id]}</p>
              )}
            </li>
          );
        })}
      </ul>
      <ConfirmDialog
        open={confirmDelete !== null}
        title={t("models.deleteTitle")}
        text={t("models.deleteText", confirmDelete?.name ?? "")}
        confirmLabel={t("action.delete")}
        onCancel={() => setConfirmDelete(null)}
        onConfirm={() => {
          const m = confirmDelete;
          setConfirmDelete(null);
          if (m) void act(m.id, Cmd.deleteModel, { modelType: m.id });
        }}
      />
    </Card>
  );
}

function CustomProviders(props: { save: (change: (c: AppConfig) => AppConfig) => Promise<string | null> }) {
  const config = useConfig();
  const list = customAsrProviders(config);
  const update = (id: string, change: (p: CustomAsrProvider) => CustomAsrProvider | null) =>
    props.save((c) => {
      const current = (getIn(c, ["asr", "custom_providers"]) as Json[] | undefined) ?? [];
      const next = current
        .map((p) => ((p as unknown as CustomAsrProvider).id === id ? change(p as unknown as CustomAsrProvider) : p))
        .filter((p) => p !== null) as Json[];
      let out = setIn(c, ["asr", "custom_providers"], next);
      if (str(c, ["asr", "provider"]) === id && !next.some((p) => (p as unknown as CustomAsrProvider).id === id)) {
        out = setIn(out, ["asr", "provider"], "local");
      }
      return out;
    });
  const add = () =>
    props.save((c) => {
      const current = (getIn(c, ["asr", "custom_providers"]) as Json[] | undefined) ?? [];
      const entry = { id: newCustomAsrId(), name: t("speech.customNew"), enabled: true, endpoint: null, api_key: null, model: null, models: [] };
      return setIn(c, ["asr", "custom_providers"], [...current, entry as unknown as Json]);
    });
  // A service goes with its key: asked first.
  const [confirmRemove, setConfirmRemove] = useState<CustomAsrProvider | null>(null);
  return (
    <Card title={t("speech.custom")} description={t("speech.customHelp")} actions={<Button onClick={add} data-testid="add-custom-asr">{t("speech.customAdd")}</Button>} testId="custom-asr">
      {list.length === 0 && <p class="muted">{t("speech.customNone")}</p>}
      {list.map((p) => (
        <fieldset key={p.id} class="custom-provider">
          <legend>{p.name || p.id}</legend>
          {/* First in its group, not after the model: Tab from the last
              field must not land on what deletes the service. */}
          <Row label={t("speech.customRemove")}>
            <Button variant="danger" onClick={() => setConfirmRemove(p)} data-testid={`remove-${p.id}`}>{t("action.delete")}</Button>
          </Row>
          <TextField label={t("field.name")} value={p.name} validate={(v) => (v.trim() ? null : t("field.required"))} onCommit={(v) => update(p.id, (x) => ({ ...x, name: v.trim() }))} />
          <TextField label={t("field.endpoint")} help={t("speech.customEndpointHelp")} value={p.endpoint ?? ""} validate={(v) => (v.trim() && isValidEndpoint(v) ? null : t("field.badUrl"))} onCommit={(v) => update(p.id, (x) => ({ ...x, endpoint: v.trim() }))} />
          <TextField label={t("field.apiKey")} value={p.api_key ?? ""} secret onCommit={(v) => update(p.id, (x) => ({ ...x, api_key: v.trim() || null }))} />
          <TextField label={t("field.models")} help={t("field.modelsHelp")} value={(p.models ?? []).join(", ")} onCommit={(v) => update(p.id, (x) => ({ ...x, models: parseModelList(v) }))} />
          <TextField label={t("field.model")} value={p.model ?? ""} testId={`custom-model-${p.id}`} missing={customAsrHasModel(p) ? null : t("speech.customModelNeeded")} onCommit={(v) => update(p.id, (x) => ({ ...x, model: v.trim() || null }))} />
        </fieldset>
      ))}
      <ConfirmDialog
        open={confirmRemove !== null}
        title={t("speech.customRemoveTitle")}
        text={t("speech.customRemoveText", confirmRemove?.name || confirmRemove?.id || "")}
        confirmLabel={t("action.delete")}
        onCancel={() => setConfirmRemove(null)}
        onConfirm={() => {
          const p = confirmRemove;
          setConfirmRemove(null);
          if (p) void update(p.id, () => null);
        }}
      />
    </Card>
  );
}

interface BenchmarkReport {
  success: boolean;
  transcription_text: string;
  audio_duration_secs: number;
  transcription_time_secs: number;
  speed_multiplier: number;
}

function Benchmark(props: { provider: string; name: string }) {
  const { client, store } = useServices();
  const [running, setRunning] = useState(false);
  const [report, setReport] = useState<BenchmarkReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A result belongs to the service it was run on; a late answer for an
  // earlier service is dropped.
  const current = useRef(props.provider);
  useEffect(() => {
    current.current = props.provider;
    setReport(null);
    setError(null);
  }, [props.provider]);
  const run = async () => {
    const provider = props.provider;
    setRunning(true);
    setError(null);
    setReport(null);
    try {
      const text = await client.invoke<string>(Cmd.testAsrPerformance, { config: store.config ?? {} });
      const parsed = JSON.parse(String(text)) as BenchmarkReport;
      if (current.current === provider) setReport(parsed);
    } catch (error) {
      if (current.current === provider) setError(errorText(error));
    } finally {
      setRunning(false);
    }
  };
  return (
    <Card title={t("speech.benchmark")} description={t("speech.benchmarkHelp", props.name)} testId="benchmark">
      <div class="button-row">
        <Button onClick={run} busy={running} disabled={running} data-testid="run-benchmark">
          {running ? t("speech.benchmarkRunning") : t("speech.benchmarkRun")}
        </Button>
      </div>
      <div aria-live="polite">
        {error && <Notice tone="error" testId="benchmark-error">{error}</Notice>}
        {report && (
          <dl class="facts" data-testid="benchmark-report">
            <dt>{t("speech.benchResult")}</dt>
            <dd>{report.success ? t("speech.benchOk") : t("speech.benchFailed")}</dd>
            <dt>{t("speech.benchText")}</dt>
            <dd>{report.transcription_text || "—"}</dd>
            <dt>{t("speech.benchAudio")}</dt>
            <dd>{t("speech.seconds", report.audio_duration_secs.toFixed(1))}</dd>
            <dt>{t("speech.benchTime")}</dt>
            <dd>{t("speech.seconds", report.transcription_time_secs.toFixed(2))}</dd>
            <dt>{t("speech.benchSpeed")}</dt>
            <dd>{`${report.speed_multiplier.toFixed(1)}×`}</dd>
          </dl>
        )}
      </div>
    </Card>
  );
}
