// The keyboard hotkeys (captured by pressing them) and the mouse trigger.
import { useEffect, useMemo, useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, SaveSource } from "../bridge/names";
import { type AppConfig, bool } from "../config/store";
import { t } from "../i18n/i18n";
import type { MessageKey } from "../i18n/messages";
import {
  type CaptureState,
  type HotkeySlot,
  HotkeyCapture,
  PRESS_ACTIONS,
  comboText,
  isUnified,
  pressAction,
  readCombo,
  withCombo,
} from "../logic/hotkeys";
import { Button, Card, Flash, Page, Row, Select, Switch, useFlash, reportSave } from "../ui/components";
import { useConfig, useServices } from "../ui/context";

const ACTION_LABELS: Record<string, MessageKey> = {
  VoiceInput: "hotkeys.actionVoiceInput",
  VoiceAssistant: "hotkeys.actionAssistant",
  None: "hotkeys.actionNone",
};

export function Hotkeys() {
  const { store, client } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const unified = isUnified(config);

  const save = async (change: (c: AppConfig) => AppConfig, source: string = SaveSource.hotkeys) => {
    const saved = await store.update(change, source);
    reportSave(showFlash, saved);
    if (saved.ok) await client.invokeOr(Cmd.restartKeyboardMonitor, {}, null).catch(() => null);
  };

  const setMouse = async (enabled: boolean) => {
    const buttons = enabled ? { recording_button: "middle", freemode_button: "middle" } : { recording_button: null, freemode_button: null };
    const saved = await store.storeThrough(
      () => client.invoke(Cmd.updateMouseConfig, { enabled, config: buttons }),
      (c) => ({ ...c, enable_mouse_trigger: enabled, mouse_trigger: enabled ? buttons : null }),
      SaveSource.hotkeys,
    );
    reportSave(showFlash, saved);
  };

  return (
    <Page title={t("nav.hotkeys")} intro={t("hotkeys.intro")}>
      <Flash flash={flash} testId="hotkeys-flash" />
      <Card title={t("hotkeys.keyboard")}>
        <Select
          label={t("hotkeys.mode")}
          help={unified ? t("hotkeys.modeUnifiedHelp") : t("hotkeys.modeDualHelp")}
          value={unified ? "unified" : "dual"}
          testId="hotkey-mode"
          options={[
            { value: "unified", label: t("hotkeys.modeUnified") },
            { value: "dual", label: t("hotkeys.modeDual") },
          ]}
          onChange={(value) =>
            save((c) => {
              if (value === "unified") {
                const combo = readCombo(c, "unified_hotkey") ?? readCombo(c, "recording_hotkey") ?? { keys: ["RCmd"], block_keys: true };
                return { ...c, unified_hotkey_mode: "ShortPressRecord", unified_hotkey: { keys: combo.keys, block_keys: combo.block_keys ?? true } };
              }
              const combo = readCombo(c, "recording_hotkey") ?? readCombo(c, "unified_hotkey");
              return { ...c, unified_hotkey_mode: null, recording_hotkey: combo ? { keys: combo.keys, block_keys: combo.block_keys ?? true } : null };
            }, SaveSource.hotkeyLayout)
          }
        />
        {unified ? (
          <>
            <HotkeyField slot="unified_hotkey" label={t("hotkeys.unifiedKey")} help={t("hotkeys.unifiedKeyHelp")} />
            <Select
              label={t("hotkeys.shortPress")}
              value={pressAction(config, "short")}
              testId="short-press-action"
              options={PRESS_ACTIONS.map((a) => ({ value: a, label: t(ACTION_LABELS[a]) }))}
              onChange={(value) => save((c) => ({ ...c, short_press_action: value }))}
            />
            <Select
              label={t("hotkeys.longPress")}
              value={pressAction(config, "long")}
              testId="long-press-action"
              options={PRESS_ACTIONS.map((a) => ({ value: a, label: t(ACTION_LABELS[a]) }))}
              onChange={(value) => save((c) => ({ ...c, long_press_action: value }))}
            />
          </>
        ) : (
          <>
            <HotkeyField slot="recording_hotkey" label={t("hotkeys.holdKey")} help={t("hotkeys.holdKeyHelp")} />
            <HotkeyField slot="freemode_hotkey" label={t("hotkeys.toggleKey")} help={t("hotkeys.toggleKeyHelp")} />
          </>
        )}
        <Switch
          label={t("hotkeys.escCancel")}
          help={t("hotkeys.escCancelHelp")}
          checked={bool(config, ["esc_cancel_enabled"], true)}
          testId="esc-cancel"
          onChange={(on) => save((c) => ({ ...c, esc_cancel_enabled: on }))}
        />
      </Card>

      <Card title={t("hotkeys.mouse")} description={t("hotkeys.mouseHelp")}>
        <Switch
          label={t("hotkeys.mouseTrigger")}
          checked={bool(config, ["enable_mouse_trigger"])}
          testId="mouse-trigger"
          onChange={setMouse}
        />
      </Card>
    </Page>
  );
}

// One stored combination with its capture. Errors of the capture, the check
// and the save stay next to it.
function HotkeyField(props: { slot: HotkeySlot; label: string; help: string }) {
  const { client, store } = useServices();
  const config = useConfig();
  const [state, setState] = useState<CaptureState>({ phase: "idle" });

  const capture = useMemo(
    () =>
      new HotkeyCapture(
        client,
        async (keys) => {
          const current = store.config;
          if (!current) return t("config.notLoaded");
          const candidate = withCombo(current, props.slot, keys);
          try {
            await client.invokeOr(Cmd.validateHotkeyConfig, { config: candidate }, null);
          } catch (error) {
            return errorText(error);
          }
          const saved = await store.update(() => candidate, SaveSource.hotkeys);
          return saved.ok ? null : saved.error ?? "";
        },
        setState,
      ),
    [client, store, props.slot],
  );
  useEffect(() => () => capture.dispose(), [capture]);

  const combo = readCombo(config, props.slot);
  const id = `hotkey-${props.slot}`;
  const listening = state.phase === "listening";
  const shown = state.phase === "idle" ? comboText(combo?.keys) : comboText(state.keys);
  return (
    <Row label={props.label} help={props.help} htmlFor={id} error={state.phase === "error" ? state.message : null}>
      <div class="hotkey" data-testid={id}>
        <output id={id} class={`keycaps ${listening ? "listening" : ""}`} aria-live="polite">
          {shown || (listening ? t("hotkeys.pressKeys") : t("hotkeys.notSet"))}
        </output>
        {listening ? (
          <Button onClick={() => void capture.cancel()} data-testid={`${id}-cancel`}>{t("action.cancel")}</Button>
        ) : (
          <Button onClick={() => void capture.start()} disabled={state.phase === "checking"} data-testid={`${id}-change`} aria-label={`${t("hotkeys.change")}: ${props.label}`}>
            {t("hotkeys.change")}
          </Button>
        )}
      </div>
    </Row>
  );
}
