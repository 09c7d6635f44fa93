#include "account/member_gates.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"

namespace member_gates {

namespace {

// The code words of the member service's structured failures.
struct CodeWord {
  std::string_view prefix;
  MemberFailure::Kind kind;
};
constexpr std::array<CodeWord, 3> kCodeWords = {{
    {"AUTH_EXPIRED:", MemberFailure::Kind::SessionExpired},
    {"QUOTA_EXCEEDED:", MemberFailure::Kind::QuotaExceeded},
    {"MEMBER_ERROR:", MemberFailure::Kind::MembershipRefused},
}};
constexpr std::string_view kSpeechQuotaMessage = "Monthly speech recognition quota is used up. Check usage details.";
constexpr std::string_view kAgentQuotaMessage = "Agent execution credits are used up. Check usage details.";
constexpr std::string_view kSignInExpiredMessage = "Your sign-in has expired. Please sign in again.";
constexpr std::string_view kModelUnavailableMessage =
    "The model service is temporarily unavailable. Please try again later.";

struct KindText {
  std::string_view kind;
  std::string_view text;
};
constexpr std::array<KindText, 3> kMessages = {{
    {kLoginRequired, "The selected model requires membership. Please sign in to continue."},
    {kMemberRequired, "The selected model requires membership. Upgrade to continue."},
    {kMemberExpired, "Your membership has expired. Renew to keep using the selected model."},
}};
constexpr std::string_view kUnknownKindMessage = "The selected membership model is temporarily unavailable.";

// Markers of the member agent service's errors, compared without case.
enum class AgentErrorKind { Auth, Refused, Quota, Upstream };
struct AgentMarker {
  std::string_view marker;
  AgentErrorKind kind;
};
constexpr std::array<AgentMarker, 14> kAgentMarkers = {{
    {"auth_expired", AgentErrorKind::Auth},
    {"not_logged_in", AgentErrorKind::Auth},
    {"invalid_token", AgentErrorKind::Auth},
    {"unauthorized", AgentErrorKind::Auth},
    {"quota_exceeded", AgentErrorKind::Quota},
    {"insufficient_credits", AgentErrorKind::Quota},
    {"credits_exhausted", AgentErrorKind::Quota},
    {"member_error", AgentErrorKind::Refused},
    {"membership_required", AgentErrorKind::Refused},
    {"tier_required", AgentErrorKind::Refused},
    {"forbidden", AgentErrorKind::Refused},
    {"upstream_timeout", AgentErrorKind::Upstream},
    {"gateway timeout", AgentErrorKind::Upstream},
    {"bad gateway", AgentErrorKind::Upstream},
}};

std::string payload(std::string_view message, std::string_view key, std::string_view value) {
  return nlohmann::json{{"message", message}, {key, value}}.dump();
}

}  // namespace

bool membership_allows_model(const config::MembershipInfo& m, const std::optional<std::string>& model) {
  if (m.isVip == true) return true;
  if (m.freeAllowance && m.freeAllowance->eligible) return true;
  return model && m.permissions && std::find(m.permissions->begin(), m.permissions->end(), *model) != m.permissions->end();
}

std::optional<std::string> member_model_notification_type_for_selected_provider(
    const std::optional<config::AuthState>& auth, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& model) {
  if (provider_id != kMemberProviderId) return std::nullopt;
  if (!auth) return std::string(kLoginRequired);
  if (auth->membership && membership_allows_model(*auth->membership, model)) return std::nullopt;
  return member_unavailable_notification_type(auth);
}

std::string member_model_notification_message(std::string_view kind) {
  for (const auto& row : kMessages) {
    if (row.kind == kind) return std::string(row.text);
  }
  return std::string(kUnknownKindMessage);
}

std::string member_unavailable_notification_type(const config::MembershipInfo* m) {
  bool was_member = m != nullptr && (m->hasEverBeenMember == true || m->expiredFromTier.has_value());
  return std::string(was_member ? kMemberExpired : kMemberRequired);
}

std::string member_unavailable_notification_type(const std::optional<config::AuthState>& auth) {
  return member_unavailable_notification_type(auth && auth->membership ? &*auth->membership : nullptr);
}

std::optional<MemberFailure> member_failure_of(std::string_view error) {
  for (const auto& word : kCodeWords) {
    if (error.starts_with(word.prefix)) {
      return MemberFailure{word.kind, std::string(unicode_text::trim(error.substr(word.prefix.size())))};
    }
  }
  return std::nullopt;
}

std::optional<std::string> member_asr_notification_payload(const MemberFailure& failure) {
  switch (failure.kind) {
    case MemberFailure::Kind::SessionExpired: return payload(kSignInExpiredMessage, "reason", "expired");
    case MemberFailure::Kind::QuotaExceeded: return payload(kSpeechQuotaMessage, "context", "speech");
    case MemberFailure::Kind::MembershipRefused: break;
  }
  return std::nullopt;
}

std::optional<std::string> member_asr_notification_payload_for_error(std::string_view error) {
  auto failure = member_failure_of(error);
  return failure ? member_asr_notification_payload(*failure) : std::nullopt;
}

std::string member_asr_history_error_message(std::string_view kind) {
  if (kind == kQuotaExceeded) return std::string(kSpeechQuotaMessage);
  return member_model_notification_message(kind);
}

std::string member_agent_quota_notification_payload() {
  return payload(kAgentQuotaMessage, "context", "assistant");
}

std::optional<AgentNotification> member_agent_notification_from_error(std::string_view error,
                                                                      const std::optional<config::AuthState>& auth) {
  std::string lower = unicode_text::ascii_lower(error);
  for (const auto& row : kAgentMarkers) {
    if (lower.find(row.marker) == std::string::npos) continue;
    switch (row.kind) {
      case AgentErrorKind::Auth:
        return AgentNotification{std::string(kLoginRequired), std::nullopt};
      case AgentErrorKind::Quota:
        return AgentNotification{std::string(kQuotaExceeded), member_agent_quota_notification_payload()};
      case AgentErrorKind::Refused:
        if (!auth) return AgentNotification{std::string(kLoginRequired), std::nullopt};
        return AgentNotification{member_unavailable_notification_type(auth), std::nullopt};
      case AgentErrorKind::Upstream:
        return AgentNotification{std::string(kLlmError), nlohmann::json{{"message", kModelUnavailableMessage}}.dump()};
    }
  }
  return std::nullopt;
}

}  // namespace member_gates
