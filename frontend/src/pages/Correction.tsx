// Correction by a language model, and the user's normalisation rules.
import { useState } from "preact/hooks";
import { errorText } from "../bridge/client";
import { Cmd, SaveSource } from "../bridge/names";
import { type AppConfig, type JsonObject, bool, getIn, setIn, str } from "../config/store";
import { t } from "../i18n/i18n";
import { aiSpec, fallbackAiProviderIds, isValidEndpoint, parseModelList } from "../logic/providers";
import { Button, Card, Flash, Notice, Page, Row, Select, Switch, TextField, useFlash, reportSave } from "../ui/components";
import { Dropdown, DropdownControl } from "../ui/Dropdown";
import { useConfig, useProviderIds, useServices } from "../ui/context";

interface OpenRouterEndpoint {
  name: string;
  provider_name: string;
  tag: string;
  status: number | null;
  uptime_last_30m: number | null;
  latency_last_30m: { p50: number | null } | null;
}

const ORGANIZE_LEVELS = ["raw", "light", "strong"] as const;

export function Correction() {
  const { store } = useServices();
  const config = useConfig();
  const [flash, showFlash] = useFlash();
  const ids = useProviderIds(Cmd.getAvailableAiProviders, fallbackAiProviderIds);

  const save = async (change: (c: AppConfig) => AppConfig): Promise<string | null> => {
    const saved = await store.update(change, SaveSource.correction);
    reportSave(showFlash, saved);
    return saved.ok ? null : saved.error ?? "";
  };

  const enabled = bool(config, ["ai", "correction", "enabled"]);
  const provider = str(config, ["ai", "correction", "provider"]);
  const options = [
    { value: "", label: t("correction.chooseProvider") },
    ...ids.map((id) => ({ value: id, label: aiSpec(id)?.name ?? id })),
  ];
  if (provider && !options.some((o) => o.value === provider)) options.push({ value: provider, label: provider });
  const spec = aiSpec(provider);

  return (
    <Page title={t("nav.correction")} intro={t("correction.intro")}>
      <Flash flash={flash} testId="correction-flash" />
      <Card title={t("correction.ai")}>
        <Switch
          label={t("correction.enable")}
          help={t("correction.enableHelp")}
          checked={enabled}
          testId="correction-enabled"
          onChange={(on) => save((c) => setIn(c, ["ai", "correction", "enabled"], on))}
        />
        <Dropdown
          label={t("correction.provider")}
          value={provider}
          options={options}
          testId="correction-provider"
          onChange={(value) => save((c) => setIn(c, ["ai", "correction", "provider"], value || null))}
        />
        {/* Correction is on out of the box but waits for a provider: that is a
            next step to offer, not an error the user made. */}
        {enabled && !provider && <Notice tone="info" testId="correction-needs-provider">{t("correction.needsProvider")}</Notice>}
        {spec && <ProviderSettings id={spec.id} save={save} />}
        <Select
          label={t("correction.organize")}
          help={t("correction.organizeHelp")}
          value={str(config, ["voice_input_organize_level"], "light") || "light"}
          testId="organize-level"
          options={ORGANIZE_LEVELS.map((level) => ({ value: level, label: t(`correction.level.${level}`) }))}
          onChange={(value) => save((c) => ({ ...c, voice_input_organize_level: value }))}
        />
      </Card>
      <CorrectionTest />
      <Normalization save={save} />
    </Page>
  );
}

