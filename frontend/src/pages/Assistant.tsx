// The voice assistant: which model answers (provider, model and key, with a
// test), how a request is started, and whether it sees the screen and the
// user's skills.
import { useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, SaveSource } from "../bridge/names";
import { type AppConfig, bool, setIn, str } from "../config/store";
import { t } from "../i18n/i18n";
import { aiSpec, fallbackAiProviderIds } from "../logic/providers";
import { Button, Card, Flash, Notice, Page, Select, Switch, TextField, useFlash, reportSave } from "../ui/components";
import { useConfig, useProviderIds, useServices } from "../ui/context";

const BASE = ["ai", "input_assistant"];

export function Assistant() {
  const { store } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const ids = useProviderIds(Cmd.getAvailableAiProviders, fallbackAiProviderIds);

  const save = async (change: (c: AppConfig) => AppConfig): Promise<string | null> => {
    const saved = await store.update(change, SaveSource.assistant);
    reportSave(showFlash, saved);
    return saved.ok ? null : saved.error ?? "";
  };

  const raw = str(config, [...BASE, "provider"]);
  const provider = raw === "none" ? "" : raw;
  const options = [
    { value: "", label: t("assistant.chooseProvider") },
    ...ids.map((id) => ({ value: id, label: aiSpec(id)?.name ?? id })),
  ];
  if (provider && !options.some((o) => o.value === provider)) options.push({ value: provider, label: provider });
  const spec = aiSpec(provider);
  const keyPath = ["ai", "providers", provider, "api_key"];
  const missingKey = !!spec && !spec.keyless && !spec.member && str(config, keyPath).trim() === "";

  return (
    <Page title={t("nav.assistant")} intro={t("assistant.intro")}>
      <Flash flash={flash} testId="assistant-flash" />
      <Card title={t("assistant.model")} description={t("assistant.modelHelp")} testId="assistant-model">
        <Select
          label={t("assistant.provider")}
          value={provider}
          options={options}
          testId="assistant-provider"
          onChange={(value) => save((c) => setIn(c, [...BASE, "provider"], value || null))}
        />
        {!provider && <Notice tone="info" testId="assistant-needs-provider">{t("assistant.needsProvider")}</Notice>}
        {spec && (
          <div class="subform" data-testid="assistant-provider-settings">
            {missingKey && <Notice tone="warn" testId="assistant-missing-key">{t("assistant.needsKey", spec.name)}</Notice>}
            {spec.member && <Notice tone="info">{t("assistant.memberNote")}</Notice>}
            {!spec.keyless && !spec.member && (
              <TextField
                label={t("field.apiKey")}
                value={str(config, keyPath)}
                secret
                testId="assistant-api-key"
                onCommit={(v) => save((c) => setIn(c, keyPath, v.trim() || null))}
              />
            )}
            <TextField
              label={t("field.model")}
              help={t("assistant.modelFieldHelp")}
              value={str(config, [...BASE, "model"])}
              testId="assistant-model-name"
              onCommit={(v) => save((c) => setIn(c, [...BASE, "model"], v.trim() || null))}
            />
          </div>
        )}
        <ModelTest />
      </Card>
      <Card title={t("assistant.trigger")} testId="assistant-trigger">
        <p>{t("assistant.triggerHelp")}</p>
        <div class="button-row">
          <a class="button" href="#/hotkeys" data-testid="assistant-open-hotkeys">{t("assistant.openHotkeys")}</a>
        </div>
      </Card>
      <Card title={t("assistant.context")} testId="assistant-context">
        <Switch
          label={t("assistant.screenshot")}
          help={t("assistant.screenshotHelp")}
          checked={bool(config, [...BASE, "use_screenshot"], true)}
          testId="assistant-screenshot"
          onChange={(on) => save((c) => setIn(c, [...BASE, "use_screenshot"], on))}
        />
        <p class="muted small">{t("assistant.skillsHelp")}</p>
        <div class="button-row">
          <a class="button" href="#/memory" data-testid="assistant-open-skills">{t("assistant.openSkills")}</a>
        </div>
      </Card>
    </Page>
  );
}

function ModelTest() {
  const { client, store } = useServices();
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [running, setRunning] = useState(false);
  const run = async () => {
    setRunning(true);
    setResult(null);
    try {
      const answer = await client.invoke<string>(Cmd.testAiChat, {
        config: store.config ?? {},
        context: t("assistant.testContext"),
        question: t("assistant.testQuestion"),
      });
      setResult({ ok: true, text: String(answer) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    } finally {
      setRunning(false);
    }
  };
  return (
    <div class="subform">
      <div class="button-row">
        <Button onClick={run} busy={running} disabled={running} data-testid="assistant-test">{t("assistant.test")}</Button>
      </div>
      <div aria-live="polite">
        {result && (
          <Notice tone={result.ok ? "ok" : "error"} testId="assistant-test-result">
            {result.ok ? <span class="pre">{result.text}</span> : result.text}
          </Notice>
        )}
      </div>
    </div>
  );
}
