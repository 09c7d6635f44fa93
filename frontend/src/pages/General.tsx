// Look, start-up, logging, dictation behaviour, recognition language, updates.
import { useEffect, useState } from "preact/hooks";
import { errorText, isMissingCommand } from "../bridge/client";
import { Cmd, Ev, SaveSource } from "../bridge/names";
import { bool, str } from "../config/store";
import { t } from "../i18n/i18n";
import { Button, Card, Flash, Notice, Page, Progress, Row, Select, Switch, useFlash } from "../ui/components";
import { useConfig, useEvent, useServices } from "../ui/context";
import { type DictationHint, dictationHint } from "../logic/hotkeys";
import { localModelFor, speechServiceReady } from "../logic/providers";

interface Language {
  code: string;
  name: string;
}

interface UpdateInfo {
  version: string;
  date?: string | null;
  body?: string | null;
}

type UpdatePhase =
  | { phase: "idle" }
  | { phase: "checking" }
  | { phase: "current" }
  | { phase: "available"; info: UpdateInfo }
  | { phase: "downloading"; info: UpdateInfo; received: number; total: number | null }
  | { phase: "installed"; info: UpdateInfo }
  | { phase: "failed"; message: string; info?: UpdateInfo };

export function General() {
  const { client, store, edition } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const [languages, setLanguages] = useState<Language[]>([]);
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const [autostartError, setAutostartError] = useState<string | null>(null);
  const [autostartUnavailable, setAutostartUnavailable] = useState<string | null>(null);
  const [version, setVersion] = useState<string>("");
  const [update, setUpdate] = useState<UpdatePhase>({ phase: "idle" });

  useEffect(() => {
    client.invoke<Language[]>(Cmd.getAvailableRecognitionLanguages).then((list) => setLanguages(Array.isArray(list) ? list : []), () => setLanguages([]));
    // Reading the setting is not something the user did: a failure says
    // quietly that the switch cannot be used, and names no command.
    client.invoke<boolean>(Cmd.autostartIsEnabled).then((on) => setAutostart(on === true), (error) => {
      setAutostart(null);
      setAutostartUnavailable(isMissingCommand(error) ? t("general.autostartNotOffered") : t("general.autostartUnavailable", errorText(error)));
    });
    client.invoke<string>(Cmd.appVersion).then((v) => setVersion(typeof v === "string" ? v : ""), () => setVersion(""));
  }, [client]);

  useEvent<{ chunkLength?: number; contentLength?: number | null }>(Ev.updateDownloadProgress, (payload) => {
    setUpdate((u) =>
      u.phase === "downloading"
        ? { ...u, received: u.received + (payload?.chunkLength ?? 0), total: payload?.contentLength ?? u.total }
        : u,
    );
  });

  // A save, then what the running program must do for it; the second step may
  // be missing from this build, which does not undo the saved choice.
  const save = async (path: string[], value: boolean | string, apply?: () => Promise<unknown>) => {
    const saved = await store.setPath(path, value, SaveSource.general);
    if (!saved.ok) {
      showFlash("error", t("common.saveFailed", saved.error ?? ""));
      return;
    }
    if (apply) {
      try {
        await apply();
      } catch (error) {
        showFlash("warn", isMissingCommand(error) ? t("common.appliesAfterRestart") : t("common.applyFailed", errorText(error)));
        return;
      }
    }
    showFlash("ok", t("common.saved"));
  };

  const setLogin = async (on: boolean) => {
    setAutostartError(null);
    try {
      await client.invoke(on ? Cmd.autostartEnable : Cmd.autostartDisable);
      setAutostart(on);
    } catch (error) {
      setAutostartError(errorText(error));
    }
  };

  const check = async () => {
    setUpdate({ phase: "checking" });
    try {
      const info = await client.invoke<UpdateInfo | null>(Cmd.checkForUpdate);
      setUpdate(info && typeof info.version === "string" ? { phase: "available", info } : { phase: "current" });
    } catch (error) {
      setUpdate({ phase: "failed", message: errorText(error) });
    }
  };

  const install = async (info: UpdateInfo) => {
    setUpdate({ phase: "downloading", info, received: 0, total: null });
    try {
      await client.invoke(Cmd.downloadAndInstallUpdate);
      setUpdate({ phase: "installed", info });
    } catch (error) {
      setUpdate({ phase: "failed", message: errorText(error), info });
    }
  };

  const theme = str(config, ["theme"], "system");
  const languageOptions = [{ value: "auto", label: t("general.languageAuto") }, ...languages.map((l) => ({ value: l.code, label: l.name }))];
  const language = str(config, ["language"], "auto");
  if (!languageOptions.some((o) => o.value === language)) languageOptions.push({ value: language, label: language });

  return (
    <Page title={t("nav.general")} intro={t("general.intro")}>
      <Flash flash={flash} testId="general-flash" />
      <GettingStarted />
      <Card title={t("general.appearance")}>
        <Select
          label={t("general.theme")}
          value={theme}
          testId="theme"
          options={[
            { value: "system", label: t("general.themeSystem") },
            { value: "light", label: t("general.themeLight") },
            { value: "dark", label: t("general.themeDark") },
          ]}
          onChange={(value) => save(["theme"], value, () => client.invoke(Cmd.setAppTheme, { theme: value }))}
        />
        <Switch
          label={t("general.showInTaskbar")}
          help={t("general.showInTaskbarHelp")}
          checked={bool(config, ["show_in_dock"], true)}
          testId="show-in-dock"
          onChange={(on) => save(["show_in_dock"], on, () => client.invoke(Cmd.setDockVisibility, { show: on }))}
        />
      </Card>

      <Card title={t("general.startup")}>
        <Row label={t("general.startAtLogin")} help={autostartUnavailable ?? t("general.startAtLoginHelp")} error={autostartError ? t("general.autostartUnavailable", autostartError) : null}>
          <input
            type="checkbox"
            role="switch"
            class="switch"
            aria-label={t("general.startAtLogin")}
            checked={autostart === true}
            disabled={autostart === null && (autostartError !== null || autostartUnavailable !== null)}
            data-testid="start-at-login"
            onChange={(e) => setLogin((e.currentTarget as HTMLInputElement).checked)}
          />
        </Row>
        <Switch
          label={t("general.silentStart")}
          help={t("general.silentStartHelp")}
          checked={bool(config, ["silent_start"])}
          testId="silent-start"
          onChange={(on) => save(["silent_start"], on)}
        />
      </Card>

      <Card title={t("general.dictation")}>
        <Select
          label={t("general.language")}
          help={t("general.languageHelp")}
          value={language}
          options={languageOptions}
          testId="language"
          onChange={(value) => save(["language"], value)}
        />
        <Select
          label={t("general.insertion")}
          value={bool(config, ["use_direct_input"]) ? "type" : "paste"}
          testId="insertion"
          options={[
            { value: "paste", label: t("general.insertPaste") },
            { value: "type", label: t("general.insertType") },
          ]}
          onChange={(value) => save(["use_direct_input"], value === "type")}
        />
        <Switch
          label={t("general.keepOnClipboard")}
          help={t("general.keepOnClipboardHelp")}
          checked={bool(config, ["save_transcription_to_clipboard"])}
          testId="keep-on-clipboard"
          onChange={(on) => save(["save_transcription_to_clipboard"], on)}
        />
      </Card>

      <Card title={t("general.logging")}>
        <Switch
          label={t("general.logToFile")}
          help={t("general.logToFileHelp")}
          checked={bool(config, ["enable_logging"], true)}
          testId="enable-logging"
          onChange={(on) => save(["enable_logging"], on)}
        />
        <Row label={t("general.logFolder")}>
          <Button
            data-testid="open-log-folder"
            onClick={() =>
              client.invoke(Cmd.openLogDir).catch((error) => showFlash(isMissingCommand(error) ? "warn" : "error", t("common.actionFailed", errorText(error))))
            }
          >
            {t("general.openLogFolder")}
          </Button>
        </Row>
      </Card>

      <Card title={t("general.updates")} testId="updates">
        <Row label={t("general.version")}>
          <span data-testid="app-version">{version || "—"}</span>
        </Row>
        <UpdateView update={update} onCheck={check} onInstall={install} onRestart={() => client.invoke(Cmd.processRestart).catch((error) => setUpdate({ phase: "failed", message: errorText(error) }))} />
      </Card>

      <Card title={t("general.about")}>
        <div class="link-row">
          {([
            ["general.website", edition.website_url],
            ["general.help", edition.help_center_url],
            ["general.privacy", edition.privacy_url],
            ["general.terms", edition.terms_url],
          ] as const)
            .filter(([, url]) => !!url)
            .map(([label, url]) => (
              <Button key={label} variant="ghost" onClick={() => client.invoke(Cmd.openUrl, { url }).catch((error) => showFlash("error", t("common.actionFailed", errorText(error))))}>
                {t(label)}
              </Button>
            ))}
        </div>
      </Card>
    </Page>
  );
}

