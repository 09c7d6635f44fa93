#include "processing/retry_asr.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "asr/model_manager.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/store/asr_accessors.hpp"

using config::current_member_asr_model;
using config::mimo_asr_api_key;
using config::volcengine_auth_from_config;
using localized::kAsrFailedFallback;
using localized::localize_error_message;

namespace retry_asr {

namespace {

constexpr std::string_view kAsrErrorCard = "asr-error";
constexpr std::string_view kCustomPrefix = "custom_asr_provider_";

bool set(const std::optional<std::string>& text) { return text && !unicode_text::trim(*text).empty(); }

RetryAsrPlan keyed(const std::optional<std::string>& key, RetryAsrPlan plan, std::string_view missing) {
  if (set(key)) return plan;
  return config_invalid_failure(missing);
}

RetryAsrPlan plan_custom(const config::AppConfig& config, const std::string& id) {
  const auto& list = config.asr.custom_providers;
  auto found = std::ranges::find(list, id, &config::CustomAsrProviderConfig::id);
  if (found == list.end()) return config_invalid_failure("Custom speech recognition provider does not exist");
  if (found->enabled == false) return config_invalid_failure("Custom speech recognition provider is disabled");
  if (!set(found->api_key)) return config_invalid_failure("Custom speech recognition provider API key is not configured");
  if (!set(found->endpoint)) return config_invalid_failure("Custom speech recognition provider endpoint is not configured");
  if (!custom_provider_has_model(*found)) return config_invalid_failure("Custom speech recognition model is not configured");
  return plan::Custom{id};
}

}  // namespace

RetryAsrFailure config_invalid_failure(std::string_view text) {
  return {localize_error_message(text, "ASR configuration is invalid"), kAsrErrorCard,
          RetryAsrFailureKind::ConfigInvalid};
}

std::string_view failure_kind_name(RetryAsrFailureKind kind) {
  static constexpr std::string_view kNames[] = {"MemberLoginRequired", "MemberExpired", "QuotaExceeded",
                                                "ConfigInvalid",       "NetworkError",  "ProviderError"};
  return kNames[static_cast<std::size_t>(kind)];
}

RetryAsrPlan plan_retry_asr(const config::AppConfig& config, const std::optional<std::string>& session_token,
                            std::string member_session_options_json) {
  const auto& asr = config.asr;
  const std::string& p = asr.provider;
  if (p == "mimo") {
    if (mimo_asr_api_key(asr.mimo)) return plan::Mimo{};
    return config_invalid_failure("Xiaomi MiMo API key is not configured");
  }
  if (p == "soniox") return keyed(asr.soniox.api_key, plan::Soniox{}, "Soniox API key is not configured");
  if (p == "stepfun") return keyed(asr.stepfun.api_key, plan::StepFun{}, "StepFun API key is not configured");
  if (p == "volcengine") {
    if (volcengine_auth_from_config(asr.volcengine)) return plan::Volcengine{asr.volcengine.model};
    return config_invalid_failure("Please configure Volcengine API Key or App ID + Access Token");
  }
  if (p == "elevenlabs") return keyed(asr.elevenlabs.api_key, plan::ElevenLabs{}, "ElevenLabs API key is not configured");
  if (p == "aliyun_qwen") {
    return keyed(asr.aliyun.api_key, plan::AliyunQwen{asr.aliyun.model}, "Alibaba Cloud API Key is not configured");
  }
  if (p == "plinva_member") {
    if (!set(session_token)) return member_login_failure();
    return plan::Member{current_member_asr_model(config), std::move(member_session_options_json)};
  }
  if (p == "openai_realtime") {
    return keyed(asr.openai_realtime.api_key, plan::OpenAiRealtime{}, "OpenAI API key is not configured");
  }
  if (p.size() >= kCustomPrefix.size() && p.starts_with(kCustomPrefix)) return plan_custom(config, p);
  if (p == "local" || p == "local_parakeet") {
    return plan::Local{asr::create_asr_config(
        config.language, asr::onnx_adapter::resolve_local_onnx_model_dir({p, asr.parakeet_model}))};
  }
  return RetryAsrFailure{
      localize_error_message(fmt::format("Current speech recognition provider is not supported: {}", p),
                             kAsrFailedFallback),
      kAsrErrorCard, RetryAsrFailureKind::ProviderError};
}

std::string_view asr_provider_kind_as_str(const RetryAsrPlan& plan) {
  static constexpr std::string_view kIds[] = {"plinva_member", "volcengine", "aliyun_qwen",     "stepfun",
                                              "mimo",          "custom_asr", "soniox",          "elevenlabs",
                                              "openai_realtime", "local",    ""};
  return kIds[plan.index()];
}

RetryAsrFailure member_login_failure() {
  return {"Please sign in before using the member-only mode", "member-login-required",
          RetryAsrFailureKind::MemberLoginRequired};
}

RetryAsrFailure classify_member_asr_error(std::string_view text, bool has_ever_been_member) {
  auto rest = [&](std::string_view prefix) { return unicode_text::trim(text.substr(prefix.size())); };
  if (text.starts_with("AUTH_EXPIRED:")) return member_login_failure();
  if (text.starts_with("QUOTA_EXCEEDED:")) {
    return {localize_error_message(rest("QUOTA_EXCEEDED:"), "Usage limit reached"), "quota-exceeded",
            RetryAsrFailureKind::QuotaExceeded};
  }
  if (text.starts_with("MEMBER_ERROR:")) {
    if (has_ever_been_member) {
      return {localize_error_message(rest("MEMBER_ERROR:"), "Membership is not active"), "member-expired",
              RetryAsrFailureKind::MemberExpired};
    }
    return {localize_error_message(rest("MEMBER_ERROR:"), "Membership is required"), "member-required",
            RetryAsrFailureKind::MemberExpired};
  }
  return classify_generic_asr_error(text);
}

RetryAsrFailure classify_generic_asr_error(std::string_view text) {
  return is_network_error_text(text) ? retry_network_failure(text) : retry_provider_failure(text);
}

RetryAsrFailure retry_network_failure(std::string_view text) {
  return {localize_error_message(text, "Network error. Please try again"), kAsrErrorCard,
          RetryAsrFailureKind::NetworkError};
}

RetryAsrFailure retry_provider_failure(std::string_view text) {
  return {localize_error_message(text, kAsrFailedFallback), kAsrErrorCard, RetryAsrFailureKind::ProviderError};
}

bool is_network_error_text(std::string_view text) {
  std::string lower = unicode_text::ascii_lower(text);
  for (std::string_view k : {"timeout", "timed out", "websocket", "dns", "network", "transport", "connection"}) {
    if (lower.find(k) != std::string::npos) return true;
  }
  for (std::string_view k : {"超时", "网络", "连接"}) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

bool custom_provider_has_model(const config::CustomAsrProviderConfig& provider) {
  if (set(provider.model)) return true;
  return std::ranges::any_of(provider.models, [](const std::string& m) { return !unicode_text::trim(m).empty(); });
}

bool is_structured_member_asr_error(std::string_view text) {
  return text.starts_with("AUTH_EXPIRED:") || text.starts_with("MEMBER_ERROR:") || text.starts_with("QUOTA_EXCEEDED:");
}

}  // namespace retry_asr
