// The keyboard monitor on the real X11 key tap, against what a user's desktop
// does to a hotkey: the keyboard's auto-repeat of a held key, Escape pressed
// while a held hotkey adds its modifier, the program's own typing and
// pasting while the user holds the hotkey, a right-hand modifier pressed with
// its left twin, and capture mode while the settings page has paused the
// hotkeys. The user's keys come through XTest, another application's window
// holds the focus.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input/keyboard/keyboard_impl.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/input.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_synthetic_input.hpp"
#include "platform/linux/x11_taps.hpp"
#include "rt/clock.hpp"
#include "support/fake_triggers.hpp"
#include "support/running_tap.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using hotkey::KeySpec;
using platform::KeyEvent;
using platform::KeyEventType;
using platform::TapVerdict;
using test_support::kHangBound;
using test_support::wait_until;
namespace flags = platform::key_flags;

constexpr std::uint16_t kF8 = 100, kF12 = 111, kRightControl = 62;

// The tap of the monitor, recording what it hands the hook.
class RecordingTap final : public platform::KeyTap {
 public:
  explicit RecordingTap(std::shared_ptr<platform::KeyTap> inner) : inner_(std::move(inner)) {}
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) override {
    return inner_->run(
        [&](const KeyEvent& e) {
          {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
          }
          changed_.notify_all();
          return handler(e);
        },
        on_ready, stop);
  }
  void reenable() override {}
  void plan_swallowing(platform::SwallowPlan plan) override { inner_->plan_swallowing(std::move(plan)); }
  bool wait_keys_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) override {
    return inner_->wait_keys_up(bound, std::move(stop), clock);
  }
  void after_pending(std::function<void()> then) override { inner_->after_pending(std::move(then)); }
  std::vector<KeyEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::uint16_t keycode, KeyEventType type, bool autorepeat = false) {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(), [&](const KeyEvent& e) {
      return e.keycode == keycode && e.type == type && e.autorepeat == autorepeat;
    });
  }

 private:
  std::shared_ptr<platform::KeyTap> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KeyEvent> events_;
};

class X11Hotkeys : public test_support::X11Session {
 protected:
  void SetUp() override {
    X11Session::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    window_ = x_->create_class_window("Editor", "editor", "Editor", 10, 10, 300, 200);
    XSetInputFocus(x_->get(), window_, RevertToParent, CurrentTime);
    XSync(x_->get(), False);
    tap_ = std::make_shared<RecordingTap>(std::make_shared<platform::x11::X11KeyTap>(own_keys_));
    triggers_.jobs = &jobs_;
    auto clock = std::make_shared<rt::SystemClock>();
    // The focus a trigger captures is not what these tests watch; the real
    // one would read the desktop entries once for the whole test process.
    hook_ = std::make_shared<keyboard::keyboard_impl::KeyboardHook>(keyboard::keyboard_impl::HookDeps{
        clock, std::make_shared<platform::fake::FakeFocus>(), std::make_shared<platform::fake::FakeWindowList>()});
    monitor_ = std::make_unique<keyboard::keyboard_impl::KeyboardMonitor>(
        hook_, tap_, std::make_shared<platform::atspi::AtspiAccessibility>(nullptr), clock);
    typing_.input = std::make_shared<platform::x11::X11SyntheticInput>(own_keys_);
    typing_.clock = clock;
  }
  void TearDown() override {
    // The tap's plan holds the hook, and the hook the X connection of its
    // window list: all go before the X server does.
    monitor_.reset();
    tap_.reset();
    hook_.reset();
    typing_ = {};
    X11Session::TearDown();
  }

  // The legacy press-hold hotkey alone (the recording starts as it goes down).
  static keyboard::HotkeySettings hold_to_talk(KeySpec key) {
    keyboard::HotkeySettings s;
    s.recording_hotkey = hotkey::HotkeyCombo{{key}, true};
    return s;
  }
  static keyboard::HotkeySettings unified_long_press(KeySpec key) {
    keyboard::HotkeySettings s;
    s.unified_hotkey_mode = keyboard::UnifiedHotkeyMode::LongPressRecord;
    s.unified_hotkey = hotkey::HotkeyCombo{{key}, true};
// Xlib's macro of the same name stands aside for the action's name.
#pragma push_macro("None")
#undef None
    s.short_press_action = keyboard::PressAction::None;
#pragma pop_macro("None")
    s.long_press_action = keyboard::PressAction::VoiceInput;
    return s;
  }

