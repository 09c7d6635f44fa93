#include "processing/member_failure.hpp"

#include <nlohmann/json.hpp>

#include "account/member_gates.hpp"
#include "base/logging.hpp"
#include "shell/ui_utils.hpp"

using recording::RecordingApp;

namespace processing {

bool is_structured_member_error(std::string_view text) { return member_gates::member_failure_of(text).has_value(); }

std::optional<MemberCard> member_card_for_error(std::string_view message, const config::AppConfig& config) {
  using Kind = member_gates::MemberFailure::Kind;
  auto failure = member_gates::member_failure_of(message);
  if (!failure) return std::nullopt;
  std::string card;
  switch (failure->kind) {
    case Kind::SessionExpired: card = member_gates::kLoginRequired; break;
    case Kind::QuotaExceeded: card = member_gates::kQuotaExceeded; break;
    case Kind::MembershipRefused: card = member_gates::member_unavailable_notification_type(config.auth); break;
  }
  return MemberCard{std::move(card), member_gates::member_asr_notification_payload(*failure),
                    failure->kind == Kind::SessionExpired};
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
