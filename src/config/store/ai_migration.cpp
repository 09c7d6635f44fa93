#include "config/store/ai_migration.hpp"

#include "base/logging.hpp"
#include "config/store/ai_presets.hpp"
#include "config/text.hpp"

namespace config::ai_correction {

namespace {

const char* bool_text(const std::optional<bool>& v) { return v.value_or(false) ? "true" : "false"; }

void rename_gemini_model(std::optional<std::string>& model) {
  if (model && *model == "gemini-3.1-flash-lite-preview") *model = "gemini-3.1-flash-lite";
}

void rename_by_provider(const std::optional<std::string>& provider, std::optional<std::string>& model) {
  if (!provider) return;
  if (*provider == "xai") normalize_xai_model(model);
  else if (*provider == "qwen") normalize_qwen_model(model);
  else if (*provider == "gemini") rename_gemini_model(model);
}


}  // namespace

bool is_custom_prompt(const std::optional<std::string>& prompt) {
  return prompt && text::trim(*prompt) != text::trim(kDefaultCorrectionPrompt);
}

AiConfig migrate_to_ai_config(const AiCorrectionConfig& legacy,
                              const std::optional<std::map<std::string, bool>>& enabled_providers) {
  AiConfig ai;
  AiCorrectionSettings c;
  c.timeout_secs = legacy.corrector_timeout_secs;
  c.temperature = legacy.corrector_temperature;
  c.provider = legacy.corrector_provider;
  c.system_prompt = legacy.corrector_system_prompt;
  c.system_prompt_text = legacy.corrector_system_prompt_text;
  c.user_prompt = legacy.corrector_user_prompt;
  c.max_output_tokens = legacy.corrector_max_output_tokens;
  c.enabled = legacy.enable_ai_correction;
  c.enabled_presshold = legacy.enable_ai_correction_presshold;
  c.enabled_toggle = legacy.enable_ai_correction_toggle;
  if (legacy.corrector_use_function_call) {
    c.use_function_call = legacy.corrector_use_function_call;
  } else if (is_custom_prompt(legacy.corrector_system_prompt)) {
    logging::info("[Config Migration] Detected custom prompt, enabling function call");
    c.use_function_call = true;
  } else {
    c.use_function_call = false;
  }
  c.use_custom_prompt = false;
  ai.correction = std::move(c);
  ai.providers = build_ai_providers(legacy, enabled_providers);
  InputAssistantSettings assistant;
  assistant.use_dictionary = legacy.ai_chat_use_dictionary;
  assistant.use_memory = legacy.ai_chat_use_dictionary;
  ai.input_assistant = std::move(assistant);
  ai.chat = ChatModelSettings{};
  ai.memory_learning = MemoryLearningSettings::defaults();
  ai.codex_network = CodexNetworkSettings::defaults();
  ai.personal_preference_enabled = true;
  return ai;
}

AiCorrectionSettings merge_correction_settings(AiCorrectionSettings s) {
  if (s.enabled_presshold || s.enabled_toggle) {
    bool all = s.enabled.value_or(false) && s.enabled_presshold.value_or(false) && s.enabled_toggle.value_or(false);
    if (all) {
      logging::info("[Config Migration] AI correction (nested): all switches were enabled, keeping enabled");
    } else {
      logging::info(
          "[Config Migration] AI correction (nested): not all switches enabled (global={}, presshold={}, "
          "toggle={}), disabling",
          bool_text(s.enabled), bool_text(s.enabled_presshold), bool_text(s.enabled_toggle));
    }
    s.enabled = all;
  } else if (!s.enabled) {
    s.enabled = true;
  }
  s.enabled_presshold.reset();
  s.enabled_toggle.reset();
  if (!s.use_function_call) s.use_function_call = is_custom_prompt(s.system_prompt);
  return s;
}

CodexNetworkSettings merge_codex_network(CodexNetworkSettings s) {
  const CodexNetworkSettings d = CodexNetworkSettings::defaults();
  s.proxy_mode = s.proxy_mode ? normalize_local_codex_proxy_mode(*s.proxy_mode) : "auto";
  if (!s.proxy_url) s.proxy_url = d.proxy_url;
  if (!s.no_proxy) s.no_proxy = d.no_proxy;
  return s;
}

MemoryLearningSettings merge_memory_learning(MemoryLearningSettings s) {
  const MemoryLearningSettings d = MemoryLearningSettings::defaults();
  if (!s.total_recall_enabled) s.total_recall_enabled = d.total_recall_enabled;
  if (!s.total_recall_confirmed) s.total_recall_confirmed = d.total_recall_confirmed;
  if (!s.custom_apps) s.custom_apps = d.custom_apps;
  if (!s.enabled_apps) {
    if (s.capture_scope == "all_apps") {
      s.enabled_apps = std::vector<std::string>{"wechat", "wecom", "feishu", "dingtalk"};
    } else if (s.capture_scope == "communication_apps") {
      s.enabled_apps = std::vector<std::string>{"wechat", "wecom", "feishu"};
    } else {
      s.enabled_apps = d.enabled_apps;
    }
  }
  if (!s.capture_scope) s.capture_scope = d.capture_scope;
  // An approval is only believable with a submitted application behind it.
  if (s.application_status == "approved" && !s.application_submitted_at) s.application_status.reset();
  return s;
}

AiConfig merge_ai_config(AiConfig s) {
  AiConfig r;
  r.correction = merge_correction_settings(s.correction ? std::move(*s.correction) : AiCorrectionSettings::defaults());
  r.providers = merge_providers_with_defaults(s.providers ? std::move(*s.providers) : default_ai_providers());
  if (!s.input_assistant) {
    InputAssistantSettings a;
    a.use_dictionary = true;
    a.use_memory = true;
    r.input_assistant = a;
  } else {
    InputAssistantSettings a = std::move(*s.input_assistant);
    if (!a.use_memory) a.use_memory = a.use_dictionary.value_or(true);
    if (!a.use_dictionary) a.use_dictionary = true;
    r.input_assistant = std::move(a);
  }
  r.chat = s.chat ? std::move(s.chat) : ChatModelSettings{};
  r.memory_learning = merge_memory_learning(s.memory_learning ? std::move(*s.memory_learning)
                                                              : MemoryLearningSettings::defaults());
  r.codex_network = merge_codex_network(s.codex_network ? std::move(*s.codex_network) : CodexNetworkSettings::defaults());

  AiProviders& p = *r.providers;
  if (p.gemini) rename_gemini_model(p.gemini->model);
  if (p.qwen) normalize_qwen_model(p.qwen->model);
  rename_by_provider(r.input_assistant->provider, r.input_assistant->model);
  rename_by_provider(r.chat->provider, r.chat->model);

  if (p.local_codex && p.local_codex->codex_auth_mode == "managed") {
    AiProviderConfig oauth = p.codex_oauth.value_or(AiProviderConfig{});
    const AiProviderConfig& local = *p.local_codex;
    if (local.enabled) oauth.enabled = local.enabled;
    if (local.model) oauth.model = local.model;
    if (local.custom_models) oauth.custom_models = local.custom_models;
    if (local.local_codex_profiles) oauth.local_codex_profiles = local.local_codex_profiles;
    if (local.service_tier) oauth.service_tier = local.service_tier;
    p.codex_oauth = std::move(oauth);
    p.local_codex->enabled = false;
    p.local_codex->codex_auth_mode.reset();
    if (r.correction->provider == "local_codex") r.correction->provider = "codex_oauth";
    if (r.input_assistant->provider == "local_codex") r.input_assistant->provider = "codex_oauth";
  }

  if (!r.input_assistant->provider && r.correction->provider) {
    r.input_assistant->provider = r.correction->provider;
    if (!r.input_assistant->model) r.input_assistant->model = get_model(p, *r.correction->provider);
  }
  r.personal_preference = std::move(s.personal_preference);
  r.personal_preference_enabled = s.personal_preference_enabled.value_or(true);
  r.member_backup = std::move(s.member_backup);
  r.expired_switch = std::move(s.expired_switch);
  return r;
}

AiCorrectionConfig to_flat_config(const AiConfig& ai) {
  AiCorrectionConfig f;
  if (const auto& c = ai.correction) {
    f.enable_ai_correction = c->enabled;
    f.enable_ai_correction_presshold = c->enabled_presshold;
    f.enable_ai_correction_toggle = c->enabled_toggle;
    f.corrector_provider = c->provider;
    f.corrector_use_function_call = c->use_function_call;
    f.corrector_timeout_secs = c->timeout_secs;
    f.corrector_temperature = c->temperature;
    f.corrector_max_output_tokens = c->max_output_tokens;
    f.corrector_system_prompt = c->system_prompt;
    f.corrector_system_prompt_text = c->system_prompt_text;
    f.corrector_user_prompt = c->user_prompt;
  }
  if (const auto& p = ai.providers) {
    for (const auto& fp : flat_provider_fields()) {
      const auto& record = (*p).*fp.slot;
      if (!record) continue;
      f.*fp.endpoint = record->endpoint;
      f.*fp.model = record->model;
      if (fp.api_key != nullptr) f.*fp.api_key = record->api_key;
      f.*fp.custom_models = record->custom_models;
    }
    if (p->quenlark) f.corrector_quenlark_api_key = p->quenlark->api_key;
    std::map<std::string, bool> enabled;
    auto note = [&](const char* id, const std::optional<bool>& flag) {
      if (flag) enabled[id] = *flag;
    };
    for (const char* id : {"volcengine", "openai", "zhipu", "deepseek", "qwen", "kimi", "minimax",
                           "openai_compatible", "openrouter", "ollama", "local_codex", "codex_oauth", "lm_studio"}) {
      const auto* slot = find_provider_slot(*p, id);
      if (slot != nullptr && *slot) note(id, (*slot)->enabled);
    }
    if (p->quenlark) note("quenlark", p->quenlark->enabled);
    if (p->quenlark_member) note("quenlark_member", p->quenlark_member->enabled);
    if (p->plinva_member) note("plinva_member", p->plinva_member->enabled);
    if (!enabled.empty()) f.enabled_providers = std::move(enabled);
  }
  if (ai.input_assistant) f.ai_chat_use_dictionary = ai.input_assistant->use_dictionary;
  return f;
}

}  // namespace config::ai_correction

