#pragma once
// What a retry of a stored recording will be recognised with, decided from
// the configuration alone, and the failure a retry's error text becomes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "asr/mod.hpp"
#include "config/app_config.hpp"

namespace retry_asr {

enum class RetryAsrFailureKind : std::uint8_t {
  MemberLoginRequired = 0,
  MemberExpired = 1,
  QuotaExceeded = 2,
  ConfigInvalid = 3,
  NetworkError = 4,
  ProviderError = 5,
};

struct RetryAsrFailure {
  std::string message;
  std::string_view notification_type;
  RetryAsrFailureKind kind = RetryAsrFailureKind::ProviderError;
  bool operator==(const RetryAsrFailure&) const = default;
};

namespace plan {
struct Member {
  std::string model;
  std::string session_options_json;
};
struct Volcengine {
  std::string model;
};
struct AliyunQwen {
  std::string model;
};
struct StepFun {};
struct Mimo {};
struct Custom {
  std::string id;
};
struct Soniox {};
struct ElevenLabs {};
struct OpenAiRealtime {};
struct Local {
  asr::AsrEngineConfig engine;
};
}  // namespace plan

using RetryAsrPlan = std::variant<plan::Member, plan::Volcengine, plan::AliyunQwen, plan::StepFun, plan::Mimo,
                                  plan::Custom, plan::Soniox, plan::ElevenLabs, plan::OpenAiRealtime, plan::Local,
                                  RetryAsrFailure>;

RetryAsrPlan plan_retry_asr(const config::AppConfig& config, const std::optional<std::string>& session_token,
                            std::string member_session_options_json);
// The provider id of a plan (not of a failure).
std::string_view asr_provider_kind_as_str(const RetryAsrPlan& plan);

RetryAsrFailure member_login_failure();
RetryAsrFailure classify_member_asr_error(std::string_view text, bool has_ever_been_member);
RetryAsrFailure classify_generic_asr_error(std::string_view text);
RetryAsrFailure retry_network_failure(std::string_view text);
RetryAsrFailure retry_provider_failure(std::string_view text);
// A missing or unusable setting: the text localised, "asr-error", ConfigInvalid.
RetryAsrFailure config_invalid_failure(std::string_view text);
// The kind's name as logs print it ("ConfigInvalid").
std::string_view failure_kind_name(RetryAsrFailureKind kind);

bool is_network_error_text(std::string_view text);
bool custom_provider_has_model(const config::CustomAsrProviderConfig& provider);
bool is_structured_member_asr_error(std::string_view text);

}  // namespace retry_asr
