#include "config/store/asr_accessors.hpp"

#include <algorithm>

#include "base/edition.hpp"
#include "config/text.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"

namespace config {

std::pair<std::string, std::optional<std::string>> current_asr_provider_and_model(const AppConfig& c) {
  return {c.asr.provider, config::asr_catalog::selected_model(c)};
}

std::string_view mimo_asr_endpoint(const config::MimoAsrConfig& m) {
  std::string_view base = mimo_asr_uses_token_plan(m) ? config::kMimoTokenPlanBase : config::kMimoApiBase;
  if (!text::is_set(m.endpoint)) return base;
  std::string_view e = text::trim(*m.endpoint);
  // A stored built-in base follows the access method.
  if (e == config::kMimoTokenPlanBase || e == config::kMimoApiBase) return base;
  return e;
}

std::string aliyun_endpoint_for_model(const std::optional<std::string>& configured, std::string_view model) {
  std::string_view endpoint = configured ? text::trim(*configured) : std::string_view();
  std::string_view m = text::trim(model);
  bool fun_asr = m == "fun-asr-realtime" || m.starts_with("fun-asr-realtime-");
  if (!fun_asr) return endpoint.empty() ? std::string(kDashScopeRealtimeEndpoint) : std::string(endpoint);
  if (endpoint.empty()) return kDashScopeInferenceEndpoint;
  std::string_view compared = endpoint;
  while (compared.ends_with('/')) compared.remove_suffix(1);
  if (compared == kDashScopeRealtimeEndpoint) return kDashScopeInferenceEndpoint;
  return std::string(endpoint);
}

std::vector<std::string> load_dictionary_hotword_terms() {
  auto file = memory::storage::load_core_memory(memory::storage::MemoryType::Dictionary);
  if (!file) return {};
  return memory::parser::extract_dictionary_hotwords(file->content);
}

bool has_lab_feature_grant(const AppConfig& c, std::string_view feature) {
  if (!c.auth) return false;
  auto holds = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), feature) != list.end();
  };
  const auto& grants = c.auth->labFeatureGrants;
  std::optional<std::string> user_id = c.auth->user ? c.auth->user->id : std::nullopt;
  if (grants && (!grants->userId || grants->userId == user_id)) return holds(grants->enabledFeatures);
  const auto& membership = c.auth->membership;
  return membership && membership->enabledFeatures && holds(*membership->enabledFeatures);
}

std::vector<std::string> selectable_asr_providers(config::AppState& state) {
  return state.config->with([&](const AppConfig& c) {
    std::vector<std::string> out;
    for (const auto& row : config::asr_catalog::rows()) {
      if (!row.offered) continue;
      if (!row.lab_feature.empty()) {
        auto token = state.session_token->get();
        if (!token || token->empty() || !has_lab_feature_grant(c, row.lab_feature)) continue;
      }
      out.emplace_back(row.id);
    }
    return out;
  });
}

}  // namespace config