  // The tap has handled every event before this one, and brought its grabs
  // in line with what they asked: F12 is pressed and released, and seen.
  void settle() {
    const auto seen = tap_->count(kF12, KeyEventType::KeyUp);
    x_->tap(XK_F12);
    ASSERT_TRUE(wait_until([&] { return tap_->count(kF12, KeyEventType::KeyUp) > seen; }, kHangBound));
  }

  // The XTest keyboard repeats held keys fast, as a user's keyboard does.
  void repeat_held_keys() {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(x_->get(), XIAllDevices, &count);
    int xtest = -1;
    for (int i = 0; i < count; ++i) {
      if (info[i].use == XISlaveKeyboard && std::string(info[i].name).find("XTEST") != std::string::npos) {
        xtest = info[i].deviceid;
      }
    }
    XIFreeDeviceInfo(info);
    ASSERT_GE(xtest, 0);
    XkbDescPtr desc = XkbGetMap(x_->get(), 0, static_cast<unsigned>(xtest));
    ASSERT_NE(desc, nullptr);
    ASSERT_EQ(XkbGetControls(x_->get(), XkbAllControlsMask, desc), Success);
    desc->ctrls->enabled_ctrls |= XkbRepeatKeysMask;
    desc->ctrls->repeat_delay = 60;
    desc->ctrls->repeat_interval = 20;
    ASSERT_TRUE(XkbSetControls(x_->get(), XkbRepeatKeysMask | XkbControlsEnabledMask, desc));
    XkbFreeKeyboard(desc, 0, True);
    XSync(x_->get(), False);
  }

  std::vector<KeySym> keys_the_editor_got() {
    XSync(x_->get(), False);
    return x_->drain(window_).keys;
  }

  int starts() const { return triggers_.count("start"); }
  int stops() const { return triggers_.count("stop"); }
  int cancels() const { return triggers_.count("cancel"); }

  Window window_ = 0;
  // The taps tell the keys the test types apart from the user's, as the
  // program's own tap and typing do.
  std::shared_ptr<platform::x11::OwnKeyEvents> own_keys_ = std::make_shared<platform::x11::OwnKeyEvents>();
  // Before the monitor, which calls it until it goes; the long-press checks
  // run on the runtime.
  rt::SystemClock jobs_clock_;
  rt::Runtime jobs_{jobs_clock_};
  test_support::FakeTriggers triggers_;
  std::shared_ptr<const trigger_host::TriggerHost> host_ = triggers_.host();
  std::shared_ptr<RecordingTap> tap_;
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> hook_;
  std::unique_ptr<keyboard::keyboard_impl::KeyboardMonitor> monitor_;
  platform::Desktop typing_;
};

TEST_F(X11Hotkeys, AHeldHotkeyIsOnePressWhateverTheKeyboardRepeats) {
  repeat_held_keys();
  const struct {
    const char* name;
    keyboard::HotkeySettings settings;
  } kLayouts[] = {{"two hotkeys, hold to talk", hold_to_talk(KeySpec::F8)},
                  {"one hotkey, long press", unified_long_press(KeySpec::F8)}};
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    (void)triggers_.take_calls(true);
    monitor_->stop();
    ASSERT_TRUE(monitor_->start(host_, layout.settings));
    const auto repeats_before = tap_->count(kF8, KeyEventType::KeyDown, true);
    x_->key(XK_F8, true);
    ASSERT_TRUE(wait_until([&] { return starts() == 1; }, kHangBound)) << "the held hotkey did not record";
    const auto repeats_at_start = tap_->count(kF8, KeyEventType::KeyDown, true);
    ASSERT_TRUE(wait_until([&] { return tap_->count(kF8, KeyEventType::KeyDown, true) >= repeats_at_start + 5; },
                           kHangBound))
        << "the keyboard did not repeat";
    EXPECT_TRUE(triggers_.is_recording()) << "a repeat ended the recording";
    x_->key(XK_F8, false);
    ASSERT_TRUE(wait_until([&] { return stops() == 1; }, kHangBound));
    settle();
    EXPECT_EQ(starts(), 1);
    EXPECT_EQ(stops(), 1);
    EXPECT_GT(tap_->count(kF8, KeyEventType::KeyDown, true), repeats_before);
    const auto keys = keys_the_editor_got();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_F8), 0) << "the held hotkey's keys reached the window";
  }
  // Every F8 key-down after the first of each press was a repeat; one release each.
  EXPECT_EQ(tap_->count(kF8, KeyEventType::KeyDown, false), 2u);
  EXPECT_EQ(tap_->count(kF8, KeyEventType::KeyUp), 2u);
}

