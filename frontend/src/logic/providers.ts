// The speech and language-model services the settings offer: one row each,
// with the configuration section that holds its settings and the fields a
// user fills in. Identifiers, sections and keys are config.json's own.
import { type AppConfig, type Json, getIn } from "../config/store";
import { currentLocale, t } from "../i18n/i18n";

export type FieldKind = "secret" | "url" | "text" | "choice";

export interface FieldSpec {
  key: string; // key inside the section
  kind: FieldKind;
  label: string; // message key suffix, see messages "field.*"
  choices?: readonly string[];
  required?: boolean;
  // Shown only when another key of the section has this value.
  when?: { key: string; value: string };
  placeholder?: string;
}

export interface AsrProviderSpec {
  id: string;
  name: string;
  kind: "local" | "cloud" | "member";
  section?: readonly string[]; // path of its settings in config.json
  fields: readonly FieldSpec[];
  streaming?: boolean;
}

// A service's name where the editions call it differently: the Chinese
// edition's own name, else the English one. Read when shown, as the edition
// is known only once the page has asked for it.
function say(zh: string, en: string): string {
  return currentLocale() === "zh" ? zh : en;
}

const KEY: FieldSpec = { key: "api_key", kind: "secret", label: "apiKey", required: true };
const ENDPOINT: FieldSpec = { key: "endpoint", kind: "url", label: "endpoint" };
const MODEL: FieldSpec = { key: "model", kind: "text", label: "model" };

// In the order the core lists them.
export const ASR_PROVIDERS: readonly AsrProviderSpec[] = [
  // The member service carries the edition's product name.
  { id: "plinva_member", get name() { return t("app.memberService"); }, kind: "member", section: ["asr", "plinva_member"], fields: [] },
  { id: "local_parakeet", name: "Parakeet TDT 0.6B", kind: "local", fields: [] },
  { id: "local", name: "SenseVoice Small", kind: "local", fields: [] },
  { id: "openai_realtime", name: "OpenAI Realtime", kind: "cloud", section: ["asr", "openai_realtime"], fields: [KEY, ENDPOINT, MODEL], streaming: true },
  { id: "elevenlabs", name: "ElevenLabs", kind: "cloud", section: ["asr", "elevenlabs"], fields: [KEY, ENDPOINT, MODEL], streaming: true },
  { id: "soniox", name: "Soniox", kind: "cloud", section: ["asr", "soniox"], fields: [KEY, ENDPOINT, MODEL], streaming: true },
  {
    id: "volcengine", get name() { return say("火山引擎", "Volcengine"); }, kind: "cloud", section: ["asr", "volcengine"], streaming: true,
    fields: [
      { key: "auth_mode", kind: "choice", label: "authMode", choices: ["api_key", "legacy"] },
      { ...KEY, when: { key: "auth_mode", value: "api_key" } },
      { key: "app_id", kind: "text", label: "appId", required: true, when: { key: "auth_mode", value: "legacy" } },
      { key: "access_token", kind: "secret", label: "accessToken", required: true, when: { key: "auth_mode", value: "legacy" } },
      MODEL,
    ],
  },
  { id: "aliyun_qwen", get name() { return say("阿里云", "Aliyun"); }, kind: "cloud", section: ["asr", "aliyun"], fields: [KEY, MODEL], streaming: true },
  {
    id: "mimo", get name() { return say("小米 MiMo", "Xiaomi MiMo"); }, kind: "cloud", section: ["asr", "mimo"],
    fields: [
      { key: "access_method", kind: "choice", label: "accessMethod", choices: ["api", "token_plan"] },
      { ...KEY, when: { key: "access_method", value: "api" } },
      { key: "token_plan_api_key", kind: "secret", label: "tokenPlanKey", required: true, when: { key: "access_method", value: "token_plan" } },
      ENDPOINT,
      MODEL,
    ],
  },
  { id: "stepfun", get name() { return say("阶跃星辰", "StepFun"); }, kind: "cloud", section: ["asr", "stepfun"], fields: [KEY, ENDPOINT, MODEL] },
];

export const CUSTOM_ASR_PREFIX = "custom_asr_provider_";

