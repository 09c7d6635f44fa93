#include "input/keyboard/keyboard_impl.hpp"

#include <algorithm>
#include <future>

#include "base/logging.hpp"
#include "platform/candidate_window.hpp"

using trigger_host::TriggerHost;

namespace keyboard::keyboard_impl {

namespace {

using namespace std::chrono_literals;
using config::RecordingMode;
using platform::TapVerdict;
namespace flags = platform::key_flags;

// Modifier keys arrive only as flag changes; left and right share one bit.
std::optional<std::uint64_t> modifier_bit(KeySpec key) {
  switch (key) {
    case KeySpec::LShift: case KeySpec::RShift: return flags::kShift;
    case KeySpec::CapsLock: return flags::kAlphaShift;
    case KeySpec::LControl: case KeySpec::RControl: return flags::kControl;
    case KeySpec::LOption: case KeySpec::ROption: return flags::kAlternate;
    case KeySpec::LCmd: case KeySpec::RCmd: return flags::kCommand;
    case KeySpec::Fn: return flags::kSecondaryFn;
    default: return std::nullopt;
  }
}

// The bit of one key of a left and right pair, where the desktop reports
// which of the two is down; 0 for the other keys.
std::uint64_t side_bit(KeySpec key) {
  switch (key) {
    case KeySpec::LShift: return flags::kLeftShift;
    case KeySpec::RShift: return flags::kRightShift;
    case KeySpec::LControl: return flags::kLeftControl;
    case KeySpec::RControl: return flags::kRightControl;
    case KeySpec::LOption: return flags::kLeftAlternate;
    case KeySpec::ROption: return flags::kRightAlternate;
    case KeySpec::LCmd: return flags::kLeftCommand;
    case KeySpec::RCmd: return flags::kRightCommand;
    default: return 0;
  }
}

std::string_view action_text(PressAction action) {
  switch (action) {
    case PressAction::VoiceInput: return "VoiceInput";
    case PressAction::VoiceAssistant: return "VoiceAssistant";
    default: return "None";
  }
}

std::string combo_text(const std::optional<hotkey::HotkeyCombo>& combo) {
  if (!combo) return "None";
  return fmt::format("{} (block_keys={})", hotkey::keys_text(combo->keys), combo->block_keys);
}

std::vector<std::string> key_names(const std::set<KeySpec>& keys) {
  std::vector<std::string> names;
  for (auto key : keys) names.emplace_back(hotkey::key_name(key));
  return names;
}

std::string key_list(const std::set<KeySpec>& keys) {
  return hotkey::keys_text(std::vector<KeySpec>(keys.begin(), keys.end()));
}

long long whole_ms(rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

LoadedHotkeys load_hotkeys(const HotkeySettings& settings) {
  LoadedHotkeys loaded;
  if (!settings.unified_hotkey_mode) {
    // A configuration that never went through the start-up migration still
    // names its keys the old one-word way.
    auto recording = settings.recording_hotkey;
    if (!recording && settings.macos_recording_key) {
      recording = hotkey::HotkeyCombo::from_legacy_macos(*settings.macos_recording_key);
    }
    auto freemode = settings.freemode_hotkey;
    if (!freemode && settings.macos_freemode_key) {
      freemode = hotkey::HotkeyCombo::from_legacy_macos(*settings.macos_freemode_key);
    }
    logging::info("[Keyboard] Loading legacy dual hotkey mode");
    logging::info("  - Recording (PressHold): {}", combo_text(recording));
    logging::info("  - Freemode (Toggle): {}", combo_text(freemode));
    if (recording) {
      loaded.recording_keys = recording->keys;
      loaded.recording_block_keys = recording->block_keys;
    }
    if (freemode) {
      loaded.freemode_keys = freemode->keys;
      loaded.freemode_block_keys = freemode->block_keys;
    }
    return loaded;
  }
  loaded.short_press_action = settings.short_action();
  loaded.long_press_action = settings.long_action();
  logging::info("[Keyboard] Loading unified hotkey mode: short={}, long={}",
                action_text(loaded.short_press_action), action_text(loaded.long_press_action));
  logging::info("  - Unified hotkey: {}", combo_text(settings.unified_hotkey));
  bool block = true;
  if (settings.unified_hotkey) {
    loaded.unified_keys = settings.unified_hotkey->keys;
    block = settings.unified_hotkey->block_keys;
  }
  const bool no_action =
      loaded.short_press_action == PressAction::None && loaded.long_press_action == PressAction::None;
  loaded.unified_block_keys = no_action ? false : block;
  return loaded;
}

// ---- KeyboardHook ----

KeyboardHook::KeyboardHook(HookDeps deps) : deps_(std::move(deps)) {}

KeyboardHook::~KeyboardHook() = default;

void KeyboardHook::configure(std::shared_ptr<const TriggerHost> host, const LoadedHotkeys& hotkeys) {
  key_event_count_ = 0;
  // What the host answers is part of what may be swallowed: its changes are
  // changes of the plan.
  auto watching = host ? host->watch([this] { on_host_change(); }) : rt::Subscription();
  {
    rt::MutexLock lock(plan_mutex_);
    plan_host_ = host;
    host_decides_escape_ = true;
    escape_planned_ = false;  // a new answer may take Escape ahead anew
  }
  {
    rt::MutexLock lock(mutex_);
    s_.host = std::move(host);
    s_.recording_keys = hotkeys.recording_keys;
    s_.freemode_keys = hotkeys.freemode_keys;
    s_.unified_keys = hotkeys.unified_keys;
    s_.recording_block_keys = hotkeys.recording_block_keys;
    s_.freemode_block_keys = hotkeys.freemode_block_keys;
    s_.unified_block_keys = hotkeys.unified_block_keys;
    s_.short_press_action = hotkeys.short_press_action;
    s_.long_press_action = hotkeys.long_press_action;
    // A start puts the hotkeys in force: a pause ends with it.
    s_.hotkeys_paused = false;
    forget_presses();
  }
  {
    rt::MutexLock lock(watch_mutex_);
    std::swap(host_watch_, watching);
  }
  // The previous host's subscription ends here, outside both locks.
  watching.reset();
  plan_changes_.notify();
}

void KeyboardHook::forget_presses() {
  s_.pressed_keys.clear();
  s_.passed_keys.clear();
  s_.key_down_times.clear();
  s_.press_started_at.reset();
  s_.combo_handled = false;
  s_.long_press_fired = false;
}

bool KeyboardHook::matches(const std::vector<KeySpec>& keys) const {
  if (keys.empty() || s_.pressed_keys.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](KeySpec k) REQUIRES(mutex_) { return s_.pressed_keys.contains(k); });
}

void KeyboardHook::emit_capture(std::string_view event) {
  if (s_.host) s_.host->emit(event, key_names(s_.capture_keys));
}

std::optional<FocusInfo> KeyboardHook::capture_focus() {
  auto focus = deps_.focus->frontmost_focus();
  if (focus && focus->app_name.empty()) focus = fail("empty app name");
  if (!focus) {
    logging::warn("[Keyboard] ⚠️ Failed to capture focus info: {}", focus.error());
    return std::nullopt;
  }
  return *focus;
}

TapVerdict KeyboardHook::handle_event(const platform::KeyEvent& event, platform::KeyTap* tap) {
  const auto events = ++key_event_count_;
  ahead_answered();  // a tap has its answers in before it hands on a key
  switch (event.type) {
    case platform::KeyEventType::TapDisabledByTimeout:
      logging::error("[Keyboard] ⚠️ event tap DISABLED by timeout! events_so_far={}, re-enabling...", events);
      if (tap) {
        tap->reenable();
        logging::info("[Keyboard] ✅ event tap re-enabled successfully after timeout");
      } else {
        logging::error("[Keyboard] ❌ Cannot re-enable - tap is None!");
      }
      return TapVerdict::Pass;
    case platform::KeyEventType::KeyDown:
    case platform::KeyEventType::KeyUp:
    case platform::KeyEventType::FlagsChanged:
      break;
    default:
      return TapVerdict::Pass;
  }
  // No line below names an ordinary key: only hotkeys and capture mode do.
  auto key = hotkey::from_macos_keycode(event.keycode);
  if (!key) {
    logging::trace("[Keyboard] Unknown keycode");
    return TapVerdict::Pass;
  }
  {
    // Paused for the settings page: only capture mode decides anything.
    rt::MutexLock lock(mutex_);
    s_.event_time = event.time;
    s_.tap = tap;
    if (s_.hotkeys_paused && !s_.hotkey_recording) return TapVerdict::Pass;
  }
  if (event.type == platform::KeyEventType::FlagsChanged) {
    if (modifier_bit(*key)) on_flags_changed(*key, event.flags);
    return TapVerdict::Pass;
  }
  if (modifier_bit(*key)) return TapVerdict::Pass;  // seen as a flag change
  if (event.type == platform::KeyEventType::KeyDown && event.autorepeat) {
    // A held key repeats: the press it repeats decided already, and its
    // repeats go where it went.
    rt::MutexLock lock(mutex_);
    if (s_.pressed_keys.contains(*key)) {
      s_.key_down_times[*key] = deps_.clock->now();
      return s_.blocked_keys.contains(*key) ? TapVerdict::Swallow : TapVerdict::Pass;
    }
  }
  return event.type == platform::KeyEventType::KeyDown ? on_key_down(*key, event.flags) : on_key_up(*key);
}

TapVerdict KeyboardHook::on_key_down(KeySpec key, std::uint64_t event_flags) {
  std::shared_ptr<const TriggerHost> host;
  {
    rt::MutexLock lock(mutex_);
    host = s_.host;
  }
  const bool injecting = host && host->is_injecting();

  if (key == KeySpec::Enter && (event_flags & kEnterSendModifierMask) == 0 && !injecting) {
    if (deps_.windows && platform::candidate_window::input_method_candidate_window_visible(*deps_.windows)) {
      logging::info("[TotalRecall] input method candidate window visible; deferring to VLM send-state verification");
    }
    if (host) host->notify_enter_send();
  }
  if (!injecting && host) host->notify_activity(0);

  rt::UniqueLock lock(mutex_);
  cleanup_stuck_keys("keydown");
  s_.pressed_keys.insert(key);
  s_.key_down_times[key] = deps_.clock->now();

  auto verdict = [&](bool block) REQUIRES(mutex_) {
    if (block) {
      logging::debug("[Keyboard] Blocking KeyDown: {}", hotkey::key_name(key));
      s_.blocked_keys.insert(key);
      s_.passed_keys.erase(key);
      return TapVerdict::Swallow;
    }
    s_.blocked_keys.erase(key);
    s_.passed_keys.insert(key);
    return TapVerdict::Pass;
  };

  if (s_.hotkey_recording) {
    if (key == KeySpec::Escape) {
      logging::info("[Keyboard] Hotkey recording cancelled by Escape");
      s_.hotkey_recording = false;
      s_.capture_keys.clear();
      s_.pressed_keys.clear();
      s_.key_down_times.clear();
      if (s_.host) s_.host->emit("hotkey-recording-cancelled", std::nullopt);
      s_.blocked_keys.insert(key);
      return TapVerdict::Swallow;
    }
    s_.capture_keys.insert(key);
    emit_capture("hotkey-recording-keys");
    s_.blocked_keys.erase(key);
    return TapVerdict::Pass;
  }

  if (key == KeySpec::Escape) {
    // The cancel gateway may reset this hook's state, so it runs unlocked.
    lock.unlock();
    bool cancelled = false;
    if (host) {
      cancelled = host->request_cancel_recording_from_esc();
      if (!cancelled) {
        cancelled = host->try_trigger_agent_cancel_from_esc() || host->agent_takes_escape();
      }
    }
    lock.lock();
    return verdict(cancelled);
  }

  const bool rec_match = matches(s_.recording_keys);
  const bool free_match = matches(s_.freemode_keys);
  const bool unified_match = matches(s_.unified_keys);

  if (rec_match && !s_.combo_handled) {
    const auto t0 = deps_.clock->now();
    logging::info("[Keyboard] ✅ Recording hotkey detected (KeyDown)!");
    s_.combo_handled = true;
    s_.captured_focus = capture_focus();
    logging::info("[Timing] focus_info capture: {}ms", whole_ms(deps_.clock->now() - t0));
    if (!s_.host) {
      logging::error("[Keyboard] ❌ Cannot start recording: app_handle is None!");
    } else if (!s_.host->is_recording()) {
      s_.recording_mode = RecordingMode::PressHold;
      logging::info("[Keyboard] Starting PressHold recording");
      s_.host->set_current_trigger_source("keyboard_presshold");
      const auto t1 = deps_.clock->now();
      const bool started = s_.host->request_start_recording(RecordingMode::PressHold);
      const auto t2 = deps_.clock->now();
      logging::info("[Timing] request_start_recording: {}ms, hotkey→return total: {}ms", whole_ms(t2 - t1),
                    whole_ms(t2 - t0));
      if (started) {
        logging::info("[Keyboard] ✅ request_start_recording returned true - recording started");
      } else {
        logging::warn("[Keyboard] ⚠️ request_start_recording returned false - recording NOT started");
      }
    }
    return verdict(s_.recording_block_keys);
  }
  if (free_match && !s_.combo_handled) {
    logging::info("[Keyboard] ✅ Freemode hotkey detected (KeyDown)!");
    s_.combo_handled = true;
    if (s_.host) {
      if (!s_.host->is_recording()) {
        logging::info("[Keyboard] Freemode dual-mode: key pressed, waiting for duration check");
        begin_timed_press();
        spawn_long_press_timer(TimerKind::Freemode, false);
      } else if (s_.host->recording_mode() == RecordingMode::Toggle) {
        s_.recording_mode = RecordingMode::None;
        logging::info("[Keyboard] Stopping Toggle recording");
        s_.host->request_stop_recording();
      }
    }
    return verdict(s_.freemode_block_keys);
  }
  if (unified_match) {
    if (!s_.combo_handled) begin_unified_press(false);
    // Auto-repeats of a held hotkey stay swallowed until it is released.
    return verdict(s_.unified_block_keys);
  }
  // Auto-repeats of a held legacy hotkey: as its first key-down.
  if (rec_match) return verdict(s_.recording_block_keys);
  if (free_match) return verdict(s_.freemode_block_keys);
  return verdict(false);
}

// The unified hotkey went down: a press that a release or the long-press
// timer will decide, or the end of a toggle recording.
void KeyboardHook::begin_unified_press(bool from_flags) {
  const char* event = from_flags ? "FlagsChanged" : "KeyDown";
  logging::info("[Keyboard] ✅ Unified hotkey detected ({})!", event);
  s_.combo_handled = true;
  if (!s_.host) return;
  if (!s_.host->is_recording()) {
    logging::info("[Keyboard] Unified dual-mode ({}): key pressed, waiting for duration check", event);
    begin_timed_press();
    if (s_.long_press_action != PressAction::None) spawn_long_press_timer(TimerKind::Unified, from_flags);
  } else if (s_.host->recording_mode() == RecordingMode::Toggle) {
    s_.recording_mode = RecordingMode::None;
    logging::info("[Keyboard] Unified mode: Stopping Toggle recording{}", from_flags ? "" : " (KeyDown)");
    s_.host->request_stop_recording();
  }
}

TapVerdict KeyboardHook::on_key_up(KeySpec key) {
  rt::MutexLock lock(mutex_);
  s_.pressed_keys.erase(key);
  s_.key_down_times.erase(key);
  if (s_.hotkey_recording) {
    if (s_.pressed_keys.empty()) {
      logging::info("[Keyboard] Hotkey recording complete: {}", key_list(s_.capture_keys));
      emit_capture("hotkey-recording-complete");
    }
  } else if (s_.pressed_keys.empty()) {
    logging::debug("[Keyboard] All keys released, resetting");
    release_all(false);
  }
  s_.passed_keys.erase(key);
  // Swallow a key-up only when its key-down was swallowed, so no application
  // is left with a key it believes held.
  if (s_.blocked_keys.erase(key) == 0) return TapVerdict::Pass;
  if (key == KeySpec::Escape) {
    logging::debug("[Keyboard] Blocking Escape KeyUp after a swallowed KeyDown");
  } else {
    logging::debug("[Keyboard] Blocking KeyUp: {}", hotkey::key_name(key));
  }
  return TapVerdict::Swallow;
}

void KeyboardHook::on_flags_changed(KeySpec key, std::uint64_t event_flags) {
  // Left and right share the modifier bit: where the desktop says which key
  // is down, releasing one while its twin is held is a release.
  const std::uint64_t side = side_bit(key);
  const bool down = side != 0 && (event_flags & flags::kSides) != 0 ? (event_flags & side) != 0
                                                                     : (event_flags & *modifier_bit(key)) != 0;
  rt::MutexLock lock(mutex_);
  cleanup_stuck_keys("flags_changed");
  logging::trace("[Keyboard] State: pressed={} keys, recording_mode={}, combo_handled={}, hotkey_recording={}",
                 s_.pressed_keys.size(), config::to_log_text(s_.recording_mode), s_.combo_handled,
                 s_.hotkey_recording);
  if (!down) {
    s_.pressed_keys.erase(key);
    s_.key_down_times.erase(key);
    if (s_.hotkey_recording && s_.pressed_keys.empty()) {
      logging::info("[Keyboard] Hotkey recording complete (FlagsChanged): {}", key_list(s_.capture_keys));
      emit_capture("hotkey-recording-complete");
    }
  } else {
    s_.pressed_keys.insert(key);
    s_.key_down_times[key] = deps_.clock->now();
    if (s_.hotkey_recording) {
      s_.capture_keys.insert(key);
      emit_capture("hotkey-recording-keys");
    }
  }
  if (s_.hotkey_recording) return;

  if (matches(s_.recording_keys)) {
    if (s_.combo_handled) {
      logging::debug("[Keyboard] Recording hotkey matched but combo_handled=true (already processed)");
    } else {
      logging::info("[Keyboard] ✅ Recording hotkey detected (FlagsChanged)!");
      s_.combo_handled = true;
      if (!s_.host) {
        logging::error("[Keyboard] ❌ Cannot start recording: app_handle is None!");
      } else if (!s_.host->is_recording()) {
        s_.recording_mode = RecordingMode::PressHold;
        logging::info("[Keyboard] Starting PressHold recording");
        s_.host->set_current_trigger_source("keyboard_presshold");
        if (s_.host->request_start_recording(RecordingMode::PressHold)) {
          logging::info("[Keyboard] ✅ request_start_recording returned true - recording started");
        } else {
          logging::warn("[Keyboard] ⚠️ request_start_recording returned false - recording NOT started");
        }
      } else {
        logging::warn("[Keyboard] Recording hotkey matched but already recording globally, not starting");
      }
    }
  } else if (matches(s_.freemode_keys)) {
    if (s_.combo_handled) {
      logging::debug("[Keyboard] Freemode hotkey matched but combo_handled=true (already processed)");
    } else {
      logging::info("[Keyboard] ✅ Freemode hotkey detected (FlagsChanged)!");
      s_.combo_handled = true;
      if (!s_.host) {
        logging::warn("[Keyboard] Freemode hotkey matched but recording_mode={}, unexpected state",
                      config::to_log_text(s_.recording_mode));
      } else if (!s_.host->is_recording()) {
        logging::info("[Keyboard] Freemode dual-mode (FlagsChanged): key pressed, waiting for duration check");
        begin_timed_press();
        spawn_long_press_timer(TimerKind::Freemode, true);
      } else if (s_.host->recording_mode() == RecordingMode::Toggle) {
        s_.recording_mode = RecordingMode::None;
        logging::info("[Keyboard] Stopping Toggle recording");
        s_.host->request_stop_recording();
      }
    }
  } else if (matches(s_.unified_keys) && !s_.combo_handled) {
    begin_unified_press(true);
  }

  if (s_.pressed_keys.empty()) {
    logging::debug("[Keyboard] All keys released, resetting combo state (recording_mode={})",
                   config::to_log_text(s_.recording_mode));
    release_all(true);
    logging::debug("[Keyboard] Combo state reset complete - ready for next hotkey");
  }
}

void KeyboardHook::release_all(bool from_flags) {
  if (s_.host) {
    const bool recording = s_.host->is_recording();
    if (recording && s_.host->recording_mode() == RecordingMode::PressHold) {
      s_.recording_mode = RecordingMode::None;
      logging::info("[Keyboard] Stopping PressHold recording");
      s_.host->request_stop_recording();
    } else if (!recording && s_.press_started_at && !s_.long_press_fired) {
      const auto held = platform::held_for(s_.press_time, s_.event_time, *s_.press_started_at, deps_.clock->now());
      s_.press_started_at.reset();
      if (held < kLongPressThreshold) {
        std::optional<std::string> trigger;
        if (s_.unified_keys.empty()) {
          trigger = "keyboard_toggle";
        } else if (s_.short_press_action == PressAction::VoiceInput) {
          trigger = "keyboard_toggle";
        } else if (s_.short_press_action == PressAction::VoiceAssistant) {
          trigger = "keyboard_toggle_assistant";
        }
        if (trigger) {
          logging::info("[Keyboard] Dual-mode ({}): short press ({}ms), trigger_source={}",
                        from_flags ? "FlagsChanged" : "KeyUp", whole_ms(held), *trigger);
          s_.host->set_current_trigger_source(*trigger);
          s_.was_recording = true;
          s_.recording_mode = RecordingMode::Toggle;
          s_.host->request_start_recording(RecordingMode::Toggle);
        }
      }
    }
  }
  s_.press_started_at.reset();
  s_.long_press_fired = false;
  s_.combo_handled = false;
}

void KeyboardHook::cleanup_stuck_keys(const char* trigger) {
  if (s_.hotkey_recording || s_.recording_mode == RecordingMode::PressHold || s_.key_down_times.empty()) return;
  const auto cutoff = deps_.clock->now() - kStuckKeyAge;
  std::vector<KeySpec> removed;
  for (auto it = s_.key_down_times.begin(); it != s_.key_down_times.end();) {
    if (it->second < cutoff) {
      removed.push_back(it->first);
      it = s_.key_down_times.erase(it);
    } else {
      ++it;
    }
  }
  if (removed.empty()) return;
  // Counted, not named: a stuck key is whatever the user typed.
  logging::warn("[Keyboard] Removing {} stuck key(s) after 3s (trigger={})", removed.size(), trigger);
  for (auto key : removed) {
    s_.pressed_keys.erase(key);
    s_.passed_keys.erase(key);
  }
  s_.combo_handled = false;
}

void KeyboardHook::heartbeat() {
  {
    rt::MutexLock lock(mutex_);
    if (s_.pressed_keys.empty()) return;
    cleanup_stuck_keys("heartbeat");
  }
  plan_changes_.notify();
}

namespace {

// The chords of one hotkey whose key-down may be swallowed now.
void add_chords(const std::vector<KeySpec>& keys, bool block, const std::set<KeySpec>& pressed,
                std::vector<platform::KeyChord>& out) {
  if (!block || keys.empty()) return;
  std::uint64_t mods = 0;
  std::vector<KeySpec> others;
  for (auto key : keys) {
    if (auto bit = modifier_bit(key)) {
      // Fn and Caps Lock never reach a desktop as modifiers of a chord.
      if (*bit == flags::kSecondaryFn || *bit == flags::kAlphaShift) return;
      mods |= *bit;
    } else {
      others.push_back(key);
    }
  }
  for (auto key : others) {
    auto code = hotkey::macos_keycode(key);
    if (!code) continue;
    const bool rest_held = std::all_of(others.begin(), others.end(),
                                       [&](KeySpec k) { return k == key || pressed.contains(k); });
    if (rest_held) out.push_back({*code, mods});
  }
}

std::uint64_t chord_mods(const std::vector<KeySpec>& keys) {
  std::uint64_t mods = 0;
  for (auto key : keys) mods |= modifier_bit(key).value_or(0);
  return mods;
}

}  // namespace

namespace {

// Escape is the program's while the host records, recognises, or runs an
// assistant that takes it.
bool host_takes_escape(const TriggerHost* host) {
  return host && (host->is_recording() || host->is_processing() || host->agent_takes_escape());
}

}  // namespace

std::vector<platform::KeyChord> KeyboardHook::swallowable_keys() {
  // Escape cancels whatever modifiers are held: a held hotkey adds its own.
  const platform::KeyChord escape{*hotkey::macos_keycode(KeySpec::Escape), 0, true};
  std::vector<platform::KeyChord> out;
  std::shared_ptr<const TriggerHost> host;
  bool escape_regardless = false, host_decides = false, timed_press = false;
  {
    rt::MutexLock lock(mutex_);
    host = s_.host;
    if (s_.hotkey_recording) {
      escape_regardless = true;
    } else if (!s_.hotkeys_paused) {
      add_chords(s_.recording_keys, s_.recording_block_keys, s_.pressed_keys, out);
      add_chords(s_.freemode_keys, s_.freemode_block_keys, s_.pressed_keys, out);
      add_chords(s_.unified_keys, s_.unified_block_keys, s_.pressed_keys, out);
      // A hotkey press starts its recording at its release or its long
      // press: Escape is taken before, so that it is taken by the time the
      // recording is announced.
      timed_press = s_.press_started_at.has_value();
      const bool press_under_way = timed_press || (s_.combo_handled && !s_.pressed_keys.empty());
      escape_regardless = host && press_under_way;
      host_decides = host && !press_under_way;
    }
  }
  bool host_takes = false;
  {
    // Asked under the plan's lock: a change the host reports meanwhile is
    // weighed against this answer, not an older one.
    rt::MutexLock lock(plan_mutex_);
    host_takes = host_takes_escape(host.get());
    host_took_escape_ = host_takes;
    host_decides_escape_ = host_decides;
    // Taken ahead by this answer, not an earlier one: the tap has had the
    // answers to earlier takes by the time it handed on a key.
    const bool wanted = escape_regardless || (host_decides && host_takes);
    escape_ahead_ = wanted && timed_press && !host_takes && (escape_ahead_ || !escape_planned_);
    escape_planned_ = wanted;
  }
  if (escape_regardless || (host_decides && host_takes)) {
    // Only for the recording a timed press may start, when nothing takes
    // it now.
    platform::KeyChord wanted = escape;
    wanted.ahead = timed_press && !host_takes;
    out.push_back(wanted);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void KeyboardHook::on_host_change() {
  {
    rt::MutexLock lock(plan_mutex_);
    const bool takes = host_takes_escape(plan_host_.get());
    if (takes == host_took_escape_) return;
    host_took_escape_ = takes;
    // A recording from elsewhere while a press's take of Escape may be
    // unanswered: the tap answers it now rather than at the next key.
    if (!host_decides_escape_ && !(takes && escape_ahead_)) return;
  }
  plan_changes_.notify();
}

void KeyboardHook::ahead_answered() {
  rt::MutexLock lock(plan_mutex_);
  escape_ahead_ = false;
}

void KeyboardHook::report_unavailable(const platform::KeyChord& chord) {
  std::string name;
  std::shared_ptr<const TriggerHost> host;
  {
    rt::MutexLock lock(mutex_);
    host = s_.host;
    for (const auto* keys : {&s_.recording_keys, &s_.freemode_keys, &s_.unified_keys}) {
      auto code_in = [&](KeySpec k) { return hotkey::macos_keycode(k) == chord.keycode; };
      if (!keys->empty() && chord_mods(*keys) == chord.flags && std::any_of(keys->begin(), keys->end(), code_in)) {
        name = hotkey::keys_text(*keys);
        break;
      }
    }
  }
  // Only configured hotkeys and Escape are ever taken, so the name is one of them.
  if (name.empty()) {
    auto key = hotkey::from_macos_keycode(chord.keycode);
    name = key ? hotkey::key_name(*key) : std::string("?");
  }
  auto text = fmt::format(fmt::runtime(kHotkeyUnavailable), name);
  logging::warn("[Keyboard] {}", text);
  if (host) host->report_hotkey_unavailable(text);
}

using due_timers::lock_unless_stopped;

void KeyboardHook::begin_timed_press() {
  s_.press_started_at = deps_.clock->now();
  s_.press_time = s_.event_time;
  s_.long_press_fired = false;
}

void KeyboardHook::spawn_long_press_timer(TimerKind kind, bool from_flags) {
  auto keys = kind == TimerKind::Freemode ? s_.freemode_keys : s_.unified_keys;
  auto host = s_.host;
  auto action = s_.long_press_action;
  // Timed from the press itself, however late the thread gets going.
  const auto due = *s_.press_started_at + kLongPressThreshold;
  rt::Runtime* runtime = host ? host->runtime() : nullptr;
  if (!timers_.post(runtime, *deps_.clock, "kbd-long-press", due,
                    [this, due, kind, from_flags, host, keys, action](std::stop_token token) {
                      run_long_press_timer(token, due, kind, from_flags, host, keys, action);
                    })) {
    logging::warn("[Keyboard] No runtime for the long-press check; the press counts as a short one");
  }
}

void KeyboardHook::run_long_press_timer(std::stop_token token, rt::TimePoint due, TimerKind kind, bool from_flags,
                                        std::shared_ptr<const TriggerHost> host, std::vector<KeySpec> keys,
                                        PressAction action) {
  (void)due;
  if (token.stop_requested()) return;
  platform::KeyTap* tap = nullptr;
  {
    if (!lock_unless_stopped(mutex_, token)) return;
    rt::MutexLock lock(mutex_, std::adopt_lock);
    tap = s_.tap;
  }
  // A release the tap has not handled yet, because its thread was held up,
  // makes the press a short one: the tap catches up before the press is
  // taken for a long one.
  if (tap != nullptr && !due_timers::wait_caught_up(*tap, token, *deps_.clock)) return;
  decide_long_press(token, kind, from_flags, host, keys, action);
}

void KeyboardHook::decide_long_press(const std::stop_token& token, TimerKind kind, bool from_flags,
                                     const std::shared_ptr<const TriggerHost>& host, const std::vector<KeySpec>& keys,
                                     PressAction action) {
  if (!lock_unless_stopped(mutex_, token)) return;
  rt::MutexLock lock(mutex_, std::adopt_lock);
  const bool held =
      std::all_of(keys.begin(), keys.end(), [&](KeySpec k) REQUIRES(mutex_) { return s_.pressed_keys.contains(k); });
  if (s_.long_press_fired || !held || !s_.press_started_at ||
      deps_.clock->now() - *s_.press_started_at < kLongPressThreshold || !host || host->is_recording()) {
    return;
  }
  std::string trigger;
  if (kind == TimerKind::Freemode) {
    trigger = "keyboard_freemode_presshold";
  } else if (action == PressAction::VoiceInput) {
    trigger = "keyboard_presshold";
  } else if (action == PressAction::VoiceAssistant) {
    trigger = "keyboard_presshold_assistant";
  } else {
    return;
  }
  // The tap has caught up: it had the answer to the press's take.
  ahead_answered();
  host->set_current_trigger_source(trigger);
  s_.captured_focus = capture_focus();
  if (kind == TimerKind::Freemode) {
    logging::info("[Keyboard] Freemode dual-mode{}: long press detected, starting PressHold (AI chat)",
                  from_flags ? " (FlagsChanged)" : "");
  } else {
    logging::info("[Keyboard] Unified mode: Long press detected{}, trigger_source={}",
                  from_flags ? "" : " (KeyDown)", trigger);
  }
  if (host->request_start_recording(RecordingMode::PressHold)) {
    s_.was_recording = true;
    s_.recording_mode = RecordingMode::PressHold;
    s_.long_press_fired = true;
  }
}

void KeyboardHook::wait_for_due_timers() { timers_.wait_due(deps_.clock->now()); }

std::optional<FocusInfo> KeyboardHook::capture_current_focus_info() { return capture_focus(); }

void KeyboardHook::set_focus_info(std::optional<FocusInfo> focus) {
  rt::MutexLock lock(mutex_);
  s_.captured_focus = std::move(focus);
}

std::optional<FocusInfo> KeyboardHook::get_captured_focus_info() {
  rt::MutexLock lock(mutex_);
  return s_.captured_focus;
}

std::optional<FocusInfo> KeyboardHook::try_get_captured_focus_info() {
  if (!mutex_.try_lock()) {
    logging::debug("[Keyboard] MONITOR_STATE busy while reading captured focus; skipping cache");
    return std::nullopt;
  }
  rt::MutexLock lock(mutex_, std::adopt_lock);
  return s_.captured_focus;
}

void KeyboardHook::reset_hook_state_on_cancel() {
  {
    rt::MutexLock lock(mutex_);
    const bool was_recording = s_.was_recording;
    const auto prev_mode = s_.recording_mode;
    const auto pressed = s_.pressed_keys.size();
    const auto passed = s_.passed_keys.size();
    s_.was_recording = false;
    s_.recording_mode = RecordingMode::None;
    s_.pressed_keys.clear();
    s_.key_down_times.clear();
    s_.passed_keys.clear();
    s_.combo_handled = false;
    s_.press_started_at.reset();
    s_.long_press_fired = false;
    logging::info(
        "[Keyboard] MONITOR_STATE reset on cancel - was_recording={}, prev_mode={}, pressed_keys={}, "
        "passed_keys={}",
        was_recording, config::to_log_text(prev_mode), pressed, passed);
  }
  plan_changes_.notify();
}

void KeyboardHook::start_hotkey_recording() {
  {
    rt::MutexLock lock(mutex_);
    if (s_.hotkey_recording) {
      logging::warn("[Keyboard] start_hotkey_recording called while already in recording mode - resetting state");
    }
    s_.hotkey_recording = true;
    s_.capture_keys.clear();
    logging::info("[Keyboard] Hotkey recording mode started");
  }
  plan_changes_.notify();
}

void KeyboardHook::stop_hotkey_recording() {
  {
    rt::MutexLock lock(mutex_);
    s_.hotkey_recording = false;
    s_.capture_keys.clear();
    s_.key_down_times.clear();
    logging::info("[Keyboard] Hotkey recording mode stopped");
  }
  plan_changes_.notify();
}

bool KeyboardHook::is_hotkey_recording_mode() {
  rt::MutexLock lock(mutex_);
  return s_.hotkey_recording;
}

void KeyboardHook::pause_hotkeys() {
  {
    rt::MutexLock lock(mutex_);
    s_.hotkeys_paused = true;
    logging::info("[Keyboard] Hotkeys paused; the key tap keeps running for capture mode");
  }
  plan_changes_.notify();
}

void KeyboardHook::resume_hotkeys() {
  {
    rt::MutexLock lock(mutex_);
    if (!s_.hotkeys_paused) return;
    s_.hotkeys_paused = false;
    // What was pressed while paused was never matched.
    forget_presses();
  }
  plan_changes_.notify();
}

bool KeyboardHook::hotkeys_paused() {
  rt::MutexLock lock(mutex_);
  return s_.hotkeys_paused;
}

KeyboardMonitorState KeyboardHook::state() {
  rt::MutexLock lock(mutex_);
  return s_;
}

// ---- KeyboardMonitor ----

struct KeyboardMonitor::Run {
  rt::TaskHandle tap_task;
  // Clears stuck keys every kHeartbeatInterval; a timer of the monitor's clock.
  rt::Timer heartbeat;
  std::atomic<bool> alive{false};
};

KeyboardMonitor::KeyboardMonitor(std::shared_ptr<KeyboardHook> hook, std::shared_ptr<platform::KeyTap> tap,
                                 std::shared_ptr<platform::Accessibility> accessibility,
                                 std::shared_ptr<rt::Clock> clock)
    : hook_(std::move(hook)), tap_(std::move(tap)), accessibility_(std::move(accessibility)), clock_(std::move(clock)) {}

KeyboardMonitor::~KeyboardMonitor() { stop(); }

bool KeyboardMonitor::is_running() const {
  rt::MutexLock lock(mutex_);
  return run_ && run_->alive;
}

Status KeyboardMonitor::start(std::shared_ptr<const TriggerHost> host, const HotkeySettings& settings) {
  rt::MutexLock lock(mutex_);
  if (run_ && run_->alive) {
    logging::debug("[Keyboard] Keyboard monitor already running");
    return {};
  }
  if (run_) {  // a run whose tap failed: its thread has ended or is ending
    run_->tap_task.join();
    run_->heartbeat.cancel();
    run_.reset();
  }
  if (!accessibility_->is_process_trusted()) {
    logging::error("[Keyboard] ❌ Missing accessibility permissions");
    logging::error("[Keyboard] Global key input needs an X11 session with the XInput and XTest extensions");
    return fail("Accessibility permissions required");
  }
  logging::info("[Keyboard] ✅ Accessibility permissions verified");
  hook_->configure(host, load_hotkeys(settings));

  auto run = std::make_shared<Run>();
  run->alive = true;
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
  tap_->plan_swallowing({[hook = hook_] { return hook->swallowable_keys(); },
                         [hook = hook_](const platform::KeyChord& chord) { hook->report_unavailable(chord); },
                         [hook = hook_](std::function<void()> listener) {
                           return hook->watch_swallowable_keys(std::move(listener));
                         }});
  run->tap_task = rt::spawn("keyboard-tap", [hook = hook_, tap = tap_, host, run_ptr = run.get(), answer](
                                                std::stop_token token) {
    auto handler = [&](const platform::KeyEvent& e) { return hook->handle_event(e, tap.get()); };
    auto status = tap->run(handler, [&] {
      logging::info("[Keyboard] ✅ Hotkey monitoring active");
      answer({});
    }, token);
    run_ptr->alive = false;
    if (!status) {
      logging::error("[Keyboard] Keyboard event tap failed: {}", status.error());
      logging::error("[Keyboard] Check that the X11 session allows global key input");
      if (!answer(status) && host) host->report_monitor_failure(status.error());
    } else {
      answer({});
    }
    logging::info("[Keyboard] Monitor thread exiting cleanly");
  });
  const rt::TimePoint first = clock_->now() + kHeartbeatInterval;
  run->heartbeat = clock_->set_timer(first, [hook = hook_, next = first]() mutable -> std::optional<rt::TimePoint> {
    hook->heartbeat();
    return next += kHeartbeatInterval;
  });
  auto status = outcome.get();
  if (!status) {
    run->tap_task.join();
    run->heartbeat.cancel();
    return status;
  }
  run_ = std::move(run);
  return {};
}

void KeyboardMonitor::stop() {
  std::shared_ptr<Run> run;
  {
    rt::MutexLock lock(mutex_);
    run = std::move(run_);
  }
  if (!run) return;
  logging::info("[Keyboard] Stopping keyboard monitor");
  run->tap_task.abort();
  run->heartbeat.cancel();
  run->tap_task.join();
  logging::info("[Keyboard] Keyboard monitoring stopped");
}

}  // namespace keyboard::keyboard_impl
