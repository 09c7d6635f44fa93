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

namespace catalog = llm_catalog;

enum class Field { Endpoint, ApiKey, Model };
using Legacy = std::optional<std::string> AiCorrectionConfig::*;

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

// The record of a slot row, when the table holds it.
const config::ai_correction::AiProviderConfig* slot_record(const AiProviders* p, const catalog::Row* row) {
  if (p == nullptr || row == nullptr || row->record != catalog::Record::Slot) return nullptr;
  const auto& slot = (*p).*row->slot;
  return slot ? &*slot : nullptr;
}

std::uint8_t bit(Field f) {
  switch (f) {
    case Field::Endpoint: return catalog::kEndpoint;
    case Field::ApiKey: return catalog::kApiKey;
    default: return catalog::kModel;
  }
}

// Tier 1: {defined, value}. `defined` is false when the row's record does
// not answer this field (or no row answers to the id).
struct Tier1 {
  bool defined = false;
  bool present = false;  // record and field present
  std::optional<std::string> value;
  std::optional<std::string_view> builtin;
};

Tier1 tier1(const AiProviders& p, std::string_view id, Field f) {
  Tier1 t;
  const catalog::Row* row = catalog::find(id);
  if (row == nullptr || (row->fields & bit(f)) == 0) return t;
  t.defined = true;
  auto take = [&](const std::optional<std::string>& v) {
    t.present = v.has_value();
    t.value = v;
  };
  switch (row->record) {
    case catalog::Record::Custom:
      if (const auto* e = find_custom(p, id)) take(f == Field::Endpoint ? e->endpoint : f == Field::ApiKey ? e->api_key : e->model);
      break;
    case catalog::Record::Quenlark:
      if (p.quenlark) take(p.quenlark->api_key);
      break;
    case catalog::Record::Slot:
      if (row->record_defaults && f != Field::ApiKey) {
        t.builtin = f == Field::Endpoint ? row->base : row->record_default_model;
      }
      if (const auto& slot = p.*row->slot) {
        take(f == Field::Endpoint ? slot->endpoint : f == Field::ApiKey ? slot->api_key : slot->model);
      }
      break;
    case catalog::Record::Member: break;
  }
  return t;
}

std::optional<std::string> legacy_value(const AppConfig& c, std::string_view id, Field f) {
  Legacy member = nullptr;
  const catalog::Row* row = catalog::find(id);
  if (row && row->record == catalog::Record::Quenlark) {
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
      if (!t.present && t.builtin) return std::string(*t.builtin);
    }
  }
  return legacy_value(c, id, f);
}

}  // namespace

bool is_custom_provider_id(std::string_view id) {
  const catalog::Row* row = catalog::find(id);
  return row != nullptr && row->record == catalog::Record::Custom;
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
  const catalog::Row* row = catalog::find(id);
  // Without a switch: a keyless provider waits to be switched on, a keyed
  // one is usable once its key is stored.
  auto fallback = [&] {
    if (row && row->key == catalog::Key::None) return false;
    return get_provider_api_key(c, id).has_value();
  };
  const AiProviders* p = providers_of(c);
  if (p == nullptr) return fallback();
  if (row == nullptr) {
    // Longer ids than any provider of the table has are no provider at all.
    if (id.size() >= kCustomProviderPrefix.size()) return false;
    return fallback();
  }
  switch (row->enabled) {
    case catalog::Enabled::Membership: {
      if (!c.auth || !c.auth->membership) return false;
      const auto& m = *c.auth->membership;
      return (m.freeAllowance && m.freeAllowance->eligible) || m.tier == "pro" || m.tier == "max";
    }
    case catalog::Enabled::Never: return false;
    case catalog::Enabled::Entry: {
      const auto* e = find_custom(*p, id);
      return e != nullptr && e->enabled.value_or(true) && text::is_set(e->endpoint);
    }
    case catalog::Enabled::Record: break;
  }
  if (row->record == catalog::Record::Quenlark) {
    if (p->quenlark && p->quenlark->enabled) return *p->quenlark->enabled;
    return fallback();
  }
  if (const auto* record = slot_record(p, row); record && record->enabled) return *record->enabled;
  return fallback();
}

