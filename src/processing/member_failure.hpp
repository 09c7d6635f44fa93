#pragma once
// What a failed recognition by the member service shows: the card chosen by
// the kind of the failure (or a missing session), its payload, and the
// "auth-expired" event when the session is gone. The batch path and the
// streaming task both go through here.
#include <optional>
#include <string>
#include <string_view>

#include "asr/speech_failure.hpp"
#include "config/app_config.hpp"
#include "account/member_gates.hpp"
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

// The card of a member failure by the kind its client read (a refused
// membership by the membership in `config`); none for any other kind.
std::optional<MemberCard> member_card_for(asr::SpeechFailure::Kind kind, const config::AppConfig& config);
// The member gates' view of a member failure; none for any other kind.
std::optional<member_gates::MemberFailure> member_failure_of(const asr::SpeechFailure& failure);
// The sign-in card of a missing session.
MemberCard sign_in_card();

// "auth-expired" to every window when the card says the session is gone.
void announce_session_gone(const recording::RecordingApp& app, const MemberCard& card);
// Shows the card and waits for it; a failure is only logged.
void show_member_card(const recording::RecordingApp& app, const MemberCard& card);
// A missing session: "auth-expired", then the sign-in card.
void ask_to_sign_in(const recording::RecordingApp& app);

}  // namespace processing