function UpdateView(props: { update: UpdatePhase; onCheck: () => void; onInstall: (info: UpdateInfo) => void; onRestart: () => void }) {
  const u = props.update;
  // The buttons come first and the one clicked keeps its place: what the
  // check or the download answers appears under them.
  return (
    <div class="update" aria-live="polite" data-testid="update-state">
      <div class="button-row">
        {u.phase === "installed" ? (
          <Button variant="primary" onClick={props.onRestart}>{t("general.restartNow")}</Button>
        ) : (
          <Button onClick={props.onCheck} disabled={u.phase === "checking" || u.phase === "downloading"} busy={u.phase === "checking"} data-testid="check-update">
            {u.phase === "checking" ? t("general.checking") : t("general.checkForUpdates")}
          </Button>
        )}
        {u.phase === "available" || (u.phase === "failed" && u.info) ? (
          <Button variant="primary" onClick={() => props.onInstall(u.phase === "available" ? u.info : (u as { info: UpdateInfo }).info)}>
            {t("general.installUpdate")}
          </Button>
        ) : null}
      </div>
      {u.phase === "current" && <Notice tone="ok">{t("general.upToDate")}</Notice>}
      {u.phase === "available" && (
        <Notice tone="info">
          <strong>{t("general.updateAvailable", u.info.version)}</strong>
          {u.info.body && <p class="small pre">{u.info.body}</p>}
        </Notice>
      )}
      {u.phase === "downloading" && (
        <div class="stack">
          <span>{t("general.downloadingUpdate", u.info.version)}</span>
          <Progress
            value={u.total ? (u.received / u.total) * 100 : 0}
            label={t("general.updateProgress")}
            testId="update-progress"
          />
        </div>
      )}
      {u.phase === "installed" && <Notice tone="ok">{t("general.updateInstalled", u.info.version)}</Notice>}
      {u.phase === "failed" && <Notice tone="error">{u.message}</Notice>}
    </div>
  );
}

