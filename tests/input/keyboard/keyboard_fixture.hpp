#pragma once
// A keyboard monitor on an in-memory tap with a recording host that keeps a
// log of every call it received.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "config/hotkey.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_taps.hpp"
#include "support/fake_triggers.hpp"

namespace keyboard_test {

using namespace std::chrono_literals;
using config::RecordingMode;
using hotkey::HotkeyCombo;
using K = hotkey::KeySpec;
using keyboard::HotkeySettings;
using keyboard::PressAction;
using keyboard::UnifiedHotkeyMode;
using platform::TapVerdict;

using RecordingHost = test_support::FakeTriggers;

inline std::uint64_t modifier_flag(K key) {
  switch (key) {
    case K::LShift: case K::RShift: return platform::key_flags::kShift;
    case K::LControl: case K::RControl: return platform::key_flags::kControl;
    case K::LOption: case K::ROption: return platform::key_flags::kAlternate;
    case K::LCmd: case K::RCmd: return platform::key_flags::kCommand;
    case K::Fn: return platform::key_flags::kSecondaryFn;
    case K::CapsLock: return platform::key_flags::kAlphaShift;
    default: return 0;
  }
}

struct KeyboardFixture : ::testing::Test {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // The long-press checks, on the monitors' clock; it outlives the hook.
  rt::Runtime runtime{*clock};
  std::shared_ptr<platform::fake::FakeKeyTap> tap = std::make_shared<platform::fake::FakeKeyTap>();
  std::shared_ptr<platform::fake::FakeFocus> focus = std::make_shared<platform::fake::FakeFocus>();
  std::shared_ptr<platform::fake::FakeWindowList> windows = std::make_shared<platform::fake::FakeWindowList>();
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility =
      std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> hook =
      std::make_shared<keyboard::keyboard_impl::KeyboardHook>(
          keyboard::keyboard_impl::HookDeps{clock, focus, windows});
  std::unique_ptr<keyboard::keyboard_impl::KeyboardMonitor> monitor =
      std::make_unique<keyboard::keyboard_impl::KeyboardMonitor>(hook, tap, accessibility, clock);
  RecordingHost rec;
  std::uint64_t held_flags = 0;

  KeyboardFixture() {
    rec.jobs = &runtime;
    config::FocusInfo f;
    f.app_name = "Notes";
    f.app_pid = 77;
    focus->set_focus(f);
  }
  ~KeyboardFixture() override { monitor.reset(); }

  void start(const HotkeySettings& settings) { ASSERT_TRUE(monitor->start(rec.host(), settings)); }
  // A recording starts or ends in the host, as one from elsewhere does.
  void set_recording(bool on) {
    {
      std::lock_guard lock(rec.mutex);
      rec.recording = on;
    }
    rec.changes.notify();
  }

  TapVerdict down(K key, std::uint64_t extra_flags = 0) {
    return tap->send({platform::KeyEventType::KeyDown, *hotkey::macos_keycode(key), held_flags | extra_flags});
  }
  TapVerdict up(K key) { return tap->send({platform::KeyEventType::KeyUp, *hotkey::macos_keycode(key), held_flags}); }
  TapVerdict mod(K key, bool pressed) {
    if (pressed) {
      held_flags |= modifier_flag(key);
    } else {
      held_flags &= ~modifier_flag(key);
    }
    return tap->send({platform::KeyEventType::FlagsChanged, *hotkey::macos_keycode(key), held_flags});
  }
  void advance(std::chrono::milliseconds ms) {
    clock->advance(ms);
    hook->wait_for_due_timers();
    // A timer that came due asks the tap to catch up before it decides.
    ASSERT_TRUE(tap->wait_line_empty(5s));
  }
};

inline HotkeySettings legacy(std::optional<HotkeyCombo> recording, std::optional<HotkeyCombo> freemode) {
  HotkeySettings s;
  s.recording_hotkey = std::move(recording);
  s.freemode_hotkey = std::move(freemode);
  return s;
}

inline HotkeySettings unified(HotkeyCombo combo, std::optional<PressAction> short_action,
                              std::optional<PressAction> long_action,
                              UnifiedHotkeyMode mode = UnifiedHotkeyMode::ShortPressRecord) {
  HotkeySettings s;
  s.unified_hotkey_mode = mode;
  s.unified_hotkey = std::move(combo);
  s.short_press_action = short_action;
  s.long_press_action = long_action;
  return s;
}

}  // namespace keyboard_test
