#include "app/input_monitors.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "config/store/app_state.hpp"
#include "platform/shell.hpp"
#include "recording/gate_cards.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

using trigger_host::TriggerHost;

namespace input_monitors {

namespace {

using keyboard::keyboard_impl::KeyboardMonitor;
using MonitorSlot = std::shared_ptr<KeyboardMonitor>;

// The old tap leaves before a new one takes the hotkeys.
constexpr auto kRestartPause = std::chrono::milliseconds(100);

}  // namespace

StartupTriggers::StartupTriggers(config::AppState& state, std::shared_ptr<const recording::Session> session,
                                 platform::Shell* shell)
    : config_(state.config),
      injecting_(state.is_injecting),
      session_(session),
      shell_(shell),
      watch_(recording::trigger_state_watch(std::move(session), state.injecting_changed)) {}

void StartupTriggers::emit(std::string_view event, std::optional<std::vector<std::string>> keys) const {
  if (shell_) (void)shell_->emit(event, keys ? nlohmann::json(*keys) : nlohmann::json(nullptr));
}

keyboard::HotkeySettings StartupTriggers::current_hotkey_settings() const {
  return config_->with([](config::AppConfig& c) { return c.hotkeys; });
}

void StartupTriggers::report_monitor_failure(std::string text) const {
  recording::tell_monitor_failure(shell_, std::move(text));
}

rt::Runtime* StartupTriggers::runtime() const { return shell_ ? &shell_->runtime() : nullptr; }

void StartupTriggers::report_hotkey_unavailable(std::string text) const {
  recording::show_hotkey_unavailable_card(shell_, std::move(text));
}

InputMonitors::InputMonitors(platform::Desktop desktop) : desktop_(std::move(desktop)) {
  keyboard_hook_ = std::make_shared<keyboard::keyboard_impl::KeyboardHook>(
      keyboard::keyboard_impl::HookDeps{desktop_.clock, desktop_.focus, desktop_.windows});
  mouse_hook_ = std::make_shared<mouse::platform_impl::MouseHook>(
      mouse::platform_impl::HookDeps{desktop_.clock, keyboard_hook_});
  mouse_monitor_ =
      std::make_shared<mouse::platform_impl::MouseMonitor>(mouse_hook_, desktop_.mouse_tap, desktop_.accessibility);
}

void InputMonitors::set_host(std::shared_ptr<const TriggerHost> host) {
  rt::MutexLock lock(host_mutex_);
  host_ = std::move(host);
}

std::shared_ptr<const TriggerHost> InputMonitors::host() const {
  rt::MutexLock lock(host_mutex_);
  return host_;
}

MonitorSlot InputMonitors::keyboard_monitor() const { return keyboard_monitor_->get(); }

MonitorSlot InputMonitors::new_keyboard_monitor() const {
  return std::make_shared<KeyboardMonitor>(keyboard_hook_, desktop_.key_tap, desktop_.accessibility, desktop_.clock);
}

Status InputMonitors::start_keyboard_monitoring(config::AppState& state) {
  rt::MutexLock lifecycle(lifecycle_mutex_);
  const auto settings = state.config->with([](config::AppConfig& c) { return c.hotkeys; });
  auto started = keyboard_monitor_->with([&](MonitorSlot& slot) -> Status {
    if (!slot) slot = new_keyboard_monitor();
    if (slot->is_running()) {
      logging::debug("[Keyboard] Keyboard monitor already running");
      keyboard_hook_->resume_hotkeys();
      return {};
    }
    return slot->start(host(), settings);
  });
  if (!started) {
    auto text = fmt::format(fmt::runtime(kStartFailed), started.error());
    logging::error("{}", text);
    return fail(text);
  }
  return {};
}

Status InputMonitors::restart_keyboard_monitor(config::AppState& state) {
  rt::MutexLock lifecycle(lifecycle_mutex_);
  auto old = keyboard_monitor_->take();
  if (old) old->stop();
  rt::sleep_for(kRestartPause, std::stop_token{}, *desktop_.clock);
  auto fresh = new_keyboard_monitor();
  const auto settings = state.config->with([](config::AppConfig& c) { return c.hotkeys; });
  if (auto started = fresh->start(host(), settings); !started) {
    logging::error("{}", kRestartFailed);
    fresh->stop();
    return fail(std::string(kRestartFailed));
  }
  logging::info("Keyboard monitor restarted successfully");
  keyboard_monitor_->with([&](MonitorSlot& slot) {
    if (slot) slot->stop();
    slot = std::move(fresh);
  });
  return {};
}

Status InputMonitors::replace_keyboard_monitor(config::AppState& state) {
  keyboard_monitor_->with([](MonitorSlot& slot) {
    if (slot) slot->stop();
  });
  auto monitor = new_keyboard_monitor();
  Status started;
  {
    rt::MutexLock lifecycle(lifecycle_mutex_);
    rt::sleep_for(kRestartPause, std::stop_token{}, *desktop_.clock);
    started = monitor->start(host(), state.config->with([](config::AppConfig& c) { return c.hotkeys; }));
  }
  if (!started) {
    // A start can fail after its tap came up; the old monitor stays stopped too.
    monitor->stop();
    return started;
  }
  keyboard_monitor_->with([&](MonitorSlot& slot) {
    if (slot) slot->stop();
    slot = std::move(monitor);
  });
  return {};
}

void InputMonitors::stop_keyboard_monitor() {
  auto monitor = keyboard_monitor_->get();
  if (monitor) monitor->stop();
}

bool InputMonitors::pause_keyboard_monitor() {
  rt::MutexLock lifecycle(lifecycle_mutex_);
  auto monitor = keyboard_monitor_->get();
  if (!monitor || !monitor->is_running()) return false;
  // The tap keeps running: capture mode, which the page starts next, reads
  // the keys through it.
  keyboard_hook_->pause_hotkeys();
  return true;
}

Status InputMonitors::start_hotkey_capture(config::AppState& state) {
  keyboard_hook_->start_hotkey_recording();
  auto monitor = keyboard_monitor();
  if (monitor && monitor->is_running()) return {};
  // Capture mode hears the keys only through a running tap.
  if (auto started = start_keyboard_monitoring(state); !started) {
    keyboard_hook_->stop_hotkey_recording();
    return started;
  }
  return {};
}

Status InputMonitors::apply_desired_mouse_monitor_state(const config::DesiredMouseMonitorState& desired,
                                                        config::AppState& state) {
  auto applied = mouse_monitor_->apply(host(), desired);
  state.mouse_monitor_running->store(applied && desired.has_value() && mouse_monitor_->is_running());
  return applied;
}

bool InputMonitors::SaveEffects::is_hotkey_recording_mode() {
  return monitors_.keyboard_hook_->is_hotkey_recording_mode();
}

Status InputMonitors::SaveEffects::restart_keyboard_monitor(config::AppState& state) {
  return monitors_.replace_keyboard_monitor(state);
}

Status InputMonitors::SaveEffects::apply_desired_mouse_monitor_state(config::AppState& state,
                                                                    const config::DesiredMouseMonitorState& desired) {
  return monitors_.apply_desired_mouse_monitor_state(desired, state);
}

Status InputMonitors::stop_mouse_monitor(config::AppState& state) {
  mouse_monitor_->stop_global();
  state.mouse_monitor_running->store(false);
  logging::info("[Mouse] Mouse monitor running flag set to false");
  return {};
}

MonitorControl::MonitorControl(std::shared_ptr<InputMonitors> monitors,
                               std::shared_ptr<const app_services::Running> running,
                               std::optional<std::string> input_unavailable)
    : monitors_(std::move(monitors)), running_(std::move(running)), input_unavailable_(std::move(input_unavailable)) {}

Result<std::shared_ptr<InputMonitors>> MonitorControl::ready(platform::Shell* shell) const {
  if (!monitors_) return fail(input_unavailable_.value_or("Global input is not available in this build"));
  auto state = running_->state();
  if (state == nullptr) return fail("Application state is not ready");
  if (!monitors_->host()) monitors_->set_host(std::make_shared<StartupTriggers>(*state, running_->session(), shell));
  return monitors_;
}

void MonitorControl::stop_all(platform::Shell& shell) {
  auto monitors = ready(&shell);
  if (!monitors) return;
  (*monitors)->stop_keyboard_monitor();
  (void)(*monitors)->stop_mouse_monitor(*running_->state());
}

Status MonitorControl::start_keyboard_monitoring(platform::Shell& shell) {
  auto monitors = ready(&shell);
  if (!monitors) return fail(monitors.error());
  return (*monitors)->start_keyboard_monitoring(*running_->state());
}

void MonitorControl::stop_keyboard_monitor(platform::Shell& shell) { stop_all(shell); }

std::optional<startup::MouseMonitorState> MonitorControl::desired_mouse_monitor_state() {
  auto state = running_->state();
  if (!monitors_ || state == nullptr) return std::nullopt;
  auto desired = config::desired_mouse_monitor_state(state->config_snapshot());
  if (!desired) return std::nullopt;
  return startup::MouseMonitorState{desired->mode == mouse::MouseMonitorMode::TriggerAndObserve};
}

void MonitorControl::start_mouse_monitor(platform::Shell& shell, startup::MouseMonitorState) {
  auto monitors = ready(&shell);
  if (!monitors) return;
  auto state = running_->state();
  auto desired = config::desired_mouse_monitor_state(state->config_snapshot());
  if (auto applied = (*monitors)->apply_desired_mouse_monitor_state(desired, *state); !applied) {
    logging::warn("[Mouse] Failed to start the mouse monitor: {}", applied.error());
  }
}

Status MonitorControl::start_keyboard_monitoring(config::AppState& state) {
  auto monitors = ready(running_->shell());
  if (!monitors) return fail(monitors.error());
  return (*monitors)->start_keyboard_monitoring(state);
}

Status MonitorControl::restart_keyboard_monitor(config::AppState& state) {
  auto monitors = ready(running_->shell());
  if (!monitors) return fail(monitors.error());
  return (*monitors)->restart_keyboard_monitor(state);
}

bool MonitorControl::pause_keyboard_monitor() { return monitors_ && monitors_->pause_keyboard_monitor(); }

Status MonitorControl::apply_desired_mouse_monitor_state(config::AppState& state,
                                                         const config::DesiredMouseMonitorState& desired) {
  auto monitors = ready(running_->shell());
  if (!monitors) return fail(monitors.error());
  return (*monitors)->apply_desired_mouse_monitor_state(desired, state);
}

Status MonitorControl::stop_mouse_monitor(config::AppState& state) {
  auto monitors = ready(running_->shell());
  if (!monitors) return fail(monitors.error());
  return (*monitors)->stop_mouse_monitor(state);
}

Status MonitorControl::start_hotkey_recording() {
  auto monitors = ready(running_->shell());
  if (!monitors) return fail(monitors.error());
  return (*monitors)->start_hotkey_capture(*running_->state());
}

Status MonitorControl::stop_hotkey_recording() {
  auto monitors = ready(running_->shell());
  if (!monitors) return fail(monitors.error());
  (*monitors)->keyboard_hook()->stop_hotkey_recording();
  return {};
}

void MonitorControl::before_quit(platform::Shell& shell) { stop_all(shell); }

config::MonitorSideEffects* MonitorControl::save_effects() {
  auto monitors = ready(running_->shell());
  if (!monitors) return nullptr;
  return &(*monitors)->save_side_effects();
}

}  // namespace input_monitors
