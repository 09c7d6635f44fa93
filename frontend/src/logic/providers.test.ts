import { describe, expect, test } from "vitest";
import { ASR_PROVIDERS, asrSpec, fallbackAiProviderIds, fallbackAsrProviderIds, isValidEndpoint, localModelFor, missingFields, parseModelList, speechServiceReady } from "./providers";

describe("endpoints", () => {
  test.each([
    ["", true],
    ["https://api.example.com/v1", true],
    ["wss://stt-rt.soniox.com/transcribe-websocket", true],
    ["http://127.0.0.1:9000/v1", true],
    ["api.example.com", false],
    ["ftp://files.example.com", false],
    ["https://", false],
    ["not a url", false],
  ])("%j valid: %s", (value, valid) => {
    expect(isValidEndpoint(value)).toBe(valid);
  });
});

describe("speech services", () => {
  test("the list without the core's answer is the catalogue less the gated StepFun", () => {
    expect(fallbackAsrProviderIds()).toEqual(["plinva_member", "local_parakeet", "local", "openai_realtime", "elevenlabs", "soniox", "volcengine", "aliyun_qwen", "mimo"]);
    expect(ASR_PROVIDERS.map((p) => p.id)).toContain("stepfun");
    expect(fallbackAiProviderIds()).not.toContain("codex_oauth");
    expect(fallbackAiProviderIds()).toHaveLength(25);
  });

  test.each([
    ["soniox", { asr: { soniox: { enabled: true } } }, ["apiKey"]],
    ["soniox", { asr: { soniox: { api_key: "  " } } }, ["apiKey"]],
    ["soniox", { asr: { soniox: { api_key: "sx" } } }, []],
    // Volcengine asks for the fields of its chosen sign-in method; API key is the first choice.
    ["volcengine", { asr: { volcengine: {} } }, ["apiKey"]],
    ["volcengine", { asr: { volcengine: { auth_mode: "legacy", app_id: "1" } } }, ["accessToken"]],
    ["mimo", { asr: { mimo: { access_method: "token_plan" } } }, ["tokenPlanKey"]],
    ["aliyun_qwen", { asr: { aliyun: { api_key: "k" } } }, []],
  ])("%s with %j still needs %j", (id, config, missing) => {
    expect(missingFields(config as any, asrSpec(id)!)).toEqual(missing);
  });

  test("model lists are trimmed, without blanks or repeats", () => {
    expect(parseModelList(" whisper-1, ,whisper-2\nwhisper-1 ")).toEqual(["whisper-1", "whisper-2"]);
  });
});

describe("whether the chosen speech service can recognise", () => {
  test.each([
    ["local without its model", { asr: { provider: "local" } }, false, false],
    ["local with its model", { asr: { provider: "local" } }, true, true],
    ["nothing chosen is the local model", {}, true, true],
    ["soniox without a key", { asr: { provider: "soniox", soniox: { api_key: "" } } }, false, false],
    ["soniox with a key", { asr: { provider: "soniox", soniox: { api_key: "sk" } } }, false, true],
    ["member signed out", { asr: { provider: "plinva_member" } }, false, false],
    ["member signed in", { asr: { provider: "plinva_member" }, auth: { user: { id: "u1" } } }, false, true],
    ["own service with an address and a model", { asr: { provider: "custom_asr_provider_a", custom_providers: [{ id: "custom_asr_provider_a", name: "A", endpoint: "https://a.example/v1", models: ["whisper-1"] }] } }, false, true],
    ["own service with an address and no model", { asr: { provider: "custom_asr_provider_a", custom_providers: [{ id: "custom_asr_provider_a", name: "A", endpoint: "https://a.example/v1", model: " ", models: [""] }] } }, false, false],
    ["own service gone", { asr: { provider: "custom_asr_provider_b", custom_providers: [] } }, false, false],
  ])("%s", (_name, config, installed, ready) => {
    expect(speechServiceReady(config as never, installed)).toBe(ready);
  });

  test("the local model of each local service", () => {
    expect(localModelFor({ asr: { provider: "local_parakeet" } } as never)).toBe("parakeet-tdt-0.6b-v3-int8");
    expect(localModelFor({ asr: { provider: "local_parakeet", parakeet_model: "parakeet-tdt-0.6b-v2-int8" } } as never)).toBe("parakeet-tdt-0.6b-v2-int8");
    expect(localModelFor({ asr: { provider: "soniox" } } as never)).toBeNull();
  });
});