function ProviderSettings(props: { id: string; save: (change: (c: AppConfig) => AppConfig) => Promise<string | null> }) {
  const config = useConfig();
  const spec = aiSpec(props.id)!;
  const base = ["ai", "providers", props.id];
  const value = (key: string) => str(config, [...base, key]);
  const set = (key: string, v: unknown) => props.save((c) => setIn(c, [...base, key], v as never));
  if (spec.member) return <Notice tone="info">{t("correction.memberNote")}</Notice>;
  const models = (getIn(config ?? {}, [...base, "custom_models"]) as string[] | null | undefined) ?? [];
  const missingKey = !spec.keyless && value("api_key").trim() === "";
  return (
    <div class="subform" data-testid={`ai-settings-${props.id}`}>
      {/* The notice changes its words when the key is saved instead of going:
          the fields below stay where the user is about to click. */}
      {!spec.keyless &&
        (missingKey ? <Notice tone="warn" testId="ai-missing-key">{t("correction.needsKey", spec.name)}</Notice> : <Notice tone="ok" testId="ai-key-set">{t("common.keySet", spec.name)}</Notice>)}
      {!spec.keyless && <TextField label={t("field.apiKey")} value={value("api_key")} secret testId="ai-api-key" onCommit={(v) => set("api_key", v.trim() || null)} />}
      <TextField
        label={t("field.endpoint")}
        value={value("endpoint")}
        placeholder={t("field.defaultEndpoint")}
        testId="ai-endpoint"
        validate={(v) => (isValidEndpoint(v) ? null : t("field.badUrl"))}
        onCommit={(v) => set("endpoint", v.trim() || null)}
      />
      <TextField label={t("field.model")} value={value("model")} testId="ai-model" onCommit={(v) => set("model", v.trim() || null)} />
      <TextField
        label={t("field.customModels")}
        help={t("field.modelsHelp")}
        value={models.join(", ")}
        onCommit={(v) => {
          const list = parseModelList(v);
          return set("custom_models", list.length > 0 ? list : null);
        }}
      />
      {spec.apiVersion && <TextField label={t("field.apiVersion")} value={value("api_version")} onCommit={(v) => set("api_version", v.trim() || null)} />}
      {props.id === "openrouter" && <OpenRouterRoute model={value("model")} save={props.save} />}
    </div>
  );
}