TEST_F(X11Hotkeys, EscapeDuringHoldToTalkCancelsAndNeverReachesTheFocusedWindow) {
  ASSERT_TRUE(monitor_->start(host_, hold_to_talk(KeySpec::RControl)));
  x_->key(XK_Control_R, true);
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }, kHangBound));
  settle();
  (void)keys_the_editor_got();
  // Escape with Control held, as the held hotkey makes it.
  x_->tap(XK_Escape);
  ASSERT_TRUE(wait_until([&] { return cancels() == 1; }, kHangBound));
  x_->key(XK_Control_R, false);
  settle();
  const auto keys = keys_the_editor_got();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_Escape), 0) << "Escape reached the focused window";
  EXPECT_EQ(stops(), 0);
}

// A window manager holds Escape with some modifiers: every other state is
// the program's during each recording, not only the first, and the other
// program keeps its own.
TEST_F(X11Hotkeys, EscapeAnotherProgramHoldsWithAModifierIsTakenInTheOtherStatesRecordingAfterRecording) {
  test_support::XClient other(session_->display());
  ASSERT_TRUE(other.grab_key(XK_Escape, ShiftMask | ControlMask));
  // Escape is taken when the recording starts, or already at the press of a
  // hotkey that a long press makes record, its answer read later.
  const struct {
    const char* name;
    keyboard::HotkeySettings settings;
  } kLayouts[] = {{"two hotkeys, hold to talk", hold_to_talk(KeySpec::RControl)},
                  {"one hotkey, long press", unified_long_press(KeySpec::RControl)}};
  int round = 0;
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    monitor_->stop();
    ASSERT_TRUE(monitor_->start(host_, layout.settings));
    for (int again = 0; again < 3; ++again) {
      SCOPED_TRACE(again);
      ++round;
      x_->key(XK_Control_R, true);
      ASSERT_TRUE(wait_until([&] { return starts() == round; }, kHangBound));
      settle();
      (void)keys_the_editor_got();
      x_->tap(XK_Escape);  // with Control, as the held hotkey makes it
      ASSERT_TRUE(wait_until([&] { return cancels() == round; }, kHangBound));
      x_->key(XK_Control_R, false);
      settle();
      const auto keys = keys_the_editor_got();
      EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_Escape), 0) << "Escape reached the focused window";
    }
  }
  // Its grab stands: a third client cannot take that state.
  test_support::XClient third(session_->display());
  EXPECT_FALSE(third.grab_key(XK_Escape, ShiftMask | ControlMask));
}

TEST_F(X11Hotkeys, TheProgramsOwnTypingAndPastingNeverReachTheTap) {
  test_support::RunningTap<platform::x11::X11KeyTap, KeyEvent> running(std::make_shared<platform::x11::X11KeyTap>(own_keys_));
  ASSERT_TRUE(running.result()) << running.result().error();
  x_->key(XK_Control_R, true);
  ASSERT_TRUE(running.wait_for_count(1));
  // The paste shortcut and typed text (which lets go of the held modifier
  // so that the text comes out plain) while the user holds Right Control.
  ASSERT_TRUE(platform::input::send_key_with_flags(typing_, platform::input::kKeycodeV, flags::kCommand));
  ASSERT_TRUE(platform::input::type_text(typing_, "Ab"));
  x_->key(XK_Control_R, false);
  x_->tap(XK_F12);
  ASSERT_TRUE(running.wait_for_count(4));
  auto events = running.events();
  const std::vector<KeyEvent> expected = {
      {KeyEventType::FlagsChanged, kRightControl, flags::kControl | flags::kRightControl},
      {KeyEventType::FlagsChanged, kRightControl, 0},
      {KeyEventType::KeyDown, kF12, 0},
      {KeyEventType::KeyUp, kF12, 0},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].type, expected[i].type) << i;
    EXPECT_EQ(events[i].keycode, expected[i].keycode) << i;
    EXPECT_EQ(events[i].flags, expected[i].flags) << i;
  }
}