// The catalogue of the core's provider list, as it stands when the list is
// not available from the core: StepFun is offered only to accounts granted it.
export function fallbackAsrProviderIds(): string[] {
  return ASR_PROVIDERS.filter((p) => p.id !== "stepfun").map((p) => p.id);
}

export interface LocalModelSpec {
  id: string; // model type and folder name
  name: string;
  provider: "local" | "local_parakeet";
}

export const LOCAL_MODELS: readonly LocalModelSpec[] = [
  { id: "sensevoice-small", name: "SenseVoice Small", provider: "local" },
  { id: "parakeet-tdt-0.6b-v3-int8", name: "Parakeet TDT 0.6B v3", provider: "local_parakeet" },
  { id: "parakeet-tdt-0.6b-v2-int8", name: "Parakeet TDT 0.6B v2", provider: "local_parakeet" },
];

export const DEFAULT_PARAKEET_MODEL = "parakeet-tdt-0.6b-v3-int8";

export interface AiProviderSpec {
  id: string;
  name: string;
  keyless?: boolean; // local servers and the member service need no key
  apiVersion?: boolean;
  member?: boolean;
}

// Language-model providers for correction, in the order the core lists them.
export const AI_PROVIDERS: readonly AiProviderSpec[] = [
  { id: "plinva_member", get name() { return t("app.memberService"); }, member: true, keyless: true },
  { id: "local_codex", get name() { return say("本机 Codex", "Codex (local)"); }, keyless: true },
  { id: "codex_oauth", name: "Codex (account)", keyless: true },
  { id: "volcengine", get name() { return say("火山引擎", "Volcengine Ark"); } },
  { id: "zhipu", get name() { return say("智谱", "Zhipu GLM"); } },
  { id: "deepseek", name: "DeepSeek" },
  { id: "qwen", get name() { return say("通义千问", "Qwen"); } },
  { id: "kimi", name: "Kimi" },
  { id: "minimax", name: "MiniMax" },
  { id: "minimax_token_plan", name: "MiniMax Token Plan" },
  { id: "siliconflow", get name() { return say("硅基流动", "SiliconFlow"); } },
  { id: "mimo", get name() { return say("小米 MiMo", "Xiaomi MiMo"); } },
  { id: "mimo_token_plan", get name() { return say("小米 MiMo Token Plan", "Xiaomi MiMo Token Plan"); } },
  { id: "ark_coding", name: "Ark Coding" },
  { id: "stepfun", get name() { return say("阶跃星辰", "StepFun"); } },
  { id: "gemini", name: "Gemini" },
  { id: "claude", name: "Claude" },
  { id: "openai", name: "OpenAI" },
  { id: "xai", name: "xAI" },
  { id: "azure_openai", name: "Azure OpenAI", apiVersion: true },
  { id: "openrouter", name: "OpenRouter" },
  { id: "ollama", name: "Ollama", keyless: true },
  { id: "lm_studio", name: "LM Studio", keyless: true },
  { id: "openai_compatible", get name() { return say("OpenAI 兼容", "OpenAI-compatible"); } },
  { id: "custom_api", get name() { return say("自定义 API", "Custom API"); } },
  { id: "quenlark", get name() { return say("朗笺（联名活动）", "Quenlark"); } },
];

export function fallbackAiProviderIds(): string[] {
  return AI_PROVIDERS.filter((p) => p.id !== "codex_oauth").map((p) => p.id);
}

export function asrSpec(id: string): AsrProviderSpec | undefined {
  return ASR_PROVIDERS.find((p) => p.id === id);
}

export function aiSpec(id: string): AiProviderSpec | undefined {
  return AI_PROVIDERS.find((p) => p.id === id);
}

// --- validation ---

export function isValidEndpoint(value: string): boolean {
  if (value.trim() === "") return true; // empty: the built-in address
  try {
    const url = new URL(value.trim());
    return ["http:", "https:", "ws:", "wss:"].includes(url.protocol) && url.hostname !== "";
  } catch {
    return false;
  }
}

export function sectionValue(config: AppConfig | null, section: readonly string[], key: string): string {
  const value = config ? getIn(config, [...section, key]) : undefined;
  return typeof value === "string" ? value : "";
}

