#include "processing/member_failure.hpp"

#include <nlohmann/json.hpp>

#include "account/member_gates.hpp"
#include "base/logging.hpp"
#include "shell/ui_utils.hpp"

using recording::RecordingApp;

namespace processing {

std::optional<member_gates::MemberFailure> member_failure_of(const asr::SpeechFailure& failure) {
  using Kind = member_gates::MemberFailure::Kind;
  switch (failure.kind) {
    case asr::SpeechFailure::Kind::SessionExpired: return member_gates::MemberFailure{Kind::SessionExpired, failure.message};
    case asr::SpeechFailure::Kind::QuotaExceeded: return member_gates::MemberFailure{Kind::QuotaExceeded, failure.message};
    case asr::SpeechFailure::Kind::MembershipRefused:
      return member_gates::MemberFailure{Kind::MembershipRefused, failure.message};
    default: return std::nullopt;
  }
}

std::optional<MemberCard> member_card_for(asr::SpeechFailure::Kind kind, const config::AppConfig& config) {
  using Kind = member_gates::MemberFailure::Kind;
  auto failure = member_failure_of(asr::SpeechFailure{kind, std::nullopt, {}, {}});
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
