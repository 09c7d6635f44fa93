#pragma once
// What a failed recognition by the member service shows: the card chosen by
// the kind of the failure (or a missing session), its payload, and the
// "auth-expired" event when the session is gone. The batch path and the
// streaming task both go through here.
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "recording/recording_context.hpp"

namespace processing {

// The member service's failure when nobody is signed in.
inline constexpr std::string_view kSignInMessage = "Please sign in";
inline constexpr std::string_view kAuthExpiredEvent = "auth-expired";

struct MemberCard {
  std::string kind;
  std::optional<std::string> payload;  // JSON text
  bool session_gone = false;           // "auth-expired" goes out with the card
};

// Whether a failure is one of the member service's structured ones
// (`member_gates::MemberFailure`), which goes on unchanged.
bool is_structured_member_error(std::string_view text);

// The card of a member failure by its kind (`member_gates::MemberFailure`;
// a refused membership by the membership in `config`); none for any other
// error.
std::optional<MemberCard> member_card_for_error(std::string_view message, const config::AppConfig& config);
// The sign-in card of a missing session.
MemberCard sign_in_card();

// "auth-expired" to every window when the card says the session is gone.
void announce_session_gone(const recording::RecordingApp& app, const MemberCard& card);
// Shows the card and waits for it; a failure is only logged.
void show_member_card(const recording::RecordingApp& app, const MemberCard& card);
// A missing session: "auth-expired", then the sign-in card.
void ask_to_sign_in(const recording::RecordingApp& app);

}  // namespace processing