export function fieldVisible(config: AppConfig | null, spec: AsrProviderSpec, field: FieldSpec): boolean {
  if (!field.when || !spec.section) return true;
  const actual = sectionValue(config, spec.section, field.when.key);
  // The first choice stands for an unset value.
  const choices = spec.fields.find((f) => f.key === field.when!.key)?.choices ?? [];
  return (actual || choices[0]) === field.when.value;
}

// Which required fields of a cloud service are still empty (message keys of
// the field labels).
export function missingFields(config: AppConfig | null, spec: AsrProviderSpec): string[] {
  if (!spec.section) return [];
  return spec.fields
    .filter((f) => f.required && fieldVisible(config, spec, f))
    .filter((f) => sectionValue(config, spec.section!, f.key).trim() === "")
    .map((f) => f.label);
}

export interface CustomAsrProvider {
  id: string;
  name: string;
  enabled?: boolean;
  endpoint?: string | null;
  api_key?: string | null;
  model?: string | null;
  models: string[];
}

export function customAsrProviders(config: AppConfig | null): CustomAsrProvider[] {
  const list = config ? getIn(config, ["asr", "custom_providers"]) : undefined;
  if (!Array.isArray(list)) return [];
  return list.filter((p): p is Json & CustomAsrProvider => !!p && typeof p === "object" && typeof (p as any).id === "string") as CustomAsrProvider[];
}

// A model set, or one of the listed models, not blank: without one the core
// refuses to use the service.
export function customAsrHasModel(p: CustomAsrProvider): boolean {
  return (typeof p.model === "string" && p.model.trim() !== "") || (p.models ?? []).some((m) => typeof m === "string" && m.trim() !== "");
}

// How a speech service is named to the user: a service of their own by the
// name they gave it (a removed one generically), a built-in one by its row;
// null for an id this program does not know.
export function speechServiceName(config: AppConfig | null, id: string | null | undefined): string | null {
  if (!id) return null;
  if (id.startsWith(CUSTOM_ASR_PREFIX)) {
    const own = customAsrProviders(config).find((p) => p.id === id);
    return own?.name?.trim() || t("history.customService");
  }
  if (id === "quenlark_member") return t("app.memberService");
  return asrSpec(id)?.name ?? null;
}

export function newCustomAsrId(random: () => string = () => crypto.randomUUID().replace(/-/g, "").slice(0, 12)): string {
  return `${CUSTOM_ASR_PREFIX}${random()}`;
}

// Comma or line separated model names, trimmed, without blanks or repeats.
export function parseModelList(text: string): string[] {
  const seen = new Set<string>();
  for (const part of text.split(/[,\n]/)) {
    const name = part.trim();
    if (name) seen.add(name);
  }
  return Array.from(seen);
}

// --- readiness of the chosen speech service ---

// The local model a local service needs; none for any other service.
export function localModelFor(config: AppConfig | null): string | null {
  const provider = config ? getIn(config, ["asr", "provider"]) : undefined;
  if (provider === "local" || provider === undefined || provider === null || provider === "") return "sensevoice-small";
  if (provider === "local_parakeet") {
    const model = config ? getIn(config, ["asr", "parakeet_model"]) : undefined;
    return typeof model === "string" && model ? model : DEFAULT_PARAKEET_MODEL;
  }
  return null;
}

// Whether the chosen service can recognise now, as far as the page can tell:
// its local model installed (`modelInstalled`), its required fields filled,
// a signed-in account for the member service, an address and a model for the
// user's own.
export function speechServiceReady(config: AppConfig | null, modelInstalled: boolean): boolean {
  if (localModelFor(config) !== null) return modelInstalled;
  const provider = String(getIn(config ?? {}, ["asr", "provider"]));
  if (provider.startsWith(CUSTOM_ASR_PREFIX)) {
    const own = customAsrProviders(config).find((p) => p.id === provider);
    return !!own && typeof own.endpoint === "string" && own.endpoint.trim() !== "" && customAsrHasModel(own);
  }
  const spec = asrSpec(provider);
  if (!spec) return false;
  if (spec.kind === "member") return !!getIn(config ?? {}, ["auth", "user"]);
  return missingFields(config, spec).length === 0;
}
