#pragma once
// What the voice assistant tells the user when a request cannot run or fails,
// and the user's cancel of a running agent. Every failure ends as a history
// record that keeps the audio and says what went wrong, and as a card that
// says what to do next (sign in, add a key, try again).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/llm_client.hpp"
#include "config/store/app_state.hpp"
#include "post/post_context.hpp"

namespace post {

// The card kinds of an assistant failure; the kind is the card's route.
inline constexpr std::string_view kLlmNotConfiguredCard = "llm-not-configured";
inline constexpr std::string_view kLlmErrorCard = "llm-error";
inline constexpr std::string_view kMemberLoginRequiredCard = "member-login-required";
inline constexpr std::string_view kMemberRequiredCard = "member-required";
inline constexpr std::string_view kMemberExpiredCard = "member-expired";
inline constexpr std::string_view kQuotaExceededCard = "quota-exceeded";

struct AssistantNotice {
  std::string kind;
  std::optional<std::string> payload;  // the card's text, or a JSON object with "message"
};

// The record's text for a card: the payload's "message" (or the payload
// itself), else the kind's own sentence, which says what to do.
std::string voice_assistant_error_message(std::string_view kind, const std::optional<std::string>& payload);

// The user sentence of a failure without a kind (a tool set-up, the local
// Codex agent): the text, without addresses, cut to 60 characters.
std::string provider_error_user_message(std::string_view error);
// The user sentence of a failed model call, by its kind and status; the text
// form for a kind without a sentence of its own.
std::string provider_error_user_message(const agent::llm_client::CallFailure& failure);

// How the account service reads its own agent errors
// (`post_services::AccountMemberErrors`). Thread-safe.
class MemberErrors {
 public:
  virtual ~MemberErrors() = default;
  // A card for a failed call of the member agent service, or none.
  virtual std::optional<AssistantNotice> notification_from_failure(
      const agent::llm_client::CallFailure& failure, const std::optional<config::AuthState>& auth) const = 0;
};

// The card of a failed run of `provider_id`. `model` is the failed model
// call the run ended on, when it did: a member card goes by its code and
// status (through `member`), never by the words of `error`.
AssistantNotice classify_agent_error(const PostApp& post, std::string_view error,
                                     const std::optional<agent::llm_client::CallFailure>& model,
                                     std::string_view provider_id, const MemberErrors* member);

// Closes the request after a failed run: the record (when there is one) turns
// into an error record with the card's text, the state returns to idle and
// the card is shown.
void finish_with_agent_error(const PostHandle& post, std::string_view error,
                             const std::optional<agent::llm_client::CallFailure>& model, std::string_view provider_id,
                             const std::optional<std::string>& record_id, const MemberErrors* member);

// Closes a request that had no usable model: the record says so and the card
// of `kind` is shown.
void finish_not_configured(const PostHandle& post, std::string_view kind, const std::optional<std::string>& record_id);

// Hides the agent log window a moment after a request ends, on a task of its own.
void spawn_agent_log_hide(const recording::RecordingApp& app);

// The user asked a running agent to stop (Escape, "cancel_agent"): raises
// the run's cancel flag and tells the windows. `source` names the way.
void request_agent_cancel_feedback(const recording::RecordingApp& app, std::string_view source);

}  // namespace post
