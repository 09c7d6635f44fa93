#pragma once
// What the keyboard and mouse monitors need of the rest of the application:
// the recording flow's gateways and the state they decide by, front-end
// events, the hotkey settings in force, and the user's cards when a monitor
// cannot work. The recording flow implements it (`recording::RecordingTriggers`,
// recording/recording_gateway.hpp); before the flow is assembled the
// application gives the monitors one that starts nothing
// (`input_monitors::StartupTriggers`).
//
// The gateways are called synchronously on the monitor's thread while the
// monitor holds its state lock: they must not call back into the monitor
// except through try_get_captured_focus_info / MouseHook::reset_state, which
// never wait. Implementations are thread-safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/recording_mode.hpp"
#include "input/keyboard/settings.hpp"
#include "rt/change_signal.hpp"

namespace rt {
class Runtime;
}

namespace trigger_host {

enum class RecordingRequestSource : std::uint8_t { Hook = 0, Poll = 1, UI = 2, Timeout = 3, System = 4 };

// The recording flow as a hotkey or a trigger button drives it. Every request
// a monitor makes comes from the source Hook.
class RecordingControl {
 public:
  virtual ~RecordingControl() = default;

  // True when the request was accepted.
  virtual bool request_start_recording(config::RecordingMode mode) const = 0;
  virtual bool request_stop_recording() const = 0;
  // Escape: true when a recording or its processing was cancelled.
  virtual bool request_cancel_recording_from_esc() const = 0;
  virtual bool try_trigger_agent_cancel_from_esc() const = 0;

  // True while a voice-assistant run is going.
  virtual bool is_agent_running() const = 0;
  virtual bool is_recording() const = 0;
  // A stopped recording is being recognised or corrected (Escape cancels it).
  virtual bool is_processing() const = 0;
  virtual config::RecordingMode recording_mode() const = 0;
  // What the next start was asked by ("keyboard_presshold", "mouse_toggle", ...).
  virtual void set_current_trigger_source(std::string source) const = 0;
  // True while the application itself pastes text.
  virtual bool is_injecting() const = 0;
  // Calls the listener, from any thread, whenever is_recording,
  // is_processing, is_agent_running or is_injecting may answer differently:
  // the key tap takes Escape only while one of them says so.
  [[nodiscard]] virtual rt::Subscription watch(std::function<void()> listener) const = 0;

  // While the assistant runs, Escape is its cancel and is kept from the
  // focused application, except while the program itself inserts text.
  bool agent_takes_escape() const { return is_agent_running() && !is_injecting(); }
};

class TriggerHost : public RecordingControl {
 public:
  // Front-end event to every window: a list of key names, or null.
  virtual void emit(std::string_view event, std::optional<std::vector<std::string>> keys) const = 0;
  // The hotkey settings as they are now (the mouse reads its dual-button
  // actions at each click).
  virtual keyboard::HotkeySettings current_hotkey_settings() const = 0;
  // A monitor whose tap stopped working after a successful start.
  virtual void report_monitor_failure(std::string text) const = 0;
  // A hotkey or trigger button that another program holds, so that it cannot
  // work (the text names it); the user is told.
  virtual void report_hotkey_unavailable(std::string text) const = 0;

  // Where the monitors' timers (the long-press checks) run: the program's
  // runtime, on the monitors' clock; none: a long press starts nothing.
  virtual rt::Runtime* runtime() const = 0;

  // Activity codes (0 key press, 2 mouse press, 3 scroll) and Enter presses
  // that may send a message, as the monitors see them. Screen recall hears of
  // them from the taps themselves (app/recall_services), so by default nobody
  // listens here.
  virtual void notify_activity(std::uint8_t code) const { (void)code; }
  virtual void notify_enter_send() const {}
};

}  // namespace trigger_host
