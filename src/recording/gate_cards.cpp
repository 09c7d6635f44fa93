#include "recording/gate_cards.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "platform/shell.hpp"
#include "shell/ui_utils.hpp"

namespace recording {

using namespace recording_detail;

namespace {

struct CardSpec {
  GateCard card;
  std::string_view failure_line;
  logging::Level level;
  bool release_overlay;  // hide the overlay afterwards unless a recording runs
};
constexpr CardSpec kCards[] = {
    {GateCard::TaskBusy, "[RecordingGateway] Failed to show task-busy card: {}", logging::Level::Warn, false},
    {GateCard::DeviceError, "[RecordingGateway] Failed to show device error notification: {}", logging::Level::Error,
     true},
    {GateCard::LlmNotConfigured, "[RecordingGateway] Failed to show LLM notification: {}", logging::Level::Error, true},
    {GateCard::Member, "[RecordingGateway] Failed to show member LLM notification: {}", logging::Level::Error, true},
    {GateCard::AsrError, "[RecordingGateway] Failed to show ASR error notification: {}", logging::Level::Error, true},
    {GateCard::StartFailed, "[RecordingGateway] Failed to show device error notification: {}", logging::Level::Error,
     false},
};

const CardSpec& spec_of(GateCard card) {
  for (const auto& spec : kCards) {
    if (spec.card == card) return spec;
  }
  return kCards[0];
}

}  // namespace

void spawn_gate_card(const AppHandle& app, GateCard card, std::string type) {
  post(*app, "gate-card", [app, card, type = std::move(type)] {
    const auto& spec = spec_of(card);
    if (app->shell) {
      if (auto shown = ui_utils::show_notification_window(*app->shell, type, std::nullopt, app->aux_time()); !shown) {
        logging::write(spec.level, fmt::format(fmt::runtime(spec.failure_line), shown.error()));
      }
    }
    if (spec.release_overlay && !app->session->is_recording()) hide_overlay(*app);
  });
}

void show_hotkey_unavailable_card(platform::Shell* shell, std::string text) {
  if (shell == nullptr) return;
  shell->runtime().post("hotkey-card", [shell, text = std::move(text)] {
    (void)ui_utils::show_notification_window(*shell, kHotkeyUnavailableCard, text);
  });
}

void tell_monitor_failure(platform::Shell* shell, std::string text) {
  logging::error("[Input] A global input monitor stopped working: {}", text);
  show_hotkey_unavailable_card(shell, std::move(text));
}

}  // namespace recording
