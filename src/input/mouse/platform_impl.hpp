#pragma once
// The mouse trigger monitor: a global mouse tap on its own thread. Configured
// buttons start and stop recordings (hold, click to toggle, or both on one
// button: a hold of 300 ms records until release, a shorter click toggles);
// clicks and scrolls are reported to total recall. In observe-only mode every
// event passes untouched.
//
// MouseHook holds the state and decides every event; MouseMonitor owns the
// tap thread. Each start is a new generation; a stop joins the old thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "input/due_timers.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "input/mouse/settings.hpp"
#include "input/trigger_host.hpp"
#include "platform/mouse_tap.hpp"
#include "platform/text_element.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace mouse {

namespace platform_impl {

inline constexpr auto kLongPressThreshold = std::chrono::milliseconds(300);
inline constexpr auto kFreemodeClickLimit = std::chrono::milliseconds(500);
inline constexpr auto kReenableLogInterval = std::chrono::seconds(10);
inline constexpr std::string_view kButtonUnavailable = "Mouse button {} is unavailable: another program uses it";

enum class ActiveKind : std::uint8_t { None = 0, PressHold = 1, Freemode = 2 };

struct MouseMonitorState {
  std::shared_ptr<const trigger_host::TriggerHost> host;
  std::optional<rt::TimePoint> last_reenable;
  std::optional<rt::TimePoint> press_start;
  std::optional<platform::DeviceTime> press_time;  // the device's, as the keyboard's
  std::set<MouseButton> pressed;     // configured buttons held
  std::set<MouseButton> swallowed;   // presses swallowed; their releases are too
  bool running = false;
  std::uint64_t generation = 0;
  bool press_hold_active = false;
  bool freemode_active = false;
  bool trigger_actions_enabled = true;
  bool long_press_fired = false;
  std::optional<bool> legacy_enabled;
  std::optional<MouseButton> recording_button = MouseButton::Middle;
  std::optional<MouseButton> freemode_button = MouseButton::Middle;
  ActiveKind active_kind = ActiveKind::None;
};

struct HookDeps {
  std::shared_ptr<rt::Clock> clock;
  // Where a dual button's long press keeps the focus snapshot; may be empty.
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> focus_store;
};

// Thread-safe. The event handler and the long-press timers only try-lock the
// state: they never stall the tap, and the stop and cancel paths that reset it
// from inside a gateway call find it busy and skip.
class MouseHook {
 public:
  explicit MouseHook(HookDeps deps);
  ~MouseHook();
  MouseHook(const MouseHook&) = delete;
  MouseHook& operator=(const MouseHook&) = delete;

  platform::TapVerdict handle_event(const platform::MouseEvent& event, std::uint64_t generation,
                                    platform::MouseTap* tap);
  void reset_state();

  // Lifecycle, used by MouseMonitor.
  // True when running with the same buttons and mode.
  bool running_with(const MouseTriggerSettings& settings, MouseMonitorMode mode);
  std::uint64_t begin(std::shared_ptr<const trigger_host::TriggerHost> host, const MouseTriggerSettings& settings,
                      MouseMonitorMode mode);
  void end();
  bool is_generation_active(std::uint64_t generation);
  void mark_generation_stopped_if_current(std::uint64_t generation);

  MouseMonitorState state();
  void wait_for_due_timers();

 private:
  platform::TapVerdict on_button(MouseButton button, bool press, std::optional<platform::DeviceTime> time,
                                 platform::MouseTap* tap);
  void run_long_press_timer(std::stop_token token, rt::TimePoint due,
                            std::shared_ptr<const trigger_host::TriggerHost> host, MouseButton button,
                            platform::MouseTap* tap);
  void decide_long_press(const std::stop_token& token, const std::shared_ptr<const trigger_host::TriggerHost>& host,
                         MouseButton button);
  std::shared_ptr<const trigger_host::TriggerHost> current_host();

  HookDeps deps_;
  rt::Mutex mutex_;
  MouseMonitorState s_ GUARDED_BY(mutex_);
  rt::Mutex host_mutex_;  // a copy of the host for activity reports, never busy for long
  std::shared_ptr<const trigger_host::TriggerHost> host_ GUARDED_BY(host_mutex_);
  due_timers::DueTimers timers_;  // last: the timers go before the state they use
};

// Thread-safe.
class MouseMonitor {
 public:
  MouseMonitor(std::shared_ptr<MouseHook> hook, std::shared_ptr<platform::MouseTap> tap,
               std::shared_ptr<platform::Accessibility> accessibility);
  ~MouseMonitor();
  MouseMonitor(const MouseMonitor&) = delete;
  MouseMonitor& operator=(const MouseMonitor&) = delete;

  // Keeps a monitor that runs with the same buttons and mode; otherwise
  // (re)starts one and returns once its tap is active or could not be made.
  Status start(std::shared_ptr<const trigger_host::TriggerHost> host, const MouseTriggerSettings& settings,
               MouseMonitorMode mode);
  void stop_global();
  bool is_running() const;
  // Brings the monitor to the desired state: stopped, or running as asked.
  Status apply(std::shared_ptr<const trigger_host::TriggerHost> host,
               const std::optional<MouseMonitorDesiredState>& desired);

 private:
  Status start_locked(std::shared_ptr<const trigger_host::TriggerHost> host, const MouseTriggerSettings& settings,
                      MouseMonitorMode mode) REQUIRES(mutex_);
  void stop_locked() REQUIRES(mutex_);

  std::shared_ptr<MouseHook> hook_;
  std::shared_ptr<platform::MouseTap> tap_;
  std::shared_ptr<platform::Accessibility> accessibility_;
  mutable rt::Mutex mutex_;  // serialises start, stop and apply
  rt::TaskHandle thread_ GUARDED_BY(mutex_);
  bool monitor_running_ GUARDED_BY(mutex_) = false;  // what apply last set up
};

}  // namespace platform_impl
}  // namespace mouse