TEST_F(X11Hotkeys, AHoldToTalkRecordingEndsAtItsReleaseWhileTheProgramPastes) {
  ASSERT_TRUE(monitor_->start(host_, hold_to_talk(KeySpec::RControl)));
  x_->key(XK_Control_R, true);
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }, kHangBound));
  // The text of the recording before is pasted, and another typed, meanwhile.
  ASSERT_TRUE(platform::input::send_key_with_flags(typing_, platform::input::kKeycodeV, flags::kCommand));
  ASSERT_TRUE(platform::input::type_text(typing_, "long text"));
  x_->key(XK_Control_R, false);
  ASSERT_TRUE(wait_until([&] { return stops() == 1; }, kHangBound)) << "the recording outlived its hotkey";
  settle();
  EXPECT_TRUE(hook_->state().pressed_keys.empty());
}

TEST_F(X11Hotkeys, ARightHandHotkeyWorksWhenItsLeftTwinWasHeldToo) {
  ASSERT_TRUE(monitor_->start(host_, hold_to_talk(KeySpec::RControl)));
  x_->key(XK_Control_L, true);
  x_->key(XK_Control_R, true);
  settle();
  EXPECT_EQ(starts(), 0) << "both Controls are not the hotkey";
  // The left one goes: Right Control alone is held, which is the hotkey.
  x_->key(XK_Control_L, false);
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }, kHangBound));
  x_->key(XK_Control_R, false);
  ASSERT_TRUE(wait_until([&] { return stops() == 1; }, kHangBound));
  // Nothing is left behind as held.
  x_->key(XK_Control_R, true);
  ASSERT_TRUE(wait_until([&] { return starts() == 2; }, kHangBound)) << "the left key stuck";
  x_->key(XK_Control_R, false);
  ASSERT_TRUE(wait_until([&] { return stops() == 2; }, kHangBound));
}

TEST_F(X11Hotkeys, CaptureModeGetsTheKeysWhileTheHotkeysArePaused) {
  ASSERT_TRUE(monitor_->start(host_, hold_to_talk(KeySpec::RControl)));
  hook_->pause_hotkeys();
  // Paused: the hotkey does nothing and nothing is swallowed.
  x_->key(XK_Control_R, true);
  x_->key(XK_Control_R, false);
  settle();
  EXPECT_EQ(starts(), 0);
  hook_->start_hotkey_recording();
  x_->key(XK_F9, true);
  x_->key(XK_F9, false);
  auto has = [&](const std::string& event) { return triggers_.has_event(event); };
  ASSERT_TRUE(wait_until([&] { return has("hotkey-recording-complete F9"); }, kHangBound));
  hook_->stop_hotkey_recording();
  // Escape cancels the next capture, and reaches no window.
  hook_->start_hotkey_recording();
  settle();
  (void)keys_the_editor_got();
  x_->tap(XK_Escape);
  ASSERT_TRUE(wait_until([&] { return has("hotkey-recording-cancelled null"); }, kHangBound));
  EXPECT_FALSE(hook_->is_hotkey_recording_mode());
  settle();
  const auto keys = keys_the_editor_got();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), XK_Escape), 0);
  // A resume puts the hotkey back in force.
  hook_->resume_hotkeys();
  x_->key(XK_Control_R, true);
  ASSERT_TRUE(wait_until([&] { return starts() == 1; }, kHangBound));
  x_->key(XK_Control_R, false);
  ASSERT_TRUE(wait_until([&] { return stops() == 1; }, kHangBound));
}

}  // namespace
