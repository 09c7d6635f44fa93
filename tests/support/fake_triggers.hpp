#pragma once
// The recording flow as the keyboard and mouse monitors see it, answering as
// the gateways would (an accepted start records, a stop or a cancel ends it)
// and keeping a log of every call and page event it received.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/recording_mode.hpp"
#include "input/trigger_host.hpp"
#include "rt/change_signal.hpp"
#include "rt/runtime.hpp"

namespace test_support {

class FakeTriggers final : public trigger_host::TriggerHost {
 public:
  mutable std::mutex mutex;
  // "start PressHold keyboard_presshold", "stop", "cancel", "agent cancel",
  // "activity 0", "enter send", in the order they came.
  mutable std::vector<std::string> calls;
  // Page events: the event name and its sorted key names, or "null".
  mutable std::vector<std::string> events;
  mutable bool recording = false;
  mutable config::RecordingMode mode = config::RecordingMode::None;
  bool accept = true;
  bool injecting = false;
  mutable std::string trigger;
  keyboard::HotkeySettings hotkeys;
  mutable std::vector<std::string> failures;     // report_monitor_failure
  mutable std::vector<std::string> unavailable;  // report_hotkey_unavailable
  // Runs inside each start, as the gateway would while the monitor waits.
  std::function<void()> during_start;
  // Told by the test after it changes `recording` or `injecting` itself.
  rt::ChangeSignal changes;
  // Where the long-press checks run; the test's, on the monitors' clock.
  rt::Runtime* jobs = nullptr;

  // This fake as the monitors take it; the test outlives the monitors it starts.
  std::shared_ptr<const trigger_host::TriggerHost> host() {
    return std::shared_ptr<const trigger_host::TriggerHost>(std::shared_ptr<void>(), this);
  }

  bool request_start_recording(config::RecordingMode m) const override {
    if (during_start) during_start();
    std::lock_guard lock(mutex);
    calls.push_back(fmt::format("start {} {}{}", config::to_log_text(m), trigger, accept ? "" : " refused"));
    if (!accept) return false;
    recording = true;
    mode = m;
    return true;
  }
  bool request_stop_recording() const override {
    std::lock_guard lock(mutex);
    calls.push_back("stop");
    recording = false;
    mode = config::RecordingMode::None;
    return true;
  }
  bool request_cancel_recording_from_esc() const override {
    std::lock_guard lock(mutex);
    calls.push_back("cancel");
    bool was = recording;
    recording = false;
    mode = config::RecordingMode::None;
    return was;
  }
  bool try_trigger_agent_cancel_from_esc() const override {
    std::lock_guard lock(mutex);
    calls.push_back("agent cancel");
    return false;
  }
  bool is_agent_running() const override { return false; }
  bool is_recording() const override {
    std::lock_guard lock(mutex);
    return recording;
  }
  bool is_processing() const override { return false; }
  config::RecordingMode recording_mode() const override {
    std::lock_guard lock(mutex);
    return mode;
  }
  void set_current_trigger_source(std::string t) const override {
    std::lock_guard lock(mutex);
    trigger = std::move(t);
  }
  bool is_injecting() const override {
    std::lock_guard lock(mutex);
    return injecting;
  }
  rt::Subscription watch(std::function<void()> listener) const override { return changes.listen(std::move(listener)); }
  void emit(std::string_view event, std::optional<std::vector<std::string>> keys) const override {
    std::lock_guard lock(mutex);
    std::string text(event);
    if (keys) {
      std::sort(keys->begin(), keys->end());
      for (const auto& k : *keys) text += " " + k;
    } else {
      text += " null";
    }
    events.push_back(text);
  }
  keyboard::HotkeySettings current_hotkey_settings() const override {
    std::lock_guard lock(mutex);
    return hotkeys;
  }
  void report_monitor_failure(std::string error) const override {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(error));
  }
  void report_hotkey_unavailable(std::string text) const override {
    std::lock_guard lock(mutex);
    unavailable.push_back(std::move(text));
  }
  rt::Runtime* runtime() const override { return jobs; }
  void notify_activity(std::uint8_t code) const override {
    std::lock_guard lock(mutex);
    calls.push_back(fmt::format("activity {}", code));
  }
  void notify_enter_send() const override {
    std::lock_guard lock(mutex);
    calls.push_back("enter send");
  }

  // The failures reported so far; the tap thread reports them.
  std::vector<std::string> reported_failures() const {
    std::lock_guard lock(mutex);
    return failures;
  }
  std::vector<std::string> reported_unavailable() const {
    std::lock_guard lock(mutex);
    return unavailable;
  }
  bool has_event(const std::string& event) const {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  // How many calls began with `prefix` ("start", "stop", "cancel") so far.
  int count(std::string_view prefix) const {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.starts_with(prefix) && !c.ends_with(" refused");
    }));
  }
  std::vector<std::string> take_calls(bool keep_activity = false) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& c : calls) {
      if (keep_activity || c.rfind("activity", 0) != 0) out.push_back(c);
    }
    calls.clear();
    return out;
  }
};

}  // namespace test_support
