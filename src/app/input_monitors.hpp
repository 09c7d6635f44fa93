#pragma once
// The keyboard and mouse monitors of the running program, on the desktop's
// global taps: the keyboard monitor lives in this object's slot and is
// started, restarted and stopped as start-up, a save of the settings and the
// front end's commands ask; the mouse monitor follows the desired state of
// the settings.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/running.hpp"
#include "app/startup.hpp"
#include "base/result.hpp"
#include "commands/services.hpp"
#include "config/store/commands.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "input/mouse/platform_impl.hpp"
#include "input/trigger_host.hpp"
#include "platform/desktop.hpp"
#include "recording/session.hpp"
#include "rt/mutex.hpp"

namespace platform {
class Shell;
}

namespace input_monitors {

inline constexpr std::string_view kStartFailed = "Failed to start keyboard monitoring: {}";
inline constexpr std::string_view kRestartFailed = "Failed to restart keyboard monitor";
// The host the monitors have before the recording flow is assembled: events
// to the pages, the hotkey settings in force, whether a recording runs, and
// cards that tell the user of a hotkey another program holds; it starts
// nothing. The recording flow's host (`recording::RecordingTriggers`) takes
// its place once the flow is there. Thread-safe.
class StartupTriggers final : public trigger_host::TriggerHost {
 public:
  StartupTriggers(config::AppState& state, std::shared_ptr<const recording::Session> session, platform::Shell* shell);

  bool request_start_recording(config::RecordingMode) const override { return false; }
  bool request_stop_recording() const override { return false; }
  bool request_cancel_recording_from_esc() const override { return false; }
  bool try_trigger_agent_cancel_from_esc() const override { return false; }
  bool is_agent_running() const override { return false; }
  bool is_recording() const override { return session_ && session_->is_recording(); }
  bool is_processing() const override { return false; }
  config::RecordingMode recording_mode() const override { return config::RecordingMode::None; }
  void set_current_trigger_source(std::string) const override {}
  bool is_injecting() const override { return injecting_->load(); }
  rt::Subscription watch(std::function<void()> listener) const override { return watch_(std::move(listener)); }
  void emit(std::string_view event, std::optional<std::vector<std::string>> keys) const override;
  keyboard::HotkeySettings current_hotkey_settings() const override;
  void report_monitor_failure(std::string text) const override;
  void report_hotkey_unavailable(std::string text) const override;
  rt::Runtime* runtime() const override;

 private:
  config::Cell<config::AppConfig> config_;
  config::Flag injecting_;
  std::shared_ptr<const recording::Session> session_;
  platform::Shell* shell_;
  rt::Watch watch_;
};

// Thread-safe.
class InputMonitors {
 public:
  // `desktop` must carry the taps.
  explicit InputMonitors(platform::Desktop desktop);

  void set_host(std::shared_ptr<const trigger_host::TriggerHost> host);
  std::shared_ptr<const trigger_host::TriggerHost> host() const;
  const std::shared_ptr<keyboard::keyboard_impl::KeyboardHook>& keyboard_hook() const { return keyboard_hook_; }
  const std::shared_ptr<mouse::platform_impl::MouseHook>& mouse_hook() const { return mouse_hook_; }

  // The keyboard monitor in the slot; none before the first start.
  std::shared_ptr<keyboard::keyboard_impl::KeyboardMonitor> keyboard_monitor() const;
  // "init_keyboard_monitor" and "resume_global_hotkeys": starts the monitor
  // in the slot (making one when the slot is empty) with the hotkeys in
  // force; a running monitor keeps its hotkeys and ends a pause.
  Status start_keyboard_monitoring(config::AppState& state);
  // "restart_keyboard_monitor": a new monitor with the hotkeys in force.
  Status restart_keyboard_monitor(config::AppState& state);
  // The tray's pre-quit hook: stops the monitor and keeps it in the slot.
  void stop_keyboard_monitor();
  // "pause_global_hotkeys": the hotkeys stop acting while the tap runs on
  // for capture mode, in turn with starts and restarts (a start or resume
  // ends the pause); false when no monitor runs.
  bool pause_keyboard_monitor();
  // "start_hotkey_recording": capture mode, on a running tap (started with
  // the hotkeys in force when none runs).
  Status start_hotkey_capture(config::AppState& state);
  Status apply_desired_mouse_monitor_state(const config::DesiredMouseMonitorState& desired, config::AppState& state);
  // "stop_mouse_monitor".
  Status stop_mouse_monitor(config::AppState& state);
  // What a save of the settings asks of these monitors: a new keyboard
  // monitor started with the hotkeys in force, the capture mode, the mouse
  // monitor brought in line.
  config::MonitorSideEffects& save_side_effects() { return save_effects_; }

