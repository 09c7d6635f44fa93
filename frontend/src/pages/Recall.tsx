// Screen recall: the switch with what it captures and where it is kept, the
// apps to watch (built-in chat apps and installed apps), the statistics, and
// the timeline by day with thumbnails, deletion and clearing; learning a
// stretch on request or automatically, and what each learning run did.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev, SaveSource } from "../bridge/names";
import { bool, setIn } from "../config/store";
import { currentLocale, t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import { formatBytes } from "../logic/models";
import {
  BUILT_IN_APPS,
  type InstalledApp,
  type LearningDetail,
  type RecallEpisode,
  type RecallEvent,
  type RecallStats,
  addCustomApp,
  applyEpisodeUpdate,
  autoLearningOn,
  candidateOutcome,
  candidateText,
  customApps,
  enabledApps,
  groupByDay,
  imageBlob,
  learningState,
  recallAvailability,
  removeCustomApp,
  toggleApp,
} from "../logic/recall";
import { Button, Card, ConfirmDialog, Flash, Notice, Page, Switch, reportSave, useFlash } from "../ui/components";
import { DropdownControl } from "../ui/Dropdown";
import { useConfig, useEvent, useServices } from "../ui/context";

const ML = ["ai", "memory_learning"] as const;
const THUMBS_PER_EPISODE = 8;

function time(ms: number): string {
  return new Date(ms).toLocaleTimeString(currentLocale() === "zh" ? "zh-CN" : "en", { hour: "2-digit", minute: "2-digit" });
}

function Thumb(props: { event: RecallEvent }) {
  const { client } = useServices();
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    let made: string | null = null;
    let live = true;
    client.invoke<number[]>(Cmd.getTotalRecallImage, { path: props.event.thumb_path }).then(
      (bytes) => {
        if (!live) return;
        made = URL.createObjectURL(imageBlob(bytes));
        setUrl(made);
      },
      () => undefined,
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [client, props.event.thumb_path]);
  const alt = t("recall.thumb", props.event.window ?? props.event.app, time(props.event.timestamp_ms));
  return url ? <img class="recall-thumb" src={url} alt={alt} data-testid="recall-thumb" /> : <span class="recall-thumb placeholder" role="img" aria-label={alt} />;
}

function LearningView(props: { detail: LearningDetail }) {
  const d = props.detail;
  const stepStatus = (status: string) =>
    ["pending", "in_progress", "completed", "failed", "skipped"].includes(status) ? t(`recall.learnStepStatus.${status}` as MessageKey) : status;
  const writes = d.memory_writes.reduce((n, w) => n + w.count, 0);
  return (
    <div class="recall-learning" data-testid="recall-learning-detail">
      <p class="small">
        <strong data-testid="recall-learning-status">{d.status_label}</strong>
        {d.failure_reason && <span data-testid="recall-learning-failure"> · {d.failure_reason}</span>}
      </p>
      <p class="small muted" data-testid="recall-learning-inputs">{t("recall.learnInputs", d.input_stats.frames_total, d.input_stats.frames_used)}</p>
      {d.usage && d.model && <p class="small muted">{t("recall.learnUsage", d.model, d.usage.total_tokens, d.usage.llm_calls)}</p>}
      <h4>{t("recall.learnSteps")}</h4>
      <ol class="recall-steps">
        {d.steps.map((step, i) => (
          <li key={i} data-testid="recall-learning-step" data-status={step.status}>
            <span>{step.title}</span> <span class="muted small">{stepStatus(step.status)}</span>
            {step.detail && <div class="small muted">{step.detail}</div>}
          </li>
        ))}
      </ol>
      {d.summary && (
        <>
          <h4>{t("recall.learnSummary")}</h4>
          <p class="small" data-testid="recall-learning-summary">{d.summary}</p>
        </>
      )}
      <h4>{t("recall.learnCandidates")}</h4>
      {d.candidates.length === 0 ? <p class="small muted">{t("recall.learnNoCandidates")}</p> : (
        <ul class="recall-candidates">
          {d.candidates.map((c, i) => {
            const { outcome, reason } = candidateOutcome(c);
            const kind = c.type === "dictionary" || c.type === "knowledge_note" ? t(`recall.learnKind.${c.type}` as MessageKey) : c.type;
            return (
              <li key={i} data-testid="recall-learning-candidate" data-outcome={outcome}>
                <span class="muted small">{kind}</span> <span>{candidateText(c)}</span>{" "}
                <strong class="small">{reason ? t("recall.learnRefusedWhy", reason) : t(`recall.learnOutcome.${outcome}` as MessageKey)}</strong>
                {c.reason && <div class="small muted">{c.reason}</div>}
                {c.evidence_ids.length > 0 && <div class="small muted">{t("recall.learnEvidence", c.evidence_ids.join(", "))}</div>}
              </li>
            );
          })}
        </ul>
      )}
      {writes > 0 && (
        <p class="small" data-testid="recall-learning-writes">
          {t(d.candidates.some((c) => candidateOutcome(c).outcome === "held") ? "recall.learnWritesHeld" : "recall.learnWrites", writes)}
        </p>
      )}
    </div>
  );
}

export function Recall() {
  const { client, store } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const [stats, setStats] = useState<RecallStats | null>(null);
  const [episodes, setEpisodes] = useState<RecallEpisode[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [catalog, setCatalog] = useState<InstalledApp[] | null>(null);
  const [catalogError, setCatalogError] = useState<string | null>(null);
  const [choice, setChoice] = useState("");
  const [details, setDetails] = useState<Record<string, LearningDetail | "loading">>({});
  const [confirm, setConfirm] = useState<{ kind: "clear" } | { kind: "delete"; episode: RecallEpisode } | null>(null);

  const availability = recallAvailability(config);
  const on = bool(config, [...ML, "total_recall_enabled"], false);
  const auto = autoLearningOn(config);
  const watched = enabledApps(config);
  const custom = customApps(config);

  const load = async () => {
    try {
      const [s, list] = await Promise.all([
        client.invoke<RecallStats>(Cmd.getTotalRecallStats),
        client.invoke<RecallEpisode[]>(Cmd.listTotalRecallEpisodes, { limit: 200 }),
      ]);
      setStats(s);
      setEpisodes(Array.isArray(list) ? list : []);
      setLoadError(null);
    } catch (error) {
      setEpisodes((e) => e ?? []);
      setLoadError(errorText(error));
    }
  };
  useEffect(() => void load(), [client]);
  useEvent<RecallStats>(Ev.totalRecallUpdated, (s) => setStats(s));
  useEvent<unknown>(Ev.totalRecallEpisodeUpdated, (update) => {
    const next = applyEpisodeUpdate(episodes ?? [], update);
    if (next) setEpisodes(next);
  });

  const save = async (path: readonly string[], value: any) => {
    const saved = await store.update((c) => setIn(c, [...ML, ...path], value), SaveSource.recall);
    reportSave(showFlash, saved);
  };
  const saveApps = async (apps: unknown[], enabled: string[]) => {
    const saved = await store.update((c) => setIn(setIn(c, [...ML, "custom_apps"], apps as any), [...ML, "enabled_apps"], enabled), SaveSource.recall);
    reportSave(showFlash, saved);
  };

  const openCatalog = async () => {
    try {
      setCatalog(await client.invoke<InstalledApp[]>(Cmd.listTotalRecallInstalledApps));
      setCatalogError(null);
    } catch (error) {
      setCatalogError(errorText(error));
    }
  };

  const openFolder = async () => {
    try {
      await client.invoke(Cmd.openTotalRecallDir);
    } catch (error) {
      showFlash("error", t("recall.failed", errorText(error)));
    }
  };

  const act = async (run: () => Promise<unknown>, done: MessageKey) => {
    try {
      await run();
      showFlash("ok", t(done));
    } catch (error) {
      showFlash("error", t("recall.failed", errorText(error)));
    }
    await load();
  };

  const showDetail = async (id: string) => {
    setDetails((d) => ({ ...d, [id]: "loading" }));
    try {
      const detail = await client.invoke<LearningDetail>(Cmd.getTotalRecallEpisodeLearningDetail, { episodeId: id });
      setDetails((d) => ({ ...d, [id]: detail }));
    } catch (error) {
      setDetails(({ [id]: _, ...rest }) => rest);
      showFlash("error", t("recall.failed", errorText(error)));
    }
  };
  const hideDetail = (id: string) => setDetails(({ [id]: _, ...rest }) => rest);
  // Waits for the run: its snapshots keep the row's state current meanwhile.
  const learn = async (ep: RecallEpisode) => {
    try {
      const retry = learningState(ep.status) !== "notStarted";
      const detail = await client.invoke<LearningDetail>(Cmd.runTotalRecallEpisodeLearning, { episodeId: ep.id, retry });
      setDetails((d) => ({ ...d, [ep.id]: detail }));
      if (detail.status === "failed") showFlash("error", t("recall.learnFailedRun", detail.failure_reason ?? detail.status_label));
      else showFlash("ok", t("recall.learnDone"));
    } catch (error) {
      showFlash("error", t("recall.learnFailedRun", errorText(error)));
    }
  };

  const days = groupByDay(episodes ?? []);
  return (
    <Page title={t("nav.recall")} intro={t("recall.intro")}>
      <Flash flash={flash} testId="recall-flash" />
      <Card title={t("recall.switchTitle")} testId="recall-switch-card" actions={<Button onClick={() => void openFolder()} data-testid="recall-open-folder">{t("recall.openFolder")}</Button>}>
        {availability === "signedOut" && <Notice tone="info" testId="recall-gate">{t("recall.signedOut")}</Notice>}
        {availability === "notApproved" && <Notice tone="info" testId="recall-gate">{t("recall.notApproved")}</Notice>}
        <Switch label={t("recall.enable")} checked={on} disabled={availability !== "available" && !on} testId="recall-enabled" onChange={(v) => void save(["total_recall_enabled"], v)} />
        <p class="small" data-testid="recall-what">{t("recall.what")}</p>
        <p class="small muted" data-testid="recall-where">{t("recall.where")}</p>
      </Card>

      <Card title={t("recall.learnTitle")} testId="recall-learning-card">
        <Notice tone="info" testId="recall-learning-notice">{t("recall.learnNotice")}</Notice>
        <Switch label={t("recall.learnAuto")} checked={auto} disabled={!on && !auto} testId="recall-auto-learning" onChange={(v) => void save(["auto_learning_enabled"], v)} />
        {!on && <p class="small muted">{t("recall.learnNeedsRecall")}</p>}
      </Card>

      <Card title={t("recall.appsTitle")} description={t("recall.appsHelp")} testId="recall-apps">
        {BUILT_IN_APPS.map((id) => (
          <Switch key={id} label={t(`recall.app.${id}` as MessageKey)} checked={watched.includes(id)} testId={`recall-app-${id}`} onChange={(v) => void saveApps(custom, toggleApp(watched, id, v))} />
        ))}
        {/* Above the apps added: an app added grows the list below it, so
            "Add an app" stays under the pointer for the next one. */}
        {catalog === null ? (
          <Button onClick={() => void openCatalog()} data-testid="recall-add-app">{t("recall.addApp")}</Button>
        ) : (
          <div class="row">
            <label for="recall-catalog">{t("recall.chooseApp")}</label>
            <DropdownControl id="recall-catalog" value={choice} options={[{ value: "", label: "—" }, ...catalog.map((app) => ({ value: app.id, label: app.label }))]} onChange={setChoice} testId="recall-catalog" />
            <Button variant="primary" disabled={!choice} data-testid="recall-catalog-add" onClick={() => {
              const app = catalog.find((a) => a.id === choice);
              if (!app) return;
              const r = addCustomApp(custom, watched, app);
              setChoice("");
              void saveApps(r.apps, r.enabled);
            }}>{t("recall.addApp")}</Button>
          </div>
        )}
        {catalogError && <Notice tone="error">{t("recall.catalogFailed", catalogError)}</Notice>}
        {custom.map((app) => (
          <div class="row" key={app.id}>
            <span>{app.label}</span>
            <Button variant="ghost" aria-label={t("recall.removeApp", app.label)} data-testid={`recall-remove-${app.id}`} onClick={() => { const r = removeCustomApp(custom, watched, app.id); void saveApps(r.apps, r.enabled); }}>
              {t("action.delete")}
            </Button>
          </div>
        ))}
      </Card>

      <Card title={t("recall.statsTitle")} testId="recall-stats">
        {stats === null ? <p class="muted">{t("common.loading")}</p> : (
          <>
            <p data-testid="recall-stats-events">{t("recall.statsEvents", stats.total_events, stats.today_events)}</p>
            <p class="muted small">{t("recall.statsBytes", formatBytes(stats.total_bytes))} · {t("recall.statsTokens", stats.learning_total_tokens)}</p>
            {stats.errors && stats.errors.length > 0 && <Notice tone="error" testId="recall-stats-errors">{t("recall.statsErrors", stats.errors.join("; "))}</Notice>}
          </>
        )}
      </Card>

      <Card title={t("recall.timelineTitle")} testId="recall-timeline" actions={
        <Button variant="danger" disabled={!episodes || episodes.length === 0} onClick={() => setConfirm({ kind: "clear" })} data-testid="recall-clear">{t("recall.clear")}</Button>
      }>
        {loadError && <Notice tone="error" testId="recall-error">{t("recall.loadFailed", loadError)}</Notice>}
        {episodes === null ? <p class="muted">{t("common.loading")}</p> : days.length === 0 ? (
          <p class="muted" data-testid="recall-empty">{t("recall.timelineEmpty")}</p>
        ) : days.map((day) => (
          <section key={day.day} class="recall-day" aria-label={day.day}>
            <h3>{day.day}</h3>
            <ol class="records">
              {day.episodes.map((ep) => (
                <li key={ep.id} class="record" data-testid="recall-episode">
                  <div class="recall-episode-head">
                    <span class="grow">{t("recall.episode", ep.app, time(ep.start_ms), time(ep.end_ms), ep.events.length)}</span>
                    <span class="muted small">{ep.status === "open" || ep.status === "closed" ? t(`recall.status.${ep.status}` as MessageKey) : null}</span>
                    <span class="muted small" data-testid="recall-learning-state">{t(`recall.learnState.${learningState(ep.status)}` as MessageKey)}</span>
                    <Button disabled={learningState(ep.status) === "learning"} onClick={() => void learn(ep)} data-testid="recall-learn">
                      {learningState(ep.status) === "notStarted" ? t("recall.learn") : t("recall.learnAgain")}
                    </Button>
                    <Button variant="ghost" aria-expanded={details[ep.id] !== undefined} onClick={() => (details[ep.id] ? hideDetail(ep.id) : void showDetail(ep.id))} data-testid="recall-learn-details">
                      {details[ep.id] ? t("recall.learnHide") : t("recall.learnDetails")}
                    </Button>
                    <Button variant="ghost" onClick={() => setConfirm({ kind: "delete", episode: ep })} data-testid="recall-delete">{t("recall.deleteEpisode")}</Button>
                  </div>
                  {details[ep.id] === "loading" && <p class="muted small">{t("common.loading")}</p>}
                  {details[ep.id] && details[ep.id] !== "loading" && <LearningView detail={details[ep.id] as LearningDetail} />}
                  <div class="recall-thumbs">
                    {ep.events.slice(-THUMBS_PER_EPISODE).map((e) => <Thumb key={e.id} event={e} />)}
                  </div>
                </li>
              ))}
            </ol>
          </section>
        ))}
      </Card>

      <ConfirmDialog
        open={confirm !== null}
        title={confirm?.kind === "clear" ? t("recall.clearTitle") : t("recall.deleteTitle")}
        text={confirm?.kind === "clear" ? t("recall.clearText") : t("recall.deleteText")}
        confirmLabel={confirm?.kind === "clear" ? t("recall.clear") : t("action.delete")}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          const c = confirm;
          setConfirm(null);
          if (c?.kind === "clear") void act(() => client.invoke(Cmd.clearTotalRecallEvents), "recall.cleared");
          else if (c) void act(() => client.invoke(Cmd.deleteTotalRecallEpisode, { episodeId: c.episode.id }), "recall.deleted");
        }}
      />
    </Page>
  );
}
