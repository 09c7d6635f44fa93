#pragma once
// What a retry of a stored recording will be recognised with, decided from
// the configuration alone, and the failure a retry's error text becomes.
#include <optional>
#include <string>
#include <string_view>

#include "asr/speech_failure.hpp"
#include "base/edition.hpp"
#include "config/app_config.hpp"
#include "config/asr_catalog.hpp"
#include "processing/retry_plan.hpp"

namespace retry_asr {

// What a retry in the member-only mode says when nobody is signed in.
inline constexpr std::string_view kSignInForMemberMode = config::asr_catalog::kSignInForMemberMode;
inline constexpr std::string_view kUsageLimitReached = edition::text("已达用量上限", "Usage limit reached");

RetryAsrPlan plan_retry_asr(const config::AppConfig& config, const std::optional<std::string>& session_token,
                            std::string member_session_options_json);
// The provider id of a plan (not of a failure).
std::string_view asr_provider_kind_as_str(const RetryAsrPlan& plan);

RetryAsrFailure member_login_failure();
// The member service's failure by the kind its client read: a refused
// membership its card, a broken or timed-out connection a network failure.
RetryAsrFailure classify_member_asr_error(const asr::SpeechFailure& failure, bool has_ever_been_member);
// A failure whose kind was read: network or time-out, else the service's.
RetryAsrFailure classify_asr_failure(const asr::SpeechFailure& failure);
RetryAsrFailure retry_network_failure(std::string_view text);
RetryAsrFailure retry_provider_failure(std::string_view text);
// A missing or unusable setting: the catalogue's text as it is (the edition's
// words) on the card that names the setting, ConfigInvalid.
RetryAsrFailure config_invalid_failure(const config::asr_catalog::Problem& problem);
// The kind's name as logs print it ("ConfigInvalid").
std::string_view failure_kind_name(RetryAsrFailureKind kind);

bool custom_provider_has_model(const config::CustomAsrProviderConfig& provider);

}  // namespace retry_asr
