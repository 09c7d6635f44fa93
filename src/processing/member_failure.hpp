#pragma once
// What a failed recognition by the member service shows: the card chosen by
// the error's prefix (or a missing session), its payload, and the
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

// Whether a member failure carries its code ("AUTH_EXPIRED:", "MEMBER_ERROR:",
// "QUOTA_EXCEEDED:") and so goes on unchanged.
bool is_structured_member_error(std::string_view text);

// The card of a member error by its prefix ("AUTH_EXPIRED:", "QUOTA_EXCEEDED:",
// "MEMBER_ERROR:", the last by the membership in `config`); none otherwise.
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