std::optional<std::string> get_provider_service_tier(const AppConfig& c, std::string_view id) {
  const catalog::Row* row = catalog::find(id);
  const auto* record = row && row->fast_tier ? slot_record(providers_of(c), row) : nullptr;
  if (record == nullptr || !record->service_tier || text::trim(*record->service_tier) != "fast") return std::nullopt;
  return record->service_tier;
}

std::optional<std::string> get_provider_api_version(const AppConfig& c, std::string_view id) {
  const catalog::Row* row = catalog::find(id);
  const auto* record = row && row->api_version ? slot_record(providers_of(c), row) : nullptr;
  if (record == nullptr || !text::is_set(record->api_version)) return std::nullopt;
  return record->api_version;
}

std::optional<std::string> get_provider_reasoning_effort(const AppConfig& c, std::string_view id) {
  const catalog::Row* row = catalog::find(id);
  if (row == nullptr) return std::nullopt;
  switch (row->effort) {
    case catalog::Effort::None: return std::nullopt;
    case catalog::Effort::Fixed: return std::string(row->fixed_effort);
    case catalog::Effort::XaiLowest: {
      std::string model = get_provider_model(c, id).value_or(std::string(row->record_default_model));
      auto effort = catalog::xai_lowest_effort(model);
      return effort ? std::optional<std::string>(*effort) : std::nullopt;
    }
    case catalog::Effort::Entry: {
      const AiProviders* p = providers_of(c);
      const auto* e = p != nullptr ? find_custom(*p, id) : nullptr;
      if (e != nullptr && text::is_set(e->reasoning_effort)) return e->reasoning_effort;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> get_provider_openrouter_route(const AppConfig& c,
                                                                                  std::string_view id,
                                                                                  std::string_view model) {
  const catalog::Row* row = catalog::find(id);
  const auto* record = row && row->routes ? slot_record(providers_of(c), row) : nullptr;
  if (record == nullptr || !record->openrouter_routes) return std::nullopt;
  const auto& routes = *record->openrouter_routes;
  auto it = routes.find(std::string(model));
  if (it == routes.end()) return std::nullopt;
  std::string mode = text::ascii_lower(text::trim(it->second.mode.value_or("auto")));
  if (mode != "only" && mode != "prefer") return std::nullopt;
  if (!text::is_set(it->second.provider_tag)) return std::nullopt;
  return std::make_pair(mode, std::string(text::trim(*it->second.provider_tag)));
}

catalog::ModelEndpoint model_endpoint(const AppConfig& c, std::string_view id, std::string endpoint, std::string model,
                                      std::optional<std::string> api_key) {
  catalog::ModelEndpoint out;
  out.endpoint = std::move(endpoint);
  out.model = std::move(model);
  out.provider = std::string(id);
  out.api_key = std::move(api_key);
  if (auto route = get_provider_openrouter_route(c, id, out.model)) {
    out.openrouter_route = ai_correction::OpenRouterRoutePreference{route->first, route->second};
  }
  out.service_tier = get_provider_service_tier(c, id);
  return out;
}

const char* get_provider_display_name(std::string_view id) { return catalog::display_name(id).data(); }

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

std::string get_local_codex_auth_mode(std::string_view id) { return std::string(catalog::codex_auth_mode(id)); }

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

ai_correction::LocalCodexProxySettings get_local_codex_proxy_settings(const AppConfig& c) {
  ai_correction::LocalCodexProxySettings out;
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

llm_catalog::Settings provider_settings(const AppConfig& config, std::string_view id,
                                        const std::optional<std::string>& model) {
  llm_catalog::Settings out;
  out.enabled = is_ai_provider_enabled(config, id);
  out.endpoint = get_provider_endpoint(config, id);
  out.model = text::is_set(model) ? model : get_provider_model(config, id);
  out.api_key = get_provider_api_key(config, id);
  return out;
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
