#include "config/store/asr_accessors.hpp"

#include <algorithm>

#include "base/edition.hpp"
#include "config/text.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"

namespace config {

std::pair<std::string, std::optional<std::string>> current_asr_provider_and_model(const AppConfig& c) {
  const auto& asr = c.asr;
  const std::string& p = asr.provider;
  std::optional<std::string> model;
  if (p == "local") {
    model = "sensevoice";
  } else if (p == "local_parakeet") {
    model = asr.parakeet_model && !asr.parakeet_model->empty() ? *asr.parakeet_model : "parakeet-tdt-0.6b-v3-int8";
  } else if (p == "aliyun_qwen") {
    model = asr.aliyun.model;
  } else if (p == "volcengine") {
    model = asr.volcengine.model;
  } else if (p == "stepfun") {
    model = asr.stepfun.model;
  } else if (p == "mimo") {
    model = asr.mimo.model;
  } else if (p == "soniox") {
    model = asr.soniox.model;
  } else if (p == "elevenlabs") {
    model = asr.elevenlabs.model;
  } else if (p == "openai_realtime") {
    model = asr.openai_realtime.model;
  } else if (p == "plinva_member") {
    model = current_member_asr_model(c);
  } else if (p.size() >= 20 && p.starts_with("custom_asr_provider_")) {
    if (const auto* e = find_custom_asr_provider(c, p)) {
      if (text::is_set(e->model)) {
        model = std::string(text::trim(*e->model));
      } else {
        for (const auto& m : e->models) {
          if (!text::is_blank(m)) {
            model = std::string(text::trim(m));
            break;
          }
        }
      }
    }
  }
  return {p, model};
}

std::string current_member_asr_model(const AppConfig& c) {
  return c.asr.plinva_member.model.value_or(kMemberAsrDefaultModel);
}

namespace {

std::optional<std::string_view> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return text::trim(*v);
}

}  // namespace

bool mimo_asr_uses_token_plan(const config::MimoAsrConfig& m) {
  if (auto method = trimmed(m.access_method)) {
    if (*method == "api") return false;
    if (*method == "token_plan") return true;
  }
  if (m.endpoint) return text::trim(*m.endpoint).find("token-plan") != std::string_view::npos;
  if (text::is_set(m.api_key)) return false;
  return text::is_set(m.token_plan_api_key);
}

std::optional<std::string_view> mimo_asr_api_key(const config::MimoAsrConfig& m) {
  auto key = trimmed(m.api_key);
  auto plan_key = trimmed(m.token_plan_api_key);
  std::optional<std::string_view> result;
  auto method = trimmed(m.access_method);
  if (method && *method == "api") {
    result = key;
  } else if (method && *method == "token_plan") {
    result = plan_key;
  } else {
    result = !m.api_key || mimo_asr_uses_token_plan(m) ? plan_key : key;
  }
  if (!result || result->empty()) return std::nullopt;
  return result;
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

bool aliyun_asr_model_is_realtime(std::string_view model) { return !text::trim(model).starts_with("fun-asr-flash-"); }

bool elevenlabs_asr_model_is_realtime(std::string_view model) {
  std::string_view m = text::trim(model);
  return m.empty() || m == "scribe_v2_realtime";
}

Result<VolcengineAuth> volcengine_auth_from_config(const config::VolcengineAsrConfig& s) {
  return VolcengineAuth::from_config(s.auth_mode, s.api_key, s.app_id, s.access_token);
}

bool has_volcengine_auth(const config::VolcengineAsrConfig& s) { return volcengine_auth_from_config(s).has_value(); }

const config::CustomAsrProviderConfig* find_custom_asr_provider(const AppConfig& c, std::string_view id) {
  for (const auto& e : c.asr.custom_providers) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool custom_asr_provider_ready(const config::CustomAsrProviderConfig& p) {
  if (!p.enabled.value_or(true) || !text::is_set(p.api_key) || !text::is_set(p.endpoint)) return false;
  if (text::is_set(p.model)) return true;
  for (const auto& m : p.models) {
    if (!text::is_blank(m)) return true;
  }
  return false;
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
  static constexpr const char* kCatalogue[] = {"plinva_member", "local_parakeet", "local", "openai_realtime",
                                               "elevenlabs", "soniox", "volcengine", "aliyun_qwen", "mimo",
                                               "stepfun"};
  return state.config->with([&](const AppConfig& c) {
    std::vector<std::string> out;
    for (std::string_view id : kCatalogue) {
      if (id == "stepfun") {
        auto token = state.session_token->get();
        if (!token || token->empty() || !has_lab_feature_grant(c, "labs.stepfun_asr")) continue;
      }
      out.emplace_back(id);
    }
    return out;
  });
}

}  // namespace config