 private:
  class SaveEffects final : public config::MonitorSideEffects {
   public:
    explicit SaveEffects(InputMonitors& monitors) : monitors_(monitors) {}
    bool is_hotkey_recording_mode() override;
    Status restart_keyboard_monitor(config::AppState& state) override;
    Status apply_desired_mouse_monitor_state(config::AppState& state,
                                             const config::DesiredMouseMonitorState& desired) override;

   private:
    InputMonitors& monitors_;
  };

  std::shared_ptr<keyboard::keyboard_impl::KeyboardMonitor> new_keyboard_monitor() const;
  // A save's restart: the running monitor stopped, a new one started with
  // the saved hotkeys in its place; when that fails, none runs and the old
  // one stays in the slot.
  Status replace_keyboard_monitor(config::AppState& state);

  platform::Desktop desktop_;
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> keyboard_hook_;
  std::shared_ptr<mouse::platform_impl::MouseHook> mouse_hook_;
  std::shared_ptr<mouse::platform_impl::MouseMonitor> mouse_monitor_;
  config::Cell<std::shared_ptr<keyboard::keyboard_impl::KeyboardMonitor>> keyboard_monitor_ =
      config::make_cell<std::shared_ptr<keyboard::keyboard_impl::KeyboardMonitor>>();
  // Starts and restarts one at a time, so that at most one keyboard tap runs.
  rt::Mutex lifecycle_mutex_;
  mutable rt::Mutex host_mutex_;
  std::shared_ptr<const trigger_host::TriggerHost> host_ GUARDED_BY(host_mutex_);
  SaveEffects save_effects_{*this};
};

// The monitors as start-up, the pages and a save of the settings drive them,
// on the state start-up makes; before the recording flow is assembled they
// report through the base host. Without the desktop's taps there are no
// monitors: start-up says why a start fails (`input_unavailable`), and the
// rest does nothing. Thread-safe.
class MonitorControl final : public startup::Monitors, public commands::Monitors {
 public:
  MonitorControl(std::shared_ptr<InputMonitors> monitors, std::shared_ptr<const app_services::Running> running,
                 std::optional<std::string> input_unavailable);

  // --- start-up ---
  Status start_keyboard_monitoring(platform::Shell& shell) override;
  void stop_keyboard_monitor(platform::Shell& shell) override;
  std::optional<startup::MouseMonitorState> desired_mouse_monitor_state() override;
  void start_mouse_monitor(platform::Shell& shell, startup::MouseMonitorState state) override;

  // --- the pages' commands ---
  Status start_keyboard_monitoring(config::AppState& state) override;
  Status restart_keyboard_monitor(config::AppState& state) override;
  bool pause_keyboard_monitor() override;
  Status apply_desired_mouse_monitor_state(config::AppState& state,
                                           const config::DesiredMouseMonitorState& desired) override;
  Status stop_mouse_monitor(config::AppState& state) override;
  Status start_hotkey_recording() override;
  Status stop_hotkey_recording() override;
  void before_quit(platform::Shell& shell) override;

  // --- a save of the settings; none without monitors or before the state ---
  config::MonitorSideEffects* save_effects();

 private:
  // The monitors with the state they act on, the base host given on first use.
  Result<std::shared_ptr<InputMonitors>> ready(platform::Shell* shell) const;
  // Quitting lets go of every key and button the monitors took.
  void stop_all(platform::Shell& shell);

  std::shared_ptr<InputMonitors> monitors_;
  std::shared_ptr<const app_services::Running> running_;
  std::optional<std::string> input_unavailable_;
};

}  // namespace input_monitors
