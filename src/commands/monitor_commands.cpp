#include "commands/monitor_commands.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/store/app_state.hpp"
#include "config/store/commands.hpp"
#include "config/store/hotkey_migration.hpp"
#include "config/store/transactions.hpp"

namespace monitor_commands {

using commands::none_or;

namespace {

// Brings the mouse monitor to what the configuration asks.
Status apply_mouse_state(const Call& call, const config::DesiredMouseMonitorState& desired) {
  const auto& monitors = call.services().monitors;
  if (!monitors) {
    // Without the desktop's taps no mouse monitor runs: "none" is already so.
    if (!desired) return {};
    return fail(call.services().input_unavailable);
  }
  return monitors->apply_desired_mouse_monitor_state(call.state(), desired);
}

}  // namespace

Result<Answer> init_keyboard_monitor(Call& call) {
  const auto& monitors = call.services().monitors;
  if (!monitors) return fail(call.services().input_unavailable);
  return none_or(monitors->start_keyboard_monitoring(call.state()));
}

Result<Answer> restart_keyboard_monitor(Call& call) {
  const auto& monitors = call.services().monitors;
  if (!monitors) return fail(call.services().input_unavailable);
  return none_or(monitors->restart_keyboard_monitor(call.state()));
}

Result<Answer> pause_global_hotkeys(Call& call) {
  const auto& monitors = call.services().monitors;
  if (!monitors || !monitors->pause_keyboard_monitor()) {
    logging::warn("[Keyboard] No keyboard monitor to pause");
    return Answer::none();
  }
  logging::info("[Keyboard] Global hotkeys paused for configuration");
  return Answer::none();
}

Result<Answer> resume_global_hotkeys(Call& call) {
  const auto& monitors = call.services().monitors;
  Status started =
      monitors ? monitors->start_keyboard_monitoring(call.state()) : Status(fail(call.services().input_unavailable));
  if (!started) {
    logging::error("[Keyboard] Failed to resume global hotkeys: {}", started.error());
    return fail(started.error());
  }
  logging::info("[Keyboard] Global hotkeys resumed");
  return Answer::none();
}

Result<Answer> start_hotkey_recording(Call& call) {
  const auto& monitors = call.services().monitors;
  Status started = monitors ? monitors->start_hotkey_recording() : Status(fail(call.services().input_unavailable));
  if (!started) return fail(fmt::format("Failed to start hotkey recording: {}", started.error()));
  return Answer::none();
}

Result<Answer> stop_hotkey_recording(Call& call) {
  const auto& monitors = call.services().monitors;
  Status stopped = monitors ? monitors->stop_hotkey_recording() : Status(fail(call.services().input_unavailable));
  if (!stopped) return fail(fmt::format("Failed to stop hotkey recording: {}", stopped.error()));
  return Answer::none();
}

Result<Answer> validate_hotkey_config(Call& call) {
  return none_or(config::hotkey_config::validate(call.arg<config::AppConfig>("config").hotkeys));
}

Result<Answer> init_mouse_monitor(Call& call) {
  auto desired = config::desired_mouse_monitor_state(call.state().config_snapshot());
  if (!desired) {
    // A monitor that runs for another reason is left running.
    logging::info("[Mouse] Mouse trigger and Total Recall observation are not enabled");
    return Answer::none();
  }
  return none_or(apply_mouse_state(call, desired));
}

Result<Answer> stop_mouse_monitor(Call& call) {
  if (const auto& monitors = call.services().monitors) return none_or(monitors->stop_mouse_monitor(call.state()));
  call.state().mouse_monitor_running->store(false);
  logging::info("[Mouse] Mouse monitor running flag set to false");
  return Answer::none();
}

Result<Answer> update_mouse_config(Call& call) {
  // On keeps the buttons config.json names (the page offers only the
  // middle one); off means no trigger record.
  auto offered = call.arg<config::mouse_trigger_config::MouseTriggerConfig>("config");
  auto updated = config::update_config_transaction_for_mouse_trigger(call.state(), kMouseTriggerSource,
                                                                      call.arg<bool>("enabled"), offered);
  if (!updated) return fail(updated.error());
  return none_or(apply_mouse_state(call, config::desired_mouse_monitor_state(*updated)));
}

}  // namespace monitor_commands
