#pragma once
// What the member service allows the signed-in user, as the recording,
// correction, chat and agent paths ask it: which notification card blocks a
// member model, the texts of those cards, and how member errors map to them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config/llm_catalog.hpp"
#include "config/membership.hpp"

namespace ai_chat {
struct ModelFailure;
}

namespace member_gates {

using config::llm_catalog::kMemberProviderId;
inline constexpr std::string_view kLoginRequired = "member-login-required";
inline constexpr std::string_view kMemberRequired = "member-required";
inline constexpr std::string_view kMemberExpired = "member-expired";
inline constexpr std::string_view kQuotaExceeded = "quota-exceeded";
inline constexpr std::string_view kLlmError = "llm-error";

// Whether the membership covers member models: a current member, or a user
// whose free allowance is open, or one whose permissions name the model.
bool membership_allows_model(const config::MembershipInfo& membership, const std::optional<std::string>& model);

// The card that blocks the selected member model; nothing for another
// provider or when the membership covers the model. Without a sign-in
// snapshot: "member-login-required".
std::optional<std::string> member_model_notification_type_for_selected_provider(
    const std::optional<config::AuthState>& auth, const std::optional<std::string>& provider_id,
    const std::optional<std::string>& model);

// The user text of a member card.
std::string member_model_notification_message(std::string_view kind);

// "member-expired" when the user has been a member, else "member-required".
std::string member_unavailable_notification_type(const config::MembershipInfo* membership);
std::string member_unavailable_notification_type(const std::optional<config::AuthState>& auth);

// A structured failure of the member service, as its client read it from
// the status and the service's code; every path that reacts to a member
// failure branches on the kind.
struct MemberFailure {
  enum class Kind : std::uint8_t {
    SessionExpired,     // the sign-in is no longer valid
    QuotaExceeded,      // the allowance is used up
    MembershipRefused,  // not a member, or no longer one
  };
  Kind kind = Kind::SessionExpired;
  std::string detail;  // the service's own sentence
};

// The payload (JSON text) of the card for a member speech failure: a sign-in
// message for an expired session, the quota message for a used-up quota.
std::optional<std::string> member_asr_notification_payload(const MemberFailure& failure);
// The history's message for a member speech failure of that card.
std::string member_asr_history_error_message(std::string_view kind);

// {"context":"assistant","message":"Agent execution credits are used up. ..."}.
std::string member_agent_quota_notification_payload();

struct AgentNotification {
  std::string kind;
  std::optional<std::string> payload;  // JSON text
};
// The card for a failed call of the member agent service, by the service's
// code and the answer's status; nothing when neither names a member failure
// (the words of the message never do: a model's text may hold any of them).
std::optional<AgentNotification> member_agent_notification_from_failure(const ai_chat::ModelFailure& failure,
                                                                        const std::optional<config::AuthState>& auth);

}  // namespace member_gates