// Which of OpenRouter's upstream providers serves the chosen model.
function OpenRouterRoute(props: { model: string; save: (change: (c: AppConfig) => AppConfig) => Promise<string | null> }) {
  const { client } = useServices();
  const config = useConfig();
  const [endpoints, setEndpoints] = useState<OpenRouterEndpoint[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const routePath = ["ai", "providers", "openrouter", "openrouter_routes", props.model];
  const route = (getIn(config ?? {}, routePath) as JsonObject | null | undefined) ?? {};
  const mode = typeof route.mode === "string" ? route.mode : "auto";
  const tag = typeof route.provider_tag === "string" ? route.provider_tag : "";

  const load = async () => {
    setLoading(true);
    setError(null);
    try {
      const list = await client.invoke<OpenRouterEndpoint[]>(Cmd.listOpenrouterModelEndpoints, { model: props.model });
      setEndpoints(Array.isArray(list) ? list : []);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  };
  const setRoute = (next: { mode: string; provider_tag: string | null }) =>
    props.save((c) => setIn(c, routePath, next.mode === "auto" ? null : { mode: next.mode, provider_tag: next.provider_tag }));

  if (!props.model) return <p class="muted small">{t("correction.routeNeedsModel")}</p>;
  const tags = endpoints ?? [];
  return (
    <div class="subform" data-testid="openrouter-route">
      <Select
        label={t("correction.route")}
        help={t("correction.routeHelp", props.model)}
        value={mode}
        testId="route-mode"
        options={[
          { value: "auto", label: t("correction.routeAuto") },
          { value: "prefer", label: t("correction.routePrefer") },
          { value: "only", label: t("correction.routeOnly") },
        ]}
        onChange={(value) => setRoute({ mode: value, provider_tag: tag || null })}
      />
      {mode !== "auto" && (
        <Row label={t("correction.routeProvider")} error={error}>
          <div class="button-row">
            {endpoints === null ? (
              <Button onClick={load} busy={loading} data-testid="load-endpoints">{t("correction.routeLoad")}</Button>
            ) : (
              <DropdownControl
                ariaLabel={t("correction.routeProvider")}
                value={tag}
                testId="route-provider"
                options={[
                  { value: "", label: t("correction.routeNone") },
                  ...tags.map((ep) => ({
                    value: ep.tag,
                    label:
                      ep.provider_name +
                      (ep.uptime_last_30m !== null && ep.uptime_last_30m !== undefined ? ` · ${ep.uptime_last_30m.toFixed(1)}%` : "") +
                      (ep.latency_last_30m?.p50 != null ? ` · ${Math.round(ep.latency_last_30m.p50)} ms` : ""),
                  })),
                ]}
                onChange={(value) => setRoute({ mode, provider_tag: value || null })}
              />
            )}
          </div>
        </Row>
      )}
    </div>
  );
}

function CorrectionTest() {
  const { client, store } = useServices();
  const [text, setText] = useState("");
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [running, setRunning] = useState(false);
  const run = async () => {
    setRunning(true);
    setResult(null);
    try {
      const args: Record<string, unknown> = { config: store.config ?? {} };
      if (text.trim()) args.testText = text;
      const answer = await client.invoke<string>(Cmd.testAiCorrection, args);
      setResult({ ok: true, text: String(answer) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    } finally {
      setRunning(false);
    }
  };
  return (
    <Card title={t("correction.test")} description={t("correction.testHelp")} testId="correction-test">
      <label class="block-label" for="correction-test-text">{t("correction.testText")}</label>
      <textarea id="correction-test-text" rows={3} value={text} placeholder={t("correction.testPlaceholder")} onInput={(e) => setText(e.currentTarget.value)} data-testid="correction-test-text" />
      <div class="button-row">
        <Button onClick={run} busy={running} disabled={running} data-testid="run-correction-test">{t("correction.testRun")}</Button>
      </div>
      <div aria-live="polite">
        {result && (
          <Notice tone={result.ok ? "ok" : "error"} testId="correction-test-result">
            {result.ok ? <span class="pre">{result.text}</span> : result.text}
          </Notice>
        )}
      </div>
    </Card>
  );
}

function Normalization(props: { save: (change: (c: AppConfig) => AppConfig) => Promise<string | null> }) {
  const { client } = useServices();
  const config = useConfig();
  const [sample, setSample] = useState("");
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const rules = str(config, ["text_normalization_rules"]);
  const test = async () => {
    try {
      const answer = await client.invoke<string>(Cmd.testTextNormalization, { testText: sample, rulesText: rules });
      setResult({ ok: true, text: String(answer) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    }
  };
  return (
    <Card title={t("correction.rules")} description={t("correction.rulesHelp")} testId="normalization">
      <Switch
        label={t("correction.rulesEnable")}
        checked={bool(config, ["text_normalization_enabled"])}
        testId="rules-enabled"
        onChange={(on) => props.save((c) => ({ ...c, text_normalization_enabled: on }))}
      />
      <Switch
        label={t("correction.trailingPeriod")}
        checked={bool(config, ["remove_trailing_period"], true)}
        testId="remove-trailing-period"
        onChange={(on) => props.save((c) => ({ ...c, remove_trailing_period: on }))}
      />
      <TextField
        label={t("correction.rulesText")}
        help={t("correction.rulesFormat")}
        value={rules}
        multiline
        rows={5}
        testId="rules-text"
        onCommit={(v) => props.save((c) => ({ ...c, text_normalization_rules: v }))}
      />
      <label class="block-label" for="rules-sample">{t("correction.rulesSample")}</label>
      <input id="rules-sample" type="text" value={sample} onInput={(e) => setSample(e.currentTarget.value)} data-testid="rules-sample" />
      <div class="button-row">
        <Button onClick={test} data-testid="run-rules-test">{t("correction.rulesTest")}</Button>
      </div>
      <div aria-live="polite">
        {result && (
          <Notice tone={result.ok ? "ok" : "error"} testId="rules-test-result">
            {result.ok ? <span class="pre">{result.text}</span> : result.text}
          </Notice>
        )}
      </div>
    </Card>
  );
}

