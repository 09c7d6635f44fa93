#include "config/store/provider_accessors.hpp"

#include <algorithm>
#include <iterator>

#include "config/asr_catalog.hpp"
#include "config/store/ai_presets.hpp"
#include "config/text.hpp"

namespace config {

using ai_correction::AiCorrectionConfig;
using ai_correction::AiProviders;

namespace {

enum class Field { Endpoint, ApiKey, Model };
using Legacy = std::optional<std::string> AiCorrectionConfig::*;


// Built-in values used when the provider's record or field is absent.
struct BuiltinDefault {
  const char* id;
  const char* endpoint;
  const char* model;
};
const BuiltinDefault kBuiltinDefaults[] = {
    {"xai", config::ai_correction::kXaiBase, "grok-4.5"},
    {"stepfun", config::kStepFunApiBase, "step-3.7-flash"},
    {"ark_coding", config::ai_correction::kArkCodingBase, "doubao-seed-2-0-lite"},
};

const AiProviders* providers_of(const AppConfig& c) {
  return c.ai && c.ai->providers ? &*c.ai->providers : nullptr;
}

const config::ai_correction::CustomProvider* find_custom(const AiProviders& p, std::string_view id) {
  if (!p.custom_providers) return nullptr;
  for (const auto& entry : *p.custom_providers) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const std::optional<std::string>* field_of(const config::ai_correction::AiProviderConfig& r, Field f) {
  switch (f) {
    case Field::Endpoint: return &r.endpoint;
    case Field::ApiKey: return &r.api_key;
    default: return &r.model;
  }
}

// Tier 1: {defined, value}. `defined` is false when the table has no source
// for this id and field.
struct Tier1 {
  bool defined = false;
  bool present = false;  // record and field present
  std::optional<std::string> value;
  const char* builtin = nullptr;
};

Tier1 tier1(const AiProviders& p, std::string_view id, Field f) {
  Tier1 t;
  if (is_custom_provider_id(id)) {
    t.defined = true;
    if (const auto* e = find_custom(p, id)) {
      const auto& v = f == Field::Endpoint ? e->endpoint : f == Field::ApiKey ? e->api_key : e->model;
      t.present = v.has_value();
      t.value = v;
    }
    return t;
  }
  if (id == "quenlark") {
    if (f != Field::ApiKey) return t;
    t.defined = true;
    if (p.quenlark) {
      t.present = p.quenlark->api_key.has_value();
      t.value = p.quenlark->api_key;
    }
    return t;
  }
  std::string_view slot_id = id;
  if (id == "local_codex" || id == "codex" || id == "codex_oauth") {
    if (f != Field::Model) return t;
    if (id == "codex") slot_id = "local_codex";
  }
  if (id == "ollama" && f == Field::ApiKey) return t;
  const auto* slot = config::ai_correction::find_provider_slot(p, slot_id);
  if (slot == nullptr) return t;
  t.defined = true;
  for (const auto& d : kBuiltinDefaults) {
    if (id == d.id) t.builtin = f == Field::Endpoint ? d.endpoint : f == Field::Model ? d.model : nullptr;
  }
  if (*slot) {
    const auto& v = *field_of(**slot, f);
    t.present = v.has_value();
    t.value = v;
  }
  return t;
}

std::optional<std::string> legacy_value(const AppConfig& c, std::string_view id, Field f) {
  Legacy member = nullptr;
  if (id == "quenlark") {
    if (f == Field::ApiKey) member = &AiCorrectionConfig::corrector_quenlark_api_key;
  } else {
    for (const auto& l : config::ai_correction::flat_provider_fields()) {
      if (id == l.id) member = f == Field::Endpoint ? l.endpoint : f == Field::ApiKey ? l.api_key : l.model;
    }
  }
  if (member == nullptr || !text::is_set(c.legacy.*member)) return std::nullopt;
  return c.legacy.*member;
}

std::optional<std::string> resolve(const AppConfig& c, std::string_view id, Field f) {
  if (const auto* p = providers_of(c)) {
    Tier1 t = tier1(*p, id, f);
    if (t.defined) {
      if (t.present && text::is_set(t.value)) return t.value;
      if (!t.present && t.builtin != nullptr) return std::string(t.builtin);
    }
  }
  return legacy_value(c, id, f);
}

}  // namespace

bool is_custom_provider_id(std::string_view id) {
  return id.size() >= kCustomProviderPrefix.size() && id.starts_with(kCustomProviderPrefix);
}

std::optional<std::string> get_provider_endpoint(const AppConfig& c, std::string_view id) {
  return resolve(c, id, Field::Endpoint);
}
std::optional<std::string> get_provider_api_key(const AppConfig& c, std::string_view id) {
  return resolve(c, id, Field::ApiKey);
}
std::optional<std::string> get_provider_model(const AppConfig& c, std::string_view id) {
  return resolve(c, id, Field::Model);
}

bool is_ai_provider_enabled(const AppConfig& c, std::string_view id) {
  auto fallback = [&] {
    if (id == "codex" || id == "local_codex" || id == "codex_oauth" || id == "ollama" || id == "lm_studio") {
      return false;
    }
    return get_provider_api_key(c, id).has_value();
  };
  const AiProviders* p = providers_of(c);
  if (p == nullptr) return fallback();
  if (id == "plinva_member") {
    if (!c.auth || !c.auth->membership) return false;
    const auto& m = *c.auth->membership;
    return (m.freeAllowance && m.freeAllowance->eligible) || m.tier == "pro" || m.tier == "max";
  }
  if (is_custom_provider_id(id)) {
    const auto* e = find_custom(*p, id);
    return e != nullptr && e->enabled.value_or(true) && text::is_set(e->endpoint);
  }
  if (id == "quenlark_member" || (id.size() >= 16 && id != "openai_compatible" && id != "minimax_token_plan")) {
    return false;
  }
  if (id == "quenlark") {
    if (p->quenlark && p->quenlark->enabled) return *p->quenlark->enabled;
    return fallback();
  }
  const auto* slot = config::ai_correction::find_provider_slot(*p, id == "codex" ? "local_codex" : id);
  if (slot != nullptr && *slot && (*slot)->enabled) return *(*slot)->enabled;
  return fallback();
}

std::optional<std::string> get_provider_service_tier(const AppConfig& c, std::string_view id) {
  const AiProviders* p = providers_of(c);
  if (id != "volcengine" || p == nullptr || !p->volcengine || !p->volcengine->service_tier) return std::nullopt;
  if (text::trim(*p->volcengine->service_tier) != "fast") return std::nullopt;
  return p->volcengine->service_tier;
}

std::optional<std::string> get_provider_api_version(const AppConfig& c, std::string_view id) {
  const AiProviders* p = providers_of(c);
  if (id != "azure_openai" || p == nullptr || !p->azure_openai) return std::nullopt;
  if (!text::is_set(p->azure_openai->api_version)) return std::nullopt;
  return p->azure_openai->api_version;
}

std::optional<std::string> get_provider_reasoning_effort(const AppConfig& c, std::string_view id) {
  if (id == "ark_coding") return "minimal";
  if (id == "stepfun") return "low";
  if (id == "xai") {
    std::string model = get_provider_model(c, "xai").value_or("grok-4.5");
    if (text::ascii_lower(text::trim(model)) == "grok-4.5") return "low";
    return std::nullopt;
  }
  if (is_custom_provider_id(id)) {
    const AiProviders* p = providers_of(c);
    const auto* e = p != nullptr ? find_custom(*p, id) : nullptr;
    if (e != nullptr && text::is_set(e->reasoning_effort)) return e->reasoning_effort;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> get_provider_openrouter_route(const AppConfig& c,
                                                                                  std::string_view id,
                                                                                  std::string_view model) {
  const AiProviders* p = providers_of(c);
  if (id != "openrouter" || p == nullptr || !p->openrouter || !p->openrouter->openrouter_routes) return std::nullopt;
  const auto& routes = *p->openrouter->openrouter_routes;
  auto it = routes.find(std::string(model));
  if (it == routes.end()) return std::nullopt;
  std::string mode = text::ascii_lower(text::trim(it->second.mode.value_or("auto")));
  if (mode != "only" && mode != "prefer") return std::nullopt;
  if (!text::is_set(it->second.provider_tag)) return std::nullopt;
  return std::make_pair(mode, std::string(text::trim(*it->second.provider_tag)));
}

const char* get_provider_display_name(std::string_view id) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"xai", "xAI (Grok)"}, {"qwen", "通义千问"}, {"kimi", "Kimi"}, {"mimo", "小米 MiMo"},
      {"mimo_token_plan", "小米 MiMo Token Plan"}, {"codex", "本机 Codex"}, {"local_codex", "本机 Codex"},
      {"codex_oauth", "Codex OAuth"}, {"zhipu", "智谱"}, {"openai", "OpenAI"}, {"openai_compatible", "OpenAI 兼容"},
      {"ollama", "Ollama"}, {"gemini", "Gemini"}, {"claude", "Claude"}, {"minimax", "MiniMax"},
      {"minimax_token_plan", "MiniMax Token Plan"}, {"stepfun", "阶跃星辰"}, {"deepseek", "DeepSeek"},
      {"lm_studio", "LM Studio"}, {"volcengine", "火山引擎"}, {"openrouter", "OpenRouter"},
      {"custom_api", "自定义 API"}, {"siliconflow", "硅基流动"}, {"azure_openai", "Azure OpenAI"},
      {"quenlark", "朗笺（联名活动）"}, {"plinva_member", "Plinva"},
  };
  for (const auto& [key, name] : kNames) {
    if (id == key) return name;
  }
  return is_custom_provider_id(id) ? "自定义服务商" : "未知";
}

std::optional<std::string> get_selected_input_assistant_provider(const AppConfig& c) {
  if (!c.ai || !c.ai->input_assistant) return std::nullopt;
  const auto& provider = c.ai->input_assistant->provider;
  if (!text::is_set(provider) || *provider == "none") return std::nullopt;
  return provider;
}

std::optional<std::string> get_input_assistant_provider(const AppConfig& c) {
  auto provider = get_selected_input_assistant_provider(c);
  if (provider && !is_ai_provider_enabled(c, *provider)) return std::nullopt;
  return provider;
}

std::optional<std::string> get_input_assistant_model(const AppConfig& c, std::string_view id) {
  if (c.ai && c.ai->input_assistant && text::is_set(c.ai->input_assistant->model)) return c.ai->input_assistant->model;
  return get_provider_model(c, id);
}

std::string get_local_codex_auth_mode(std::string_view id) {
  return agent::codex_runtime::local_codex_auth_mode_for_provider(id);
}

std::optional<std::string> selected_ai_correction_provider(const AppConfig& c) {
  if (!c.ai || !c.ai->correction) return std::nullopt;
  const auto& provider = c.ai->correction->provider;
  if (!text::is_set(provider) || *provider == "none" || !is_ai_provider_enabled(c, *provider)) return std::nullopt;
  return provider;
}

std::string get_ai_correction_log_provider(const AppConfig& c) {
  bool on = c.ai && c.ai->correction && c.ai->correction->enabled ? *c.ai->correction->enabled
                                                                   : c.legacy.enable_ai_correction.value_or(true);
  if (on) {
    if (auto provider = selected_ai_correction_provider(c)) return *provider;
  }
  return "disabled";
}

agent::codex_runtime::LocalCodexProxySettings get_local_codex_proxy_settings(const AppConfig& c) {
  agent::codex_runtime::LocalCodexProxySettings out;
  if (c.ai && c.ai->codex_network) {
    const auto& n = *c.ai->codex_network;
    if (n.proxy_mode) out.mode = *n.proxy_mode;
    if (n.proxy_url) out.proxy_url = *n.proxy_url;
    if (n.no_proxy) out.no_proxy = *n.no_proxy;
  }
  return out;
}

std::optional<std::string> clone_trimmed_string(std::string value) {
  std::string_view t = text::trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_voice_assistant_trigger(std::string_view trigger_source) {
  static constexpr std::string_view kAssistantTriggers[] = {
      "mouse_toggle_assistant", "keyboard_toggle_assistant", "mouse_presshold_assistant",
      "keyboard_freemode_presshold", "keyboard_presshold_assistant"};
  return std::ranges::find(kAssistantTriggers, trigger_source) != std::end(kAssistantTriggers);
}

bool ai_correction_enabled(const AppConfig& config) {
  if (config.ai && config.ai->correction && config.ai->correction->enabled) return *config.ai->correction->enabled;
  return config.legacy.enable_ai_correction.value_or(true);
}

bool is_member_ai_correction_for_input(const AppConfig& config, std::string_view trigger_source) {
  if (is_voice_assistant_trigger(trigger_source) || !ai_correction_enabled(config)) return false;
  return config::asr_catalog::is_member(config.asr.provider) &&
         selected_ai_correction_provider(config) == kMemberProviderId;
}

std::string member_correction_model_or_default(const AppConfig& config, std::string_view provider) {
  return get_provider_model(config, provider).value_or(std::string(kMemberCorrectionDefaultModel));
}

}  // namespace config