namespace config {

AiSection merged_ai_section(const AppConfig& stored, std::uint32_t from) {
  using namespace ai_correction;
  if (stored.ai) return merge_ai_config(*stored.ai);
  if (stored.config_version < 3) {
    logging::info("[Config Migration] Migrating from v{} to v3 (nested AI config)", from);
    return merge_ai_config(migrate_to_ai_config(stored.legacy, stored.legacy.enabled_providers));
  }
  return default_ai_config();
}

ai_correction::AiCorrectionConfig flat_correction_from(const AiSection& ai) {
  return ai ? ai_correction::to_flat_config(*ai) : ai_correction::AiCorrectionConfig{};
}

bool xai_model_names_differ(const AppConfig& a, const AppConfig& b) {
  auto names = [](const AppConfig& c) {
    std::array<std::optional<std::string>, 3> out;
    if (!c.ai) return out;
    if (c.ai->providers && c.ai->providers->xai) out[0] = c.ai->providers->xai->model;
    if (c.ai->input_assistant && c.ai->input_assistant->provider == "xai") out[1] = c.ai->input_assistant->model;
    if (c.ai->chat && c.ai->chat->provider == "xai") out[2] = c.ai->chat->model;
    return out;
  };
  return names(a) != names(b);
}

}  // namespace config
