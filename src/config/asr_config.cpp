#include "config/asr_config.hpp"

#include "base/edition.hpp"
#include "config/text.hpp"

namespace config {

std::string default_aliyun_model() { return "qwen3-asr-flash"; }
std::string default_stepfun_asr_model() { return "stepaudio-2.5-asr"; }
std::string default_volcengine_model() { return "bigmodel_nostream"; }
std::string default_mimo_asr_model() { return "mimo-v2.5-asr"; }
std::string default_soniox_model() { return "stt-rt-v5"; }
std::string default_elevenlabs_asr_model() { return "scribe_v2_realtime"; }
std::string default_openai_realtime_asr_model() { return "gpt-realtime-whisper"; }

VolcengineAsrConfig VolcengineAsrConfig::defaults() {
  VolcengineAsrConfig s;
  s.enabled = false;
  return s;
}

Result<VolcengineAuth> VolcengineAuth::from_config(const std::optional<std::string>& auth_mode,
                                                   const std::optional<std::string>& api_key,
                                                   const std::optional<std::string>& app_id,
                                                   const std::optional<std::string>& access_token) {
  auto value = [](const std::optional<std::string>& v) { return v ? std::string(text::trim(*v)) : std::string(); };
  std::string mode = value(auth_mode);
  std::string key = value(api_key);
  std::string app = value(app_id);
  std::string token = value(access_token);
  if (mode == "legacy") {
    if (app.empty() || token.empty()) {
      return fail(std::string(edition::text("请先配置火山引擎 App ID + Access Token",
                                            "Configure the Volcengine App ID and access token first")));
    }
    return VolcengineAuth{AppToken{app, token}};
  }
  if (mode == "api_key") {
    if (key.empty()) {
      return fail(std::string(edition::text("请先配置火山引擎 API Key", "Configure the Volcengine API key first")));
    }
    return VolcengineAuth{ApiKey{key}};
  }
  if (!key.empty()) return VolcengineAuth{ApiKey{key}};
  if (!app.empty() && !token.empty()) return VolcengineAuth{AppToken{app, token}};
  return fail(std::string(edition::text("请先配置火山引擎 API Key 或 App ID + Access Token",
                                        "Configure the Volcengine API key or App ID and access token first")));
}

Result<VolcengineAuth> volcengine_auth_from_config(const VolcengineAsrConfig& s) {
  return VolcengineAuth::from_config(s.auth_mode, s.api_key, s.app_id, s.access_token);
}

bool has_volcengine_auth(const VolcengineAsrConfig& s) { return volcengine_auth_from_config(s).has_value(); }

MimoAsrConfig MimoAsrConfig::defaults() {
  MimoAsrConfig s;
  s.enabled = false;
  s.endpoint = kMimoApiBase;
  s.access_method = "api";
  return s;
}

const record::Record<VolcengineAsrConfig>& describe(record::Tag<VolcengineAsrConfig>) {
  using S = VolcengineAsrConfig;
  return record::described<S>("VolcengineAsrConfig", [](auto& r) {
    r.field("enabled", &S::enabled).omit_if_absent();
    r.field("auth_mode", &S::auth_mode).omit_if_absent();
    r.field("api_key", &S::api_key).omit_if_absent();
    r.field("app_id", &S::app_id).omit_if_absent();
    r.field("access_token", &S::access_token).omit_if_absent();
    r.field("model", &S::model).or_default();
  });
}

const record::Record<MimoAsrConfig>& describe(record::Tag<MimoAsrConfig>) {
  using S = MimoAsrConfig;
  return record::described<S>("MimoAsrConfig", [](auto& r) {
    r.field("enabled", &S::enabled).omit_if_absent();
    r.field("api_key", &S::api_key).omit_if_absent();
    r.field("token_plan_api_key", &S::token_plan_api_key).omit_if_absent();
    r.field("endpoint", &S::endpoint).omit_if_absent();
    r.field("access_method", &S::access_method).omit_if_absent();
    r.field("model", &S::model).or_default();
  });
}

const record::Record<QuenlarkMemberAsrConfig>& describe(record::Tag<QuenlarkMemberAsrConfig>) {
  using S = QuenlarkMemberAsrConfig;
  return record::described<S>("QuenlarkMemberAsrConfig", [](auto& r) {
    r.field("enabled", &S::enabled).omit_if_absent();
    r.field("model", &S::model).omit_if_absent();
  });
}

const record::Record<QuenlarkMemberProviderConfig>& describe(
    record::Tag<QuenlarkMemberProviderConfig>) {
  using S = QuenlarkMemberProviderConfig;
  return record::described<S>("QuenlarkMemberProviderConfig", [](auto& r) {
    r.field("enabled", &S::enabled).or_default();
    r.field("model", &S::model).or_default();
  });
}

const record::Record<CustomAsrProviderConfig>& describe(record::Tag<CustomAsrProviderConfig>) {
  using S = CustomAsrProviderConfig;
  return record::described<S>("CustomAsrProviderConfig", [](auto& r) {
    r.field("id", &S::id);
    r.field("name", &S::name);
    r.field("enabled", &S::enabled).omit_if_absent();
    r.field("endpoint", &S::endpoint).omit_if_absent();
    r.field("api_key", &S::api_key).omit_if_absent();
    r.field("model", &S::model).omit_if_absent();
    r.field("models", &S::models).or_default();
  });
}

// Every key has a value for a missing key, so any array of 0 to 14 elements reads.
const record::Record<AsrConfig>& describe(record::Tag<AsrConfig>) {
  using S = AsrConfig;
  return record::described<S>("AsrConfig", [](auto& r) {
    r.field("provider", &S::provider);
    r.field("local_enabled", &S::local_enabled).omit_if_absent();
    r.field("local_parakeet_enabled", &S::local_parakeet_enabled).omit_if_absent();
    r.field("aliyun", &S::aliyun);
    r.field("volcengine", &S::volcengine);
    r.field("quenlark_member", &S::quenlark_member);
    r.field("plinva_member", &S::plinva_member);
    r.field("stepfun", &S::stepfun);
    r.field("mimo", &S::mimo);
    r.field("soniox", &S::soniox);
    r.field("elevenlabs", &S::elevenlabs);
    r.field("openai_realtime", &S::openai_realtime);
    r.field("custom_providers", &S::custom_providers);
    r.field("parakeet_model", &S::parakeet_model);
    r.field("model_hub_url", &S::model_hub_url).omit_if_absent();
    r.whole_default();
  });
}

}  // namespace config
