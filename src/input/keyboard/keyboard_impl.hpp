#pragma once
// The keyboard monitor: a global key tap on its own thread that recognises the
// configured hotkeys and turns them into recording starts, stops and cancels.
//
// KeyboardHook holds the hook state and decides every event; KeyboardMonitor
// owns the tap thread. The legacy dual mode has a hold-to-record hotkey and a
// freemode hotkey (short press toggles voice input, long press records for the
// assistant); the unified mode has one hotkey whose short and long press run
// configurable actions. Escape cancels; hotkey capture mode reports the keys
// the settings page records instead of matching.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/hotkey.hpp"
#include "config/recording_mode.hpp"
#include "input/due_timers.hpp"
#include "input/keyboard/settings.hpp"
#include "input/trigger_host.hpp"
#include "platform/focus.hpp"
#include "platform/key_tap.hpp"
#include "platform/text_element.hpp"
#include "platform/window_list.hpp"
#include "rt/change_signal.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace keyboard::keyboard_impl {

using hotkey::KeySpec;

inline constexpr auto kLongPressThreshold = std::chrono::milliseconds(300);
inline constexpr auto kStuckKeyAge = std::chrono::seconds(3);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(300);
// Shift, Control, Option, Command and Fn: Enter with any of them held is not a send.
inline constexpr std::uint64_t kEnterSendModifierMask = 0x9E0000;
inline constexpr std::string_view kHotkeyUnavailable = "Hotkey {} is unavailable: another program uses it";

struct KeyboardMonitorState {
  std::shared_ptr<const trigger_host::TriggerHost> host;  // absent: triggers do nothing
  std::vector<KeySpec> recording_keys;
  std::vector<KeySpec> freemode_keys;
  std::vector<KeySpec> unified_keys;  // non-empty exactly in unified mode
  std::optional<FocusInfo> captured_focus;
  std::optional<rt::TimePoint> press_started_at;
  // The device's times of the press in progress and of the event being
  // handled: how long a press lasted is the device's to say.
  std::optional<platform::DeviceTime> press_time, event_time;
  // The tap the events come from, which a long-press timer asks to catch up.
  platform::KeyTap* tap = nullptr;
  std::set<KeySpec> pressed_keys;
  std::set<KeySpec> passed_keys;   // key-down passed on to the applications
  std::set<KeySpec> blocked_keys;  // key-down swallowed; its key-up is swallowed too
  std::set<KeySpec> capture_keys;
  std::map<KeySpec, rt::TimePoint> key_down_times;
  bool recording_block_keys = false;
  bool freemode_block_keys = false;
  bool unified_block_keys = true;
  bool was_recording = false;
  bool combo_handled = false;
  bool hotkey_recording = false;
  bool hotkeys_paused = false;  // the settings page pauses them; capture mode still works
  bool long_press_fired = false;
  PressAction short_press_action = PressAction::VoiceInput;
  PressAction long_press_action = PressAction::VoiceAssistant;
  config::RecordingMode recording_mode = config::RecordingMode::None;
};

struct HookDeps {
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<platform::FocusProvider> focus;
  std::shared_ptr<platform::WindowList> windows;
};

// The key sets and actions a start loads, resolved from the settings.
struct LoadedHotkeys {
  std::vector<KeySpec> recording_keys, freemode_keys, unified_keys;
  bool recording_block_keys = false, freemode_block_keys = false, unified_block_keys = true;
  PressAction short_press_action = PressAction::VoiceInput;
  PressAction long_press_action = PressAction::VoiceAssistant;
};
LoadedHotkeys load_hotkeys(const HotkeySettings& settings);

// Thread-safe. Events arrive on the tap thread; long-press timers run on their
// own short-lived tasks; the focus and capture-mode operations come from any
// thread.
class KeyboardHook {
 public:
  explicit KeyboardHook(HookDeps deps);
  ~KeyboardHook();
  KeyboardHook(const KeyboardHook&) = delete;
  KeyboardHook& operator=(const KeyboardHook&) = delete;

  // Installs a new configuration and forgets the per-press state; captured
  // focus, capture mode and the recording mode survive, a pause does not.
  void configure(std::shared_ptr<const trigger_host::TriggerHost> host, const LoadedHotkeys& hotkeys);
  // Decides one event; `tap` is re-enabled when the system disabled it.
  platform::TapVerdict handle_event(const platform::KeyEvent& event, platform::KeyTap* tap);
  // The stuck-key sweep the monitor runs while no event comes.
  void heartbeat();
  // The keys a key-down could be swallowed for now: the non-modifier keys of
  // the blocking hotkeys (a key of a two-key hotkey once the other is held),
  // Escape while a recording runs or a hotkey is being captured. Hotkeys of
  // modifiers alone are never swallowed.
  std::vector<platform::KeyChord> swallowable_keys();
  // Calls `listener` whenever swallowable_keys() may answer differently
  // because of something other than an event the tap handed the hook (the
  // configuration, capture mode, a pause, a reset, the host's recording and
  // assistant state where they change the answer); the tap reads them again
  // after its own events anyway.
  [[nodiscard]] rt::Subscription watch_swallowable_keys(std::function<void()> listener) const {
    return plan_changes_.listen(std::move(listener));
  }
  // Tells the user that the hotkey of `chord` cannot work.
  void report_unavailable(const platform::KeyChord& chord);