// What a new user does next: a speech service that can recognise, then the
// hotkey as this keyboard names it. Once the service is ready, only the
// hotkey is said.
function GettingStarted() {
  const { client } = useServices();
  const config = useConfig();
  const model = localModelFor(config);
  const [installed, setInstalled] = useState<boolean | null>(null);
  const probe = (modelType: string) =>
    client.invoke<{ downloaded?: boolean }>(Cmd.checkModelStatus, { modelType }).then(
      (status) => setInstalled(status?.downloaded === true),
      () => setInstalled(false),
    );
  useEffect(() => {
    setInstalled(null);
    if (model) void probe(model);
  }, [client, model]);
  useEvent<{ modelType?: string; stage?: string }>(Ev.modelDownloadStatus, (payload) => {
    if (model && payload?.modelType === model && payload.stage === "completed") void probe(model);
  });

  if (model && installed === null) return null;
  const ready = speechServiceReady(config, installed === true);
  const hint = dictationHint(config);
  const hotkeyStep = (h: DictationHint | null, isReady: boolean) => {
    if (!h) return t("start.noHotkey");
    if (isReady) return h.how === "hold" ? t("start.readyHold", h.keys) : t("start.readyPress", h.keys);
    return h.how === "hold" ? t("start.stepHold", h.keys) : t("start.stepPress", h.keys);
  };
  if (ready) {
    return (
      <Notice tone="ok" testId="getting-started">
        {hotkeyStep(hint, true)}
      </Notice>
    );
  }
  return (
    <Card title={t("start.title")} testId="getting-started">
      <ol class="steps">
        <li>
          {t("start.stepModel")}{" "}
          <Button variant="primary" onClick={() => (location.hash = "#/speech")} data-testid="open-speech">{t("start.openSpeech")}</Button>
        </li>
        <li>{hotkeyStep(hint, false)}</li>
      </ol>
    </Card>
  );
}
