#include "processing/retry_asr.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/edition.hpp"
#include "account/member_gates.hpp"
#include "base/localized.hpp"
#include "base/unicode_text.hpp"
#include "config/asr_catalog.hpp"
#include "processing/member_failure.hpp"
#include "processing/service_runners.hpp"

using localized::kAsrFailedFallback;
using localized::localize_error_message;

namespace retry_asr {

namespace {

namespace catalog = config::asr_catalog;

constexpr std::string_view kAsrErrorCard = "asr-error";
// A custom plan's kind is one for every custom service.
constexpr std::string_view kCustomKind = "custom_asr";
constexpr std::string_view kConfigInvalid = edition::text("语音识别设置无效", "ASR configuration is invalid");

}  // namespace

RetryAsrFailure config_invalid_failure(const catalog::Problem& problem) {
  // The catalogue's texts are already the edition's words and name the
  // service and the setting; the keyword reduction would leave only a
  // generic sentence of them.
  std::string_view said = unicode_text::trim(problem.message);
  return {std::string(said.empty() ? kConfigInvalid : said), catalog::setting_card(problem),
          RetryAsrFailureKind::ConfigInvalid};
}

std::string_view failure_kind_name(RetryAsrFailureKind kind) {
  static constexpr std::string_view kNames[] = {"MemberLoginRequired", "MemberExpired", "QuotaExceeded",
                                                "ConfigInvalid",       "NetworkError",  "ProviderError"};
  return kNames[static_cast<std::size_t>(kind)];
}

RetryAsrPlan plan_retry_asr(const config::AppConfig& config, const std::optional<std::string>& session_token,
                            std::string member_session_options_json) {
  const std::string& p = config.asr.provider;
  const auto* row = catalog::find(p);
  const auto* runners = row ? processing::runners_of(row->service) : nullptr;
  if (!runners || !runners->retry_plan) {
    return RetryAsrFailure{
        localize_error_message(fmt::format(fmt::runtime(processing::kUnsupportedProvider), p),
                               kAsrFailedFallback),
        kAsrErrorCard, RetryAsrFailureKind::ProviderError};
  }
  if (auto problem = catalog::validate(*row, config, session_token)) {
    return problem->sign_in ? member_login_failure() : config_invalid_failure(*problem);
  }
  return runners->retry_plan(config, std::move(member_session_options_json));
}

std::string_view asr_provider_kind_as_str(const RetryAsrPlan& plan) {
  return std::visit(
      []<class Plan>(const Plan&) -> std::string_view {
        if constexpr (std::is_same_v<Plan, RetryAsrFailure>) {
          return {};
        } else if constexpr (std::is_same_v<Plan, plan::Custom>) {
          return kCustomKind;
        } else {
          return catalog::id_of(Plan::kService);
        }
      },
      plan);
}

RetryAsrFailure member_login_failure() {
  return {std::string(kSignInForMemberMode), "member-login-required",
          RetryAsrFailureKind::MemberLoginRequired};
}

RetryAsrFailure classify_member_asr_error(const asr::SpeechFailure& speech, bool has_ever_been_member) {
  using Kind = member_gates::MemberFailure::Kind;
  auto failure = processing::member_failure_of(speech);
  if (!failure) return classify_asr_failure(speech);
  switch (failure->kind) {
    case Kind::SessionExpired: return member_login_failure();
    case Kind::QuotaExceeded:
      return {localize_error_message(failure->detail, kUsageLimitReached), "quota-exceeded",
              RetryAsrFailureKind::QuotaExceeded};
    case Kind::MembershipRefused: break;
  }
  if (has_ever_been_member) {
    return {localize_error_message(failure->detail, edition::text("会员未生效", "Membership is not active")), "member-expired",
            RetryAsrFailureKind::MemberExpired};
  }
  return {localize_error_message(failure->detail, edition::text("需要开通会员", "Membership is required")), "member-required",
          RetryAsrFailureKind::MemberExpired};
}

RetryAsrFailure classify_asr_failure(const asr::SpeechFailure& failure) {
  using Kind = asr::SpeechFailure::Kind;
  const bool network = failure.kind == Kind::Network || failure.kind == Kind::TimedOut;
  return network ? retry_network_failure(failure.message) : retry_provider_failure(failure.message);
}

RetryAsrFailure retry_network_failure(std::string_view text) {
  return {localize_error_message(text, edition::text("网络错误，请重试", "Network error. Please try again")), kAsrErrorCard,
          RetryAsrFailureKind::NetworkError};
}

RetryAsrFailure retry_provider_failure(std::string_view text) {
  return {localize_error_message(text, kAsrFailedFallback), kAsrErrorCard, RetryAsrFailureKind::ProviderError};
}

bool custom_provider_has_model(const config::CustomAsrProviderConfig& provider) {
  return config::custom_asr_provider_has_model(provider);
}

}  // namespace retry_asr