  // A fresh snapshot of the frontmost application and window; none on failure.
  std::optional<FocusInfo> capture_current_focus_info();
  void set_focus_info(std::optional<FocusInfo> focus);
  std::optional<FocusInfo> get_captured_focus_info();
  // Never waits: none while the tap holds the state (a start requested from a hotkey).
  std::optional<FocusInfo> try_get_captured_focus_info();
  // Forgets the per-press state after a cancel or a stop from elsewhere.
  void reset_hook_state_on_cancel();
  void start_hotkey_recording();
  void stop_hotkey_recording();
  bool is_hotkey_recording_mode();
  // "pause_global_hotkeys": no hotkey starts, stops or cancels anything and
  // nothing is swallowed, while the tap runs on so that capture mode gets
  // the keys. A resume or any start of the monitor ends the pause.
  void pause_hotkeys();
  void resume_hotkeys();
  bool hotkeys_paused();

  // For tests: a copy of the state, and a wait for the long-press timers whose
  // time has come on the clock.
  KeyboardMonitorState state();
  void wait_for_due_timers();

 private:
  enum class TimerKind { Freemode, Unified };

  platform::TapVerdict on_key_down(KeySpec key, std::uint64_t flags);
  platform::TapVerdict on_key_up(KeySpec key);
  void on_flags_changed(KeySpec key, std::uint64_t flags);
  void release_all(bool from_flags) REQUIRES(mutex_);
  void cleanup_stuck_keys(const char* trigger) REQUIRES(mutex_);
  // Forgets the per-press state (held, passed and timed keys, the press in
  // progress); called with the mutex held.
  void forget_presses() REQUIRES(mutex_);
  // A hotkey press that its release or the long-press timer decides; called
  // with the mutex held.
  void begin_timed_press() REQUIRES(mutex_);
  void spawn_long_press_timer(TimerKind kind, bool from_flags) REQUIRES(mutex_);
  void begin_unified_press(bool from_flags) REQUIRES(mutex_);
  void run_long_press_timer(std::stop_token token, rt::TimePoint due, TimerKind kind, bool from_flags,
                            std::shared_ptr<const trigger_host::TriggerHost> host, std::vector<KeySpec> keys,
                            PressAction action);
  void decide_long_press(const std::stop_token& token, TimerKind kind, bool from_flags,
                         const std::shared_ptr<const trigger_host::TriggerHost>& host, const std::vector<KeySpec>& keys,
                         PressAction action);
  std::optional<FocusInfo> capture_focus();
  void emit_capture(std::string_view event) REQUIRES(mutex_);
  bool matches(const std::vector<KeySpec>& keys) const REQUIRES(mutex_);
  // The host's listener: passes a change on when it changes the plan.
  void on_host_change();
  void ahead_answered();

  HookDeps deps_;
  std::atomic<std::uint64_t> key_event_count_{0};  // only reported when the tap times out
  rt::Mutex mutex_;  // the hook state; never held across a wait
  KeyboardMonitorState s_ GUARDED_BY(mutex_);
  // The host's part in the last answer of swallowable_keys() (the running
  // tap's), so that a change of the host wakes the tap only when it changes
  // what the tap holds: a recording that starts while a hotkey press has
  // taken Escape already changes nothing. The host may report a change while
  // mutex_ is held (a start from a hotkey): nothing but the host's own
  // answers is ever locked under this one.
  rt::Mutex plan_mutex_;
  std::shared_ptr<const trigger_host::TriggerHost> plan_host_ GUARDED_BY(plan_mutex_);
  bool host_took_escape_ GUARDED_BY(plan_mutex_) = false;  // what the host said when last asked
  bool host_decides_escape_ GUARDED_BY(plan_mutex_) = true;  // nothing else took or withheld Escape then
  // That answer took Escape ahead of a press's recording, and no key and no
  // long press's check has come since: the tap may not have its answer yet,
  // and a recording that starts from elsewhere meanwhile wakes it for that.
  bool escape_ahead_ GUARDED_BY(plan_mutex_) = false;
  bool escape_planned_ GUARDED_BY(plan_mutex_) = false;  // that answer listed Escape
  rt::ChangeSignal plan_changes_;
  rt::Mutex watch_mutex_;
  rt::Subscription host_watch_ GUARDED_BY(watch_mutex_);  // the configured host's changes, passed on as plan changes
  due_timers::DueTimers timers_;  // last: the timers go before the state they use
};

// Thread-safe. Dropping the monitor stops it.
class KeyboardMonitor {
 public:
  KeyboardMonitor(std::shared_ptr<KeyboardHook> hook, std::shared_ptr<platform::KeyTap> tap,
                  std::shared_ptr<platform::Accessibility> accessibility, std::shared_ptr<rt::Clock> clock);
  ~KeyboardMonitor();
  KeyboardMonitor(const KeyboardMonitor&) = delete;
  KeyboardMonitor& operator=(const KeyboardMonitor&) = delete;

  // Loads the settings into the hook and installs the tap; returns once the
  // tap is active, or with the reason it could not be installed. A tap that
  // stops working later is logged and reported through the host.
  Status start(std::shared_ptr<const trigger_host::TriggerHost> host, const HotkeySettings& settings);
  // Stops the tap and waits for its thread, so a following start cannot be
  // disturbed by the old one.
  void stop();
  bool is_running() const;

 private:
  struct Run;
  std::shared_ptr<KeyboardHook> hook_;
  std::shared_ptr<platform::KeyTap> tap_;
  std::shared_ptr<platform::Accessibility> accessibility_;
  std::shared_ptr<rt::Clock> clock_;
  mutable rt::Mutex mutex_;
  std::shared_ptr<Run> run_ GUARDED_BY(mutex_);
};

}  // namespace keyboard::keyboard_impl
