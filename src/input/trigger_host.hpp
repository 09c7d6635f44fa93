#pragma once
// What the keyboard and mouse monitors need of the rest of the application:
// the recording gateways, a few fields of the application state, front-end
// events and the activity feed of total recall. The application fills it when
// it starts a monitor; a member left empty does nothing (answers false).
//
// The gateways are called synchronously on the monitor's thread while the
// monitor holds its state lock: they must not call back into the monitor
// except through try_get_captured_focus_info / MouseHook::reset_state, which
// never wait.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/recording_mode.hpp"
#include "input/keyboard/settings.hpp"
#include "rt/change_signal.hpp"

namespace trigger_host {

enum class RecordingRequestSource : std::uint8_t { Hook = 0, Poll = 1, UI = 2, Timeout = 3, System = 4 };

struct TriggerHost {
  // Recording control; true when the request was accepted.
  std::function<bool(config::RecordingMode, RecordingRequestSource)> request_start_recording;
  std::function<bool(RecordingRequestSource)> request_stop_recording;
  // Escape: true when a recording or its processing was cancelled.
  std::function<bool()> request_cancel_recording_from_esc;
  std::function<bool()> try_trigger_agent_cancel_from_esc;
  // True while a voice-assistant run is going.
  std::function<bool()> is_agent_running;

  // Application state.
  std::function<bool()> is_recording;
  // A stopped recording is being recognised or corrected (Escape cancels it).
  std::function<bool()> is_processing;
  std::function<config::RecordingMode()> recording_mode;
  std::function<void(std::string)> set_current_trigger_source;
  // True while the application itself pastes text.
  std::function<bool()> is_injecting;
  // Calls the listener, from any thread, whenever is_recording,
  // is_processing, is_agent_running or is_injecting may answer differently:
  // the key tap takes Escape only while one of them says so.
  rt::Watch watch;

  // Front-end event to every window: a list of key names, or null.
  std::function<void(std::string_view event, std::optional<std::vector<std::string>> payload)> emit;

  // Total recall: activity codes (0 key press, 2 mouse press, 3 scroll) and
  // Enter presses that may send a message.
  std::function<void(std::uint8_t)> notify_activity;
  std::function<void()> notify_enter_send;

  // The hotkey settings as they are now (the mouse reads its dual-button
  // actions at each click).
  std::function<keyboard::HotkeySettings()> current_hotkey_settings;

  // A monitor whose tap stopped working after a successful start.
  std::function<void(std::string)> report_monitor_failure;
  // A hotkey or trigger button that another program holds, so that it cannot
  // work (the text names it); the user is told.
  std::function<void(std::string)> report_hotkey_unavailable;

  // Calling helpers: an empty member does nothing and answers false / None.
  bool start(config::RecordingMode mode) const {
    return request_start_recording && request_start_recording(mode, RecordingRequestSource::Hook);
  }
  bool stop() const { return request_stop_recording && request_stop_recording(RecordingRequestSource::Hook); }
  bool recording() const { return is_recording && is_recording(); }
  bool processing() const { return is_processing && is_processing(); }
  // While the assistant runs, Escape is its cancel and is kept from the
  // focused application, except while the program itself inserts text.
  bool agent_takes_escape() const {
    return is_agent_running && is_agent_running() && !(is_injecting && is_injecting());
  }
  config::RecordingMode mode() const { return recording_mode ? recording_mode() : config::RecordingMode::None; }
  bool injecting() const { return is_injecting && is_injecting(); }
  void trigger_source(std::string source) const {
    if (set_current_trigger_source) set_current_trigger_source(std::move(source));
  }
  void send(std::string_view event, std::optional<std::vector<std::string>> payload) const {
    if (emit) emit(event, std::move(payload));
  }
  void activity(std::uint8_t code) const {
    if (notify_activity) notify_activity(code);
  }
};

}  // namespace trigger_host
