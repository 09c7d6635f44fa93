#include "config/ai_correction.hpp"

namespace config::ai_correction {

AiCorrectionSettings AiCorrectionSettings::defaults() {
  AiCorrectionSettings s;
  s.enabled = true;
  s.use_function_call = false;
  return s;
}

// Every record of the section but the two with required keys takes each
// field as optional in the array form too (whole_default), so any shorter
// array reads.

const record::Record<AiCorrectionSettings>& describe(record::Tag<AiCorrectionSettings>) {
  using S = AiCorrectionSettings;
  return record::described<S>("AiCorrectionSettings", [](auto& r) {
    r.field("enabled", &S::enabled);
    r.field("enabled_presshold", &S::enabled_presshold);
    r.field("enabled_toggle", &S::enabled_toggle);
    r.field("provider", &S::provider);
    r.field("use_function_call", &S::use_function_call);
    r.field("use_custom_prompt", &S::use_custom_prompt).omit_if_absent();
    r.field("timeout_secs", &S::timeout_secs).omit_if_absent();
    r.field("temperature", &S::temperature).omit_if_absent();
    r.field("max_output_tokens", &S::max_output_tokens).omit_if_absent();
    r.field("system_prompt", &S::system_prompt).omit_if_absent();
    r.field("system_prompt_text", &S::system_prompt_text).omit_if_absent();
    r.field("user_prompt", &S::user_prompt).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<OpenRouterRoutePreference>& describe(record::Tag<OpenRouterRoutePreference>) {
  using S = OpenRouterRoutePreference;
  return record::described<S>("OpenRouterRoutePreference", [](auto& r) {
    r.field("mode", &S::mode).omit_if_absent();
    r.field("provider_tag", &S::provider_tag).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<LocalCodexSavedProfile>& describe(record::Tag<LocalCodexSavedProfile>) {
  using S = LocalCodexSavedProfile;
  return record::described<S>("LocalCodexSavedProfile", [](auto& r) {
    r.field("id", &S::id);
    r.field("model", &S::model);
    r.field("reasoning_effort", &S::reasoning_effort);
    r.field("service_tier", &S::service_tier).or_default().omit_if_absent();
  });
}

const record::Record<CustomProvider>& describe(record::Tag<CustomProvider>) {
  using S = CustomProvider;
  return record::described<S>("CustomProvider", [](auto& r) {
    r.field("id", &S::id);
    r.field("name", &S::name).or_default();
    r.field("enabled", &S::enabled).or_default();
    r.field("endpoint", &S::endpoint).or_default();
    r.field("api_key", &S::api_key).or_default();
    r.field("model", &S::model).or_default();
    r.field("models", &S::models).or_default();
    r.field("reasoning_effort", &S::reasoning_effort).or_default().omit_if_absent();
  });
}

const record::Record<AiProviderConfig>& describe(record::Tag<AiProviderConfig>) {
  using S = AiProviderConfig;
  return record::described<S>("AiProviderConfig", [](auto& r) {
    r.field("enabled", &S::enabled);
    r.field("endpoint", &S::endpoint);
    r.field("api_key", &S::api_key);
    r.field("model", &S::model);
    r.field("custom_models", &S::custom_models).omit_if_absent();
    r.field("local_codex_profiles", &S::local_codex_profiles).omit_if_absent();
    r.field("api_version", &S::api_version).omit_if_absent();
    r.field("service_tier", &S::service_tier).omit_if_absent();
    r.field("codex_auth_mode", &S::codex_auth_mode).omit_if_absent();
    r.field("openrouter_routes", &S::openrouter_routes).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<QuenlarkProviderConfig>& describe(record::Tag<QuenlarkProviderConfig>) {
  using S = QuenlarkProviderConfig;
  return record::described<S>("QuenlarkProviderConfig", [](auto& r) {
    r.field("enabled", &S::enabled);
    r.field("api_key", &S::api_key);
    r.whole_default();
  });
}

const record::Record<AiProviders>& describe(record::Tag<AiProviders>) {
  using S = AiProviders;
  return record::described<S>("AiProviders", [](auto& r) {
    r.field("volcengine", &S::volcengine);
    r.field("openai", &S::openai);
    r.field("xai", &S::xai);
    r.field("zhipu", &S::zhipu);
    r.field("deepseek", &S::deepseek);
    r.field("qwen", &S::qwen);
    r.field("kimi", &S::kimi);
    r.field("minimax", &S::minimax);
    r.field("minimax_token_plan", &S::minimax_token_plan);
    r.field("siliconflow", &S::siliconflow);
    r.field("mimo", &S::mimo);
    r.field("mimo_token_plan", &S::mimo_token_plan);
    r.field("ark_coding", &S::ark_coding);
    r.field("stepfun", &S::stepfun);
    r.field("openai_compatible", &S::openai_compatible);
    r.field("openrouter", &S::openrouter);
    r.field("ollama", &S::ollama);
    r.field("local_codex", &S::local_codex);
    r.field("codex_oauth", &S::codex_oauth);
    r.field("quenlark", &S::quenlark);
    r.field("quenlark_member", &S::quenlark_member);
    r.field("plinva_member", &S::plinva_member);
    r.field("gemini", &S::gemini);
    r.field("claude", &S::claude);
    r.field("azure_openai", &S::azure_openai);
    r.field("custom_api", &S::custom_api);
    r.field("lm_studio", &S::lm_studio);
    r.field("custom_providers", &S::custom_providers).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<InputAssistantSettings>& describe(record::Tag<InputAssistantSettings>) {
  using S = InputAssistantSettings;
  return record::described<S>("InputAssistantSettings", [](auto& r) {
    r.field("provider", &S::provider);
    r.field("model", &S::model);
    r.field("reasoning_effort", &S::reasoning_effort).omit_if_absent();
    r.field("service_tier", &S::service_tier).omit_if_absent();
    r.field("use_dictionary", &S::use_dictionary);
    r.field("use_memory", &S::use_memory);
    r.field("agent_mode_enabled", &S::agent_mode_enabled);
    r.field("use_screenshot", &S::use_screenshot);
    r.whole_default();
  });
}

const record::Record<ChatModelSettings>& describe(record::Tag<ChatModelSettings>) {
  using S = ChatModelSettings;
  return record::described<S>("ChatModelSettings", [](auto& r) {
    r.field("provider", &S::provider);
    r.field("model", &S::model);
    r.field("reasoning_effort", &S::reasoning_effort).omit_if_absent();
    r.field("service_tier", &S::service_tier).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<MemberBackupSnapshot>& describe(record::Tag<MemberBackupSnapshot>) {
  using S = MemberBackupSnapshot;
  return record::described<S>("MemberBackupSnapshot", [](auto& r) {
    r.field("asr_provider", &S::asr_provider).omit_if_absent();
    r.field("correction_provider", &S::correction_provider).omit_if_absent();
    r.field("input_assistant_provider", &S::input_assistant_provider).omit_if_absent();
    r.field("input_assistant_model", &S::input_assistant_model).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<ExpiredSwitchRecord>& describe(record::Tag<ExpiredSwitchRecord>) {
  using S = ExpiredSwitchRecord;
  return record::described<S>("ExpiredSwitchRecord", [](auto& r) {
    r.field("asr_provider", &S::asr_provider).omit_if_absent();
    r.field("correction_provider", &S::correction_provider).omit_if_absent();
    r.field("input_assistant_provider", &S::input_assistant_provider).omit_if_absent();
    r.field("restored", &S::restored).omit_if_absent();
    r.whole_default();
  });
}

const record::Record<AiConfig>& describe(record::Tag<AiConfig>) {
  using S = AiConfig;
  return record::described<S>("AiConfig", [](auto& r) {
    r.field("correction", &S::correction);
    r.field("providers", &S::providers);
    r.field("input_assistant", &S::input_assistant);
    r.field("chat", &S::chat);
    r.field("memory_learning", &S::memory_learning);
    r.field("codex_network", &S::codex_network);
    r.field("personal_preference", &S::personal_preference);
    r.field("personal_preference_enabled", &S::personal_preference_enabled);
    r.field("member_backup", &S::member_backup).omit_if_absent();
    r.field("expired_switch", &S::expired_switch).omit_if_absent();
    r.whole_default();
  });
}

}  // namespace config::ai_correction
