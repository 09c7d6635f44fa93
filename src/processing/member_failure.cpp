#include "processing/member_failure.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "account/member_gates.hpp"
#include "asr/cloud/mod.hpp"
#include "base/logging.hpp"
#include "shell/ui_utils.hpp"

using recording::RecordingApp;

namespace processing {

bool is_structured_member_error(std::string_view text) {
  return std::ranges::any_of(asr::cloud::kMemberErrorPrefixes,
                             [&](std::string_view prefix) { return text.starts_with(prefix); });
}

std::optional<MemberCard> member_card_for_error(std::string_view message, const config::AppConfig& config) {
  std::string kind;
  if (message.starts_with("AUTH_EXPIRED:")) {
    kind = member_gates::kLoginRequired;
  } else if (message.starts_with("QUOTA_EXCEEDED:")) {
    kind = member_gates::kQuotaExceeded;
  } else if (message.starts_with("MEMBER_ERROR:")) {
    kind = member_gates::member_unavailable_notification_type(config.auth);
  } else {
    return std::nullopt;
  }
  return MemberCard{std::move(kind), member_gates::member_asr_notification_payload_for_error(message),
                    message.starts_with("AUTH_EXPIRED:")};
}

MemberCard sign_in_card() { return MemberCard{std::string(member_gates::kLoginRequired), std::nullopt, true}; }

void announce_session_gone(const RecordingApp& app, const MemberCard& card) {
  if (card.session_gone) (void)recording_detail::emit(app, kAuthExpiredEvent, nullptr);
}

void show_member_card(const RecordingApp& app, const MemberCard& card) {
  if (!app.shell) return;
  if (auto shown = ui_utils::show_notification_window(*app.shell, card.kind, card.payload, app.aux_time()); !shown) {
    logging::warn("[ASR] Failed to show {} notification: {}", card.kind, shown.error());
  }
}

void ask_to_sign_in(const RecordingApp& app) {
  const MemberCard card = sign_in_card();
  announce_session_gone(app, card);
  show_member_card(app, card);
}

}  // namespace processing
