// Input device, live level, test recording and the audio thread's warnings.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, Ev, SaveSource } from "../bridge/names";
import { bool, str } from "../config/store";
import { t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import { levelPercent } from "../logic/audio";
import { wavBlob } from "../logic/history";
import type { DeviceWarning, WarningKind } from "../logic/warnings";
import { Button, Card, Flash, Notice, Page, Switch, useFlash, reportSave } from "../ui/components";
import { useConfig, useEvent, useServices } from "../ui/context";

interface AudioDevice {
  id: string;
  name: string;
  device_type: string;
  score: number;
  is_default: boolean;
  resolved_device_name?: string;
}

// The automatic entry: the system's default input.
const AUTOMATIC = "system";

const WARNING_TEXT: Record<WarningKind, MessageKey> = {
  fallback: "mic.warnFallback",
  "auto-reverted": "mic.warnAutoReverted",
  disconnected: "mic.warnDisconnected",
  "stream-error": "mic.warnStreamError",
  "low-volume": "mic.warnLowVolume",
  "recording-error": "mic.warnRecordingError",
};

// The microphone test: it records, keeps the recording for playback and
// ends; nothing is recognised or pasted and the history does not see it.
type TestPhase = "idle" | "recording" | "saving" | "done";

export function Microphone() {
  const { client, store, warnings } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const [devices, setDevices] = useState<AudioDevice[] | null>(null);
  const [listError, setListError] = useState<string | null>(null);
  const [level, setLevel] = useState(0);
  const [meterError, setMeterError] = useState<string | null>(null);
  const [permission, setPermission] = useState<string | null>(null);
  const [warningList, setWarningList] = useState<readonly DeviceWarning[]>(warnings.items);
  const [test, setTestState] = useState<TestPhase>("idle");
  const [testAudio, setTestAudio] = useState<number[] | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);
  const [playingBack, setPlayingBack] = useState(false);
  // Read by event handlers between renders, so kept in step at once.
  const testPhase = useRef<TestPhase>("idle");
  const setTest = (phase: TestPhase) => {
    testPhase.current = phase;
    setTestState(phase);
  };

  const selected = str(config, ["audio_device"], AUTOMATIC) || AUTOMATIC;

  const loadDevices = useCallback(async () => {
    try {
      const list = await client.invoke<AudioDevice[]>(Cmd.listAudioDevices);
      setDevices(Array.isArray(list) ? list : []);
      setListError(null);
    } catch (error) {
      setDevices([]);
      setListError(errorText(error));
    }
  }, [client]);

  // The device list and the level meter run while this page is open.
  useEffect(() => {
    void loadDevices();
    client.invoke(Cmd.startDeviceMonitoring).catch(() => null);
    client.invoke<string>(Cmd.getMicrophonePermissionStatus).then((s) => setPermission(typeof s === "string" ? s : null), () => setPermission(null));
    return () => {
      client.invoke(Cmd.stopDeviceMonitoring).catch(() => null);
    };
  }, [client, loadDevices]);

  useEffect(() => {
    setMeterError(null);
    client.invoke(Cmd.startVolumeMonitoring, { deviceId: selected }).catch((error) => setMeterError(errorText(error)));
    return () => {
      client.invoke(Cmd.stopVolumeMonitoring).catch(() => null);
    };
  }, [client, selected]);

  useEffect(() => warnings.subscribe(() => setWarningList([...warnings.items])), [warnings]);
  useEffect(() => () => stopPlayback(), []);

  // A fresh list or a level that arrives means the earlier failure is over.
  useEvent<AudioDevice[]>(Ev.audioDevicesChanged, (list) => {
    if (!Array.isArray(list)) return;
    setDevices(list);
    setListError(null);
  });
  useEvent<{ rms_level?: number }>(Ev.realTimeVolume, (payload) => {
    setLevel(levelPercent(payload?.rms_level ?? 0));
    setMeterError(null);
  });
  useEvent<string | null>(Ev.audioDeviceAutoReverted, () => void store.load());

  // The test's capture has ended (stopped, at the limit or cancelled): its
  // recording, if one was kept, comes back for playback.
  const fetchTest = async () => {
    try {
      const bytes = await client.invoke<number[] | null>(Cmd.getTestRecording);
      if (testPhase.current !== "recording" && testPhase.current !== "saving") return;
      if (Array.isArray(bytes) && bytes.length > 0) {
        setTestAudio(bytes);
        setTest("done");
      } else {
        setTest("idle");
      }
    } catch (error) {
      setTest("idle");
      showFlash("error", t("mic.testFailed", errorText(error)));
    }
  };
  useEvent<string>(Ev.recordingStatusChanged, (status) => {
    if (status === "idle" && (testPhase.current === "recording" || testPhase.current === "saving")) void fetchTest();
  });

  const choose = async (deviceId: string) => {
    const saved = await store.storeThrough(
      () => client.invoke(Cmd.setAudioDevice, { deviceId }),
      (c) => ({ ...c, audio_device: deviceId }),
      SaveSource.microphone,
    );
    // A new choice answers the warnings about the old one.
    if (saved.ok) warnings.clear(["fallback", "auto-reverted"]);
    reportSave(showFlash, saved);
  };

  const toggleTest = async () => {
    const starting = testPhase.current !== "recording";
    try {
      await client.invoke(Cmd.toggleTestRecording);
      if (starting) {
        stopPlayback();
        setTestAudio(null);
        setTest("recording");
        return;
      }
      if (testPhase.current !== "recording") return;  // its end was already heard
      setTest("saving");
      // A stop too soon after the start is refused and the test records on;
      // one that went through may have ended before this answer came.
      const status = await client.invoke<string>(Cmd.getRecordingStatus).catch(() => null);
      if (status === "recording") setTest("recording");
      else if (status === "idle" && (testPhase.current as TestPhase) === "saving") void fetchTest();
    } catch (error) {
      setTest("idle");
      showFlash("error", t("mic.testFailed", errorText(error)));
    }
  };

  // One playback at a time: a second press stops it.
  const stopPlayback = () => {
    const player = audio.current;
    audio.current = null;
    if (player) {
      player.pause();
      player.onended = null;
      URL.revokeObjectURL(player.src);
    }
    setPlayingBack(false);
  };

  const togglePlayback = async (bytes: number[]) => {
    if (audio.current) {
      stopPlayback();
      return;
    }
    const url = URL.createObjectURL(wavBlob(bytes));
    const player = new Audio(url);
    player.onended = () => {
      if (audio.current === player) stopPlayback();
    };
    audio.current = player;
    setPlayingBack(true);
    try {
      await player.play();
    } catch (error) {
      if (audio.current === player) stopPlayback();
      showFlash("error", t("history.playFailed", errorText(error)));
    }
  };

  const list = devices ?? [];
  const hasAutomatic = list.some((d) => d.id === AUTOMATIC);
  const entries: AudioDevice[] = hasAutomatic ? list : [{ id: AUTOMATIC, name: t("mic.automatic"), device_type: "", score: 0, is_default: true }, ...list];
  const known = entries.some((d) => d.id === selected);

  return (
    <Page title={t("nav.microphone")} intro={t("mic.intro")}>
      <Flash flash={flash} testId="mic-flash" />
      {permission && permission !== "authorized" && permission !== "unknown" && (
        <Notice tone="warn">
          {t("mic.permission", permission)}{" "}
          <Button onClick={() => client.invoke(Cmd.requestMicrophonePermission).then(() => client.invoke<string>(Cmd.getMicrophonePermissionStatus)).then((s) => setPermission(String(s))).catch((error) => showFlash("error", errorText(error)))}>
            {t("mic.requestPermission")}
          </Button>
        </Notice>
      )}
      {/* A banner comes when a device goes, not when the user acts: its
          place is kept while there is none, so neither its coming nor its
          dismissal moves the devices under the pointer. */}
      <div class="warning-slot" data-testid="mic-warnings">
        {warningList.map((w) => {
          const unplugged = w.kind === "disconnected" && !w.duringRecording;
          return (
            <Notice key={w.id} tone={unplugged || w.kind === "low-volume" || w.kind === "fallback" || w.kind === "auto-reverted" ? "warn" : "error"} onDismiss={() => warnings.dismiss(w.id)} testId={`warning-${w.kind}`}>
              {t(unplugged ? "mic.warnUnplugged" : WARNING_TEXT[w.kind], w.detail ?? "")}
            </Notice>
          );
        })}
        {warningList.length === 0 && (
          <div class="warning-space" aria-hidden="true">
            <Notice tone="warn" onDismiss={() => undefined}>{t("mic.warnUnplugged")}</Notice>
          </div>
        )}
      </div>
      <Card title={t("mic.device")} description={t("mic.deviceHelp")} testId="devices">
        {listError && <Notice tone="error">{t("mic.listFailed", listError)}</Notice>}
        {devices === null ? (
          <p class="muted">{t("common.loading")}</p>
        ) : (
          <fieldset class="device-list">
            <legend class="visually-hidden">{t("mic.device")}</legend>
            {entries.map((d) => (
              <label key={d.id} class={`device ${d.id === selected ? "selected" : ""}`}>
                <input type="radio" name="device" value={d.id} checked={d.id === selected} onChange={() => choose(d.id)} data-testid={`device-${d.id}`} />
                <span class="device-name">
                  {d.id === AUTOMATIC ? t("mic.automatic") : d.name}
                  {d.id === AUTOMATIC && d.resolved_device_name && <span class="muted small"> — {d.resolved_device_name}</span>}
                  {d.id !== AUTOMATIC && d.is_default && <span class="badge">{t("mic.systemDefault")}</span>}
                </span>
              </label>
            ))}
            {!known && (
              <label class="device selected">
                <input type="radio" name="device" value={selected} checked onChange={() => undefined} />
                <span class="device-name">{selected} <span class="badge warn">{t("mic.unavailable")}</span></span>
              </label>
            )}
          </fieldset>
        )}
      </Card>

      <Card title={t("mic.level")} description={t("mic.levelHelp")}>
        <div class="meter-wrap">
          <div class="meter" role="meter" aria-label={t("mic.level")} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(level)} data-testid="level-meter">
            <div class="meter-fill" style={{ width: `${level}%` }} />
          </div>
          <span class="muted small" aria-hidden="true">{Math.round(level)}%</span>
        </div>
        {/* Its line is kept while the meter works: a failure moves nothing below it. */}
        <div class="meter-status">{meterError && <p class="field-error" role="alert">{t("mic.meterFailed", meterError)}</p>}</div>
      </Card>

      <Card title={t("mic.test")} description={t("mic.testHelp")} testId="mic-test">
        <div class="button-row">
          <Button variant={test === "recording" ? "danger" : "primary"} onClick={toggleTest} disabled={test === "saving"} data-testid="test-recording" aria-pressed={test === "recording"}>
            {test === "recording" ? t("mic.stopTest") : t("mic.startTest")}
          </Button>
          {testAudio && (
            <Button onClick={() => void togglePlayback(testAudio)} aria-pressed={playingBack} disabled={test === "recording"} data-testid="test-playback">
              {playingBack ? t("mic.stopPlayBack") : t("mic.playBack")}
            </Button>
          )}
        </div>
        <div aria-live="polite" data-testid="test-state">
          {test === "recording" && <p class="muted">{t("mic.testRecording")}</p>}
          {test === "saving" && <p class="muted">{t("mic.testWaiting")}</p>}
          {test === "done" && <p class="muted">{playingBack ? t("mic.testPlaying") : t("mic.testDone")}</p>}
        </div>
        <Switch
          label={t("mic.mute")}
          help={t("mic.muteHelp")}
          checked={bool(config, ["mute_while_recording"])}
          testId="mute-while-recording"
          onChange={async (on) => {
            const saved = await store.setPath(["mute_while_recording"], on, SaveSource.microphone);
            reportSave(showFlash, saved);
          }}
        />
      </Card>
    </Page>
  );
}
