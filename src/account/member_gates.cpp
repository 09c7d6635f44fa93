#include "account/member_gates.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/unicode_text.hpp"
#include "net/ai_chat.hpp"

namespace member_gates {

namespace {

constexpr std::string_view kSpeechQuotaMessage = edition::text("本月语音识别额度已用完，请查看用量详情。",
                                                              "Monthly speech recognition quota is used up. Check usage details.");
constexpr std::string_view kAgentQuotaMessage =
    edition::text("助手执行积分已用完，请查看用量详情。", "Agent execution credits are used up. Check usage details.");
constexpr std::string_view kSignInExpiredMessage =
    edition::text("登录已过期，请重新登录。", "Your sign-in has expired. Please sign in again.");
constexpr std::string_view kModelUnavailableMessage =
    edition::text("模型服务暂时不可用，请稍后重试。", "The model service is temporarily unavailable. Please try again later.");

struct KindText {
  std::string_view kind;
  std::string_view text;
};
constexpr std::array<KindText, 3> kMessages = {{
    {kLoginRequired,
     edition::text("所选模型需要会员，请先登录。", "The selected model requires membership. Please sign in to continue.")},
    {kMemberRequired,
     edition::text("所选模型需要会员，升级后即可继续使用。", "The selected model requires membership. Upgrade to continue.")},
    {kMemberExpired, edition::text("您的会员已过期，续费后可继续使用所选模型。",
                                   "Your membership has expired. Renew to keep using the selected model.")},
}};
constexpr std::string_view kUnknownKindMessage =
    edition::text("所选会员模型暂时不可用。", "The selected membership model is temporarily unavailable.");

// The member agent service's codes, compared without ASCII case: its own
// words and those of the model gateway it passes on.
enum class AgentErrorKind { Auth, Refused, Quota, Upstream };
struct AgentCode {
  std::string_view code;
  AgentErrorKind kind;
};
constexpr std::array<AgentCode, 17> kAgentCodes = {{
    {"auth_expired", AgentErrorKind::Auth},
    {"not_logged_in", AgentErrorKind::Auth},
    {"invalid_token", AgentErrorKind::Auth},
    {"unauthorized", AgentErrorKind::Auth},
    {"no_session", AgentErrorKind::Auth},
    {"authentication_error", AgentErrorKind::Auth},
    {"quota_exceeded", AgentErrorKind::Quota},
    {"insufficient_credits", AgentErrorKind::Quota},
    {"credits_exhausted", AgentErrorKind::Quota},
    {"credit_quota_exceeded", AgentErrorKind::Quota},
    {"insufficient_quota", AgentErrorKind::Quota},
    {"member_error", AgentErrorKind::Refused},
    {"membership_required", AgentErrorKind::Refused},
    {"tier_required", AgentErrorKind::Refused},
    {"forbidden", AgentErrorKind::Refused},
    {"upstream_timeout", AgentErrorKind::Upstream},
    {"upstream_error", AgentErrorKind::Upstream},
}};

// The kind a failed call names: the service's code first, then the status
// (a refused session, a refused plan, the gateway's own failures).
std::optional<AgentErrorKind> agent_error_kind(const ai_chat::ModelFailure& failure) {
  if (failure.provider_code) {
    const std::string code = unicode_text::ascii_lower(*failure.provider_code);
    for (const auto& row : kAgentCodes) {
      if (row.code == code) return row.kind;
    }
  }
  if (failure.kind == ai_chat::FailureKind::Quota) return AgentErrorKind::Quota;
  switch (failure.status.value_or(0)) {
    case 401: return AgentErrorKind::Auth;
    case 403: return AgentErrorKind::Refused;
    case 502:
    case 504: return AgentErrorKind::Upstream;
    default: return std::nullopt;
  }
}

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

std::optional<std::string> member_asr_notification_payload(const MemberFailure& failure) {
  switch (failure.kind) {
    case MemberFailure::Kind::SessionExpired: return payload(kSignInExpiredMessage, "reason", "expired");
    case MemberFailure::Kind::QuotaExceeded: return payload(kSpeechQuotaMessage, "context", "speech");
    case MemberFailure::Kind::MembershipRefused: break;
  }
  return std::nullopt;
}

std::string member_asr_history_error_message(std::string_view kind) {
  if (kind == kQuotaExceeded) return std::string(kSpeechQuotaMessage);
  return member_model_notification_message(kind);
}

std::string member_agent_quota_notification_payload() {
  return payload(kAgentQuotaMessage, "context", "assistant");
}

std::optional<AgentNotification> member_agent_notification_from_failure(const ai_chat::ModelFailure& failure,
                                                                        const std::optional<config::AuthState>& auth) {
  auto kind = agent_error_kind(failure);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case AgentErrorKind::Auth: return AgentNotification{std::string(kLoginRequired), std::nullopt};
    case AgentErrorKind::Quota:
      return AgentNotification{std::string(kQuotaExceeded), member_agent_quota_notification_payload()};
    case AgentErrorKind::Refused:
      if (!auth) return AgentNotification{std::string(kLoginRequired), std::nullopt};
      return AgentNotification{member_unavailable_notification_type(auth), std::nullopt};
    case AgentErrorKind::Upstream:
      return AgentNotification{std::string(kLlmError), nlohmann::json{{"message", kModelUnavailableMessage}}.dump()};
  }
  return std::nullopt;
}

}  // namespace member_gates
