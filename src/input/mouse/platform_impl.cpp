#include "input/mouse/platform_impl.hpp"

#include <algorithm>
#include <future>

#include "base/logging.hpp"

using trigger_host::TriggerHost;

namespace mouse {

namespace {

using config::RecordingMode;
using platform::MouseEventType;
using platform::TapVerdict;

long long whole_ms(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Left and right clicks always reach the applications; only the extra buttons
// are ever withheld.
bool swallowable(MouseButton b) {
  return b == MouseButton::Middle || b == MouseButton::Button4 || b == MouseButton::Button5;
}

keyboard::HotkeySettings hotkey_settings(const TriggerHost& host) {
  return host.current_hotkey_settings();
}

}  // namespace

namespace platform_impl {

// ---- MouseHook ----

MouseHook::MouseHook(HookDeps deps) : deps_(std::move(deps)) {}

MouseHook::~MouseHook() = default;

std::shared_ptr<const TriggerHost> MouseHook::current_host() {
  rt::MutexLock lock(host_mutex_);
  return host_;
}

TapVerdict MouseHook::handle_event(const platform::MouseEvent& event, std::uint64_t generation,
                                   platform::MouseTap* tap) {
  std::optional<MouseButton> button;
  bool press = false;
  switch (event.type) {
    case MouseEventType::LeftDown: button = MouseButton::Left; press = true; break;
    case MouseEventType::LeftUp: button = MouseButton::Left; break;
    case MouseEventType::RightDown: button = MouseButton::Right; press = true; break;
    case MouseEventType::RightUp: button = MouseButton::Right; break;
    case MouseEventType::OtherDown:
    case MouseEventType::OtherUp:
      if (event.button_number < 2 || event.button_number > 4) return TapVerdict::Pass;
      button = static_cast<MouseButton>(event.button_number);
      press = event.type == MouseEventType::OtherDown;
      break;
    case MouseEventType::ScrollWheel:
      if (auto host = current_host()) host->notify_activity(3);
      return TapVerdict::Pass;
    case MouseEventType::TapDisabledByTimeout: {
      if (!mutex_.try_lock()) return TapVerdict::Pass;
      rt::UniqueLock lock(mutex_, std::adopt_lock);
      if (!s_.running || s_.generation != generation) return TapVerdict::Pass;
      const auto now = deps_.clock->now();
      const bool log = !s_.last_reenable || now - *s_.last_reenable >= kReenableLogInterval;
      if (log) s_.last_reenable = now;
      lock.unlock();
      if (tap) {
        if (log) logging::warn("[Mouse] event tap disabled by timeout, re-enabling");
        tap->reenable();
        if (log) logging::info("[Mouse] event tap re-enabled successfully");
      }
      return TapVerdict::Pass;
    }
    default:
      return TapVerdict::Pass;
  }
  if (press) {
    if (auto host = current_host()) host->notify_activity(2);
  }
  if (mutex_.try_lock()) {
    rt::MutexLock lock(mutex_, std::adopt_lock);
    if (!s_.trigger_actions_enabled) return TapVerdict::Pass;
  }
  return on_button(*button, press, event.time, tap);
}

TapVerdict MouseHook::on_button(MouseButton button, bool press, std::optional<platform::DeviceTime> time,
                                platform::MouseTap* tap) {
  if (!mutex_.try_lock()) {
    logging::debug("[Mouse] Could not acquire lock");
    return TapVerdict::Pass;
  }
  rt::MutexLock lock(mutex_, std::adopt_lock);
  if (button != s_.recording_button && button != s_.freemode_button) return TapVerdict::Pass;
  if (!s_.host) {
    logging::warn("[Mouse] No app handle available");
    return TapVerdict::Pass;
  }
  auto host = s_.host;
  const bool dual = button == s_.recording_button && button == s_.freemode_button;
  const auto now = deps_.clock->now();
  if (press) {
    s_.pressed.insert(button);
  } else {
    s_.pressed.erase(button);
  }
  // A click is withheld whole or not at all: the press decides, the release follows.
  bool swallow_press = false;

  if (dual) {
    if (press) {
      s_.press_start = now;
      s_.press_time = time;
      s_.long_press_fired = false;
      logging::debug("[Mouse] Dual mode: button pressed, waiting for duration check");
      const auto due = now + kLongPressThreshold;
      if (!timers_.post(host->runtime(), *deps_.clock, "mouse-long-press", due,
                        [this, due, host, button, tap](std::stop_token token) {
                          run_long_press_timer(token, due, host, button, tap);
                        })) {
        logging::warn("[Mouse] No runtime for the long-press check; the press counts as a click");
      }
      swallow_press = swallowable(button);
    } else {
      if (host->is_recording() && host->recording_mode() == RecordingMode::PressHold) {
        logging::info("[Mouse] Dual mode: stopping press-hold recording (global state check)");
        if (host->request_stop_recording()) {
          s_.press_hold_active = false;
          s_.active_kind = ActiveKind::None;
        }
      } else if (const auto held = s_.press_start ? std::optional(platform::held_for(s_.press_time, time,
                                                                                       *s_.press_start, now))
                                                  : std::nullopt;
                 held && *held < kLongPressThreshold) {
        const auto action = hotkey_settings(*host).short_action();
        if (action != keyboard::PressAction::None) {
          logging::info("[Mouse] Dual mode: short click detected ({}ms), toggling freemode", whole_ms(*held));
          if (host->is_recording() && host->recording_mode() == RecordingMode::Toggle) {
            if (host->request_stop_recording()) {
              s_.press_hold_active = s_.freemode_active = false;
              s_.active_kind = ActiveKind::None;
            }
          } else {
            const char* trigger =
                action == keyboard::PressAction::VoiceInput ? "mouse_toggle" : "mouse_toggle_assistant";
            host->set_current_trigger_source(trigger);
            logging::info("[Mouse] Dual mode: short press, trigger_source={}", trigger);
            if (host->request_start_recording(RecordingMode::Toggle)) {
              s_.press_hold_active = s_.freemode_active = true;
              s_.active_kind = ActiveKind::Freemode;
            }
          }
        }
      }
      s_.press_start.reset();
      s_.long_press_fired = false;
    }
  } else if (button == s_.recording_button) {
    const bool recording = host->is_recording();
    if (press && !recording) {
      logging::info("[Mouse] Starting press-hold recording via {}", log_name(button));
      host->set_current_trigger_source("mouse_presshold");
      if (host->request_start_recording(RecordingMode::PressHold)) {
        s_.press_hold_active = true;
        s_.active_kind = ActiveKind::PressHold;
        swallow_press = swallowable(button);
      }
    } else if (press) {
      swallow_press = swallowable(button);
    } else if (recording && host->recording_mode() == RecordingMode::PressHold) {
      logging::info("[Mouse] Stopping press-hold recording");
      if (host->request_stop_recording()) {
        s_.press_hold_active = false;
        s_.active_kind = ActiveKind::None;
      }
    }
  } else {
    if (press) {
      s_.press_start = now;
      swallow_press = swallowable(button);
    } else if (s_.press_start) {
      if (now - *s_.press_start < kFreemodeClickLimit) {
        if (host->is_recording() && host->recording_mode() == RecordingMode::Toggle) {
          logging::info("[Mouse] Stopping freemode via {}", log_name(button));
          if (host->request_stop_recording()) {
            s_.freemode_active = s_.press_hold_active = false;
            s_.active_kind = ActiveKind::None;
          }
        } else {
          logging::info("[Mouse] Starting freemode via {}", log_name(button));
          host->set_current_trigger_source("mouse");
          if (host->request_start_recording(RecordingMode::Toggle)) {
            s_.freemode_active = s_.press_hold_active = true;
            s_.active_kind = ActiveKind::Freemode;
          }
        }
      }
      s_.press_start.reset();
    }
  }

  bool swallow;
  if (press) {
    swallow = swallow_press;
    if (swallow) {
      s_.swallowed.insert(button);
    } else {
      s_.swallowed.erase(button);
    }
  } else {
    swallow = s_.swallowed.erase(button) > 0;
  }
  if (!swallow) return TapVerdict::Pass;
  logging::debug("[Mouse] Blocking {} event", log_name(button));
  return TapVerdict::Swallow;
}

void MouseHook::run_long_press_timer(std::stop_token token, rt::TimePoint due, std::shared_ptr<const TriggerHost> host,
                                     MouseButton button, platform::MouseTap* tap) {
  (void)due;
  if (token.stop_requested()) return;
  // As the keyboard's: a release still on its way makes the press a click.
  if (tap != nullptr && !due_timers::wait_caught_up(*tap, token, *deps_.clock)) return;
  decide_long_press(token, host, button);
}

void MouseHook::decide_long_press(const std::stop_token& token, const std::shared_ptr<const TriggerHost>& host,
                                  MouseButton button) {
  if (!due_timers::lock_unless_stopped(mutex_, token)) return;
  rt::MutexLock lock(mutex_, std::adopt_lock);
  if (s_.long_press_fired || !s_.press_start || !s_.pressed.contains(button) ||
      deps_.clock->now() - *s_.press_start < kLongPressThreshold) {
    return;
  }
  const auto action = hotkey_settings(*host).long_action();
  if (action == keyboard::PressAction::None) return;
  if (deps_.focus_store) deps_.focus_store->set_focus_info(deps_.focus_store->capture_current_focus_info());
  const char* trigger = action == keyboard::PressAction::VoiceInput ? "mouse_presshold" : "mouse_presshold_assistant";
  host->set_current_trigger_source(trigger);
  logging::info("[Mouse] Dual mode: long press detected after timer, trigger_source={}", trigger);
  if (host->request_start_recording(RecordingMode::PressHold)) {
    s_.press_hold_active = true;
    s_.active_kind = ActiveKind::PressHold;
    s_.long_press_fired = true;
  }
}

void MouseHook::reset_state() {
  {
    if (!mutex_.try_lock()) return;
    rt::MutexLock lock(mutex_, std::adopt_lock);
    s_.pressed.clear();
    s_.press_hold_active = s_.freemode_active = false;
    s_.active_kind = ActiveKind::None;
    s_.press_start.reset();
    s_.long_press_fired = false;
    logging::debug("[Mouse] State reset");
  }
  logging::info("[Mouse] Mouse state reset");
}

bool MouseHook::running_with(const MouseTriggerSettings& settings, MouseMonitorMode mode) {
  rt::MutexLock lock(mutex_);
  return s_.running && s_.trigger_actions_enabled == (mode == MouseMonitorMode::TriggerAndObserve) &&
         s_.recording_button == settings.recording_button && s_.freemode_button == settings.freemode_button;
}

std::uint64_t MouseHook::begin(std::shared_ptr<const TriggerHost> host, const MouseTriggerSettings& settings,
                               MouseMonitorMode mode) {
  {
    rt::MutexLock lock(host_mutex_);
    host_ = host;
  }
  rt::MutexLock lock(mutex_);
  s_.generation = s_.generation == UINT64_MAX ? 1 : s_.generation + 1;
  s_.host = std::move(host);
  s_.legacy_enabled = settings.legacy_enabled;
  s_.recording_button = settings.recording_button;
  s_.freemode_button = settings.freemode_button;
  s_.pressed.clear();
  s_.press_hold_active = s_.freemode_active = s_.long_press_fired = false;
  s_.active_kind = ActiveKind::None;
  s_.press_start.reset();
  s_.last_reenable.reset();
  s_.trigger_actions_enabled = mode == MouseMonitorMode::TriggerAndObserve;
  s_.running = true;
  return s_.generation;
}

void MouseHook::end() {
  rt::MutexLock lock(mutex_);
  s_.running = false;
  s_.generation = s_.generation == UINT64_MAX ? 1 : s_.generation + 1;
  s_.last_reenable.reset();
  s_.legacy_enabled.reset();
  s_.recording_button.reset();
  s_.freemode_button.reset();
  s_.pressed.clear();
  s_.active_kind = ActiveKind::None;
  s_.press_start.reset();
  s_.press_hold_active = s_.freemode_active = s_.long_press_fired = false;
  s_.trigger_actions_enabled = true;
}

bool MouseHook::is_generation_active(std::uint64_t generation) {
  rt::MutexLock lock(mutex_);
  return s_.running && s_.generation == generation;
}

void MouseHook::mark_generation_stopped_if_current(std::uint64_t generation) {
  rt::MutexLock lock(mutex_);
  if (s_.generation == generation) s_.running = false;
}

MouseMonitorState MouseHook::state() {
  rt::MutexLock lock(mutex_);
  return s_;
}

void MouseHook::wait_for_due_timers() { timers_.wait_due(deps_.clock->now()); }

// ---- MouseMonitor ----

MouseMonitor::MouseMonitor(std::shared_ptr<MouseHook> hook, std::shared_ptr<platform::MouseTap> tap,
                           std::shared_ptr<platform::Accessibility> accessibility)
    : hook_(std::move(hook)), tap_(std::move(tap)), accessibility_(std::move(accessibility)) {}

MouseMonitor::~MouseMonitor() {
  rt::MutexLock lock(mutex_);
  if (thread_.valid()) stop_locked();
}

bool MouseMonitor::is_running() const {
  rt::MutexLock lock(mutex_);
  return thread_.valid() && !thread_.is_finished();
}

Status MouseMonitor::start(std::shared_ptr<const TriggerHost> host, const MouseTriggerSettings& settings,
                           MouseMonitorMode mode) {
  rt::MutexLock lock(mutex_);
  return start_locked(std::move(host), settings, mode);
}

Status MouseMonitor::start_locked(std::shared_ptr<const TriggerHost> host, const MouseTriggerSettings& settings,
                                  MouseMonitorMode mode) {
  logging::debug("[Mouse] Initializing mouse monitor with config: {}, mode: {}", format_display(settings),
                 to_string(mode));
  if (thread_.valid() && !thread_.is_finished()) {
    if (hook_->running_with(settings, mode)) {
      logging::debug("[Mouse] Monitor already running with config: {}", format_display(settings));
      return {};
    }
    logging::info("[Mouse] Mouse config changed, restarting monitor");
    stop_locked();
  }
  if (!accessibility_->is_process_trusted()) {
    logging::error("[Mouse] Missing accessibility permissions!");
    logging::error("[Mouse] Global mouse input needs an X11 session with the XInput extension");
    return fail("Accessibility permissions required");
  }
  logging::debug("[Mouse] Starting monitor with config: {}", format_display(settings));
  const auto generation = hook_->begin(host, settings, mode);
  std::vector<std::int64_t> buttons;
  if (mode == MouseMonitorMode::TriggerAndObserve) {
    for (auto button : {settings.recording_button, settings.freemode_button}) {
      // The button number of an extra button is its code (2 middle, 3 and 4 the side buttons).
      if (button && swallowable(*button)) buttons.push_back(static_cast<std::int64_t>(*button));
    }
  }
  tap_->plan_swallowing(buttons, [host](std::int64_t number) {
    auto text = fmt::format(fmt::runtime(kButtonUnavailable),
                            log_name(static_cast<MouseButton>(std::clamp<std::int64_t>(number, 2, 4))));
    logging::warn("[Mouse] {}", text);
    if (host) host->report_hotkey_unavailable(text);
  });

  auto ready = std::make_shared<std::promise<Status>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // True when this answer reached start: a failure before the tap was active
  // is start's to report, a later one the host's.
  auto answer = [ready, answered](Status status) {
    if (answered->exchange(true)) return false;
    ready->set_value(std::move(status));
    return true;
  };
  auto outcome = ready->get_future();
  thread_ = rt::spawn("mouse-tap", [hook = hook_, tap = tap_, host, generation, answer](std::stop_token token) {
    logging::info("[Mouse] Thread started (generation={})", generation);
    auto handler = [&](const platform::MouseEvent& e) { return hook->handle_event(e, generation, tap.get()); };
    auto status = tap->run(handler, [&] {
      logging::info("[Mouse] Event tap enabled successfully (generation={})", generation);
      answer({});
    }, token);
    hook->mark_generation_stopped_if_current(generation);
    if (!status) {
      logging::error("[Mouse] Failed to create event tap: {}", status.error());
      if (!answer(status) && host) host->report_monitor_failure(status.error());
    } else {
      answer({});
    }
    logging::info("[Mouse] Thread exiting normally (generation={})", generation);
  });
  auto status = outcome.get();
  if (!status) {
    thread_.join();
    thread_ = {};
    return status;
  }
  logging::debug("[Mouse] Mouse monitor started successfully");
  return {};
}

void MouseMonitor::stop_global() {
  rt::MutexLock lock(mutex_);
  stop_locked();
}

void MouseMonitor::stop_locked() {
  logging::info("[Mouse] Stopping global monitor");
  hook_->end();
  if (thread_.valid()) {
    thread_.abort();
    thread_.join();
    thread_ = {};
  }
}

Status MouseMonitor::apply(std::shared_ptr<const TriggerHost> host,
                           const std::optional<MouseMonitorDesiredState>& desired) {
  rt::MutexLock lock(mutex_);
  if (monitor_running_) {
    logging::info("[Mouse] Stopping mouse monitor");
    stop_locked();
    logging::info("[Mouse] Mouse monitor stopped");
    monitor_running_ = false;
  }
  if (!desired) {
    logging::info("[Mouse] Mouse monitor stopped; no trigger or Total Recall observation needed");
    return {};
  }
  if (auto started = start_locked(std::move(host), desired->settings, desired->mode); !started) return started;
  monitor_running_ = true;
  logging::info("[Mouse] Mouse monitor running flag set to true (trigger_actions_enabled={})",
                desired->mode == MouseMonitorMode::TriggerAndObserve);
  return {};
}

}  // namespace platform_impl
}  // namespace mouse
