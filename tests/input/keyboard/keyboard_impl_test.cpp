#include "input/keyboard/keyboard_impl.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/logging.hpp"
#include "keyboard_fixture.hpp"
#include "support/wait.hpp"

namespace keyboard_test {
namespace {

constexpr auto P = TapVerdict::Pass;
constexpr auto S = TapVerdict::Swallow;
using Calls = std::vector<std::string>;

struct Step {
  enum Op { Down, Up, ModDown, ModUp, Wait } op;
  K key = K::A;
  int ms = 0;
  std::optional<TapVerdict> verdict;
  Calls calls;
};
Step D(K k, TapVerdict v, Calls c = {}) { return {Step::Down, k, 0, v, std::move(c)}; }
Step U(K k, TapVerdict v, Calls c = {}) { return {Step::Up, k, 0, v, std::move(c)}; }
Step MD(K k, Calls c = {}) { return {Step::ModDown, k, 0, P, std::move(c)}; }
Step MU(K k, Calls c = {}) { return {Step::ModUp, k, 0, P, std::move(c)}; }
Step W(int ms, Calls c = {}) { return {Step::Wait, K::A, ms, std::nullopt, std::move(c)}; }

struct Scenario {
  const char* name;
  HotkeySettings settings;
  std::vector<Step> steps;
  bool accept = true;
  RecordingMode recording_by_other = RecordingMode::None;  // a recording another trigger started
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const HotkeyCombo kF5{{K::F5}, true};
const HotkeyCombo kF6{{K::F6}, true};

class Matching : public KeyboardFixture, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Matching, ProducesTheSpecifiedCallsAndVerdicts) {
  const auto& sc = GetParam();
  rec.accept = sc.accept;
  if (sc.recording_by_other != RecordingMode::None) {
    rec.recording = true;
    rec.mode = sc.recording_by_other;
  }
  start(sc.settings);
  int index = 0;
  for (const auto& step : sc.steps) {
    SCOPED_TRACE(::testing::Message() << "step " << index++);
    std::optional<TapVerdict> verdict;
    switch (step.op) {
      case Step::Down: verdict = down(step.key); break;
      case Step::Up: verdict = up(step.key); break;
      case Step::ModDown: verdict = mod(step.key, true); break;
      case Step::ModUp: verdict = mod(step.key, false); break;
      case Step::Wait: advance(std::chrono::milliseconds(step.ms)); break;
    }
    if (step.verdict) {
      EXPECT_EQ(verdict, step.verdict);
    }
    EXPECT_EQ(rec.take_calls(), step.calls);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keyboard, Matching,
    ::testing::Values(
        Scenario{"LegacyHoldSwallowsRepeatsAndRelease",
                 legacy(kF5, kF6),
                 {D(K::F5, S, {"start PressHold keyboard_presshold"}), D(K::F5, S), D(K::F5, S), W(5000),
                  U(K::F5, S, {"stop"})}},
        Scenario{"LegacyHoldWithoutBlockingPassesEverything",
                 legacy(HotkeyCombo{{K::F5}, false}, std::nullopt),
                 {D(K::F5, P, {"start PressHold keyboard_presshold"}), D(K::F5, P), U(K::F5, P, {"stop"})}},
        Scenario{"LegacyHoldWhileAnotherRecordingRunsStartsNothing",
                 legacy(kF5, kF6),
                 {D(K::F5, S), U(K::F5, S)},
                 true,
                 RecordingMode::Toggle},
        Scenario{"FreemodeShortPressTogglesAndSecondPressStops",
                 legacy(kF5, kF6),
                 {D(K::F6, S), W(299), U(K::F6, S, {"start Toggle keyboard_toggle"}), W(1000), D(K::F6, S, {"stop"}),
                  D(K::F6, S), U(K::F6, S)}},
        Scenario{"FreemodeLongPressRecordsForTheAssistantUntilRelease",
                 legacy(kF5, kF6),
                 {D(K::F6, S), W(299), W(1, {"start PressHold keyboard_freemode_presshold"}), D(K::F6, S),
                  U(K::F6, S, {"stop"})}},
        Scenario{"LongPressRefusedThenReleasedLateStartsNothing",
                 legacy(kF5, kF6),
                 {D(K::F6, S), W(300, {"start PressHold keyboard_freemode_presshold refused"}), U(K::F6, S)},
                 false},
        Scenario{"UnifiedShortPressAssistantToggleStopsOnNextKeyDown",
                 unified({{K::F7}, true}, PressAction::VoiceAssistant, PressAction::VoiceInput),
                 {D(K::F7, S), D(K::F7, S), W(120), U(K::F7, S, {"start Toggle keyboard_toggle_assistant"}),
                  D(K::F7, S, {"stop"}), U(K::F7, S)}},
        Scenario{"UnifiedLongPressVoiceInput",
                 unified({{K::F7}, true}, std::nullopt, std::nullopt, UnifiedHotkeyMode::LongPressRecord),
                 {D(K::F7, S), W(300, {"start PressHold keyboard_presshold"}), U(K::F7, S, {"stop"})}},
        Scenario{"UnifiedDefaultsForShortPressRecord",
                 unified({{K::F7}, true}, std::nullopt, std::nullopt),
                 {D(K::F7, S), U(K::F7, S, {"start Toggle keyboard_toggle"}), D(K::F7, S, {"stop"}), U(K::F7, S),
                  D(K::F7, S), W(300, {"start PressHold keyboard_presshold_assistant"}), U(K::F7, S, {"stop"})}},
        Scenario{"UnifiedShortPressActionNoneStillSwallows",
                 unified({{K::F7}, true}, PressAction::None, PressAction::VoiceInput),
                 {D(K::F7, S), U(K::F7, S)}},
        Scenario{"UnifiedWithBothActionsNoneBlocksNothing",
                 unified({{K::F7}, true}, PressAction::None, PressAction::None),
                 {D(K::F7, P), W(400), U(K::F7, P)}},
        Scenario{"UnifiedWithoutHotkeyTriggersNothing",
                 [] {
                   auto s = unified({{K::F7}, true}, std::nullopt, std::nullopt);
                   s.unified_hotkey.reset();
                   return s;
                 }(),
                 {D(K::F7, P), U(K::F7, P)}},
        Scenario{"ModifierComboReleasedByItsModifier",
                 unified({{K::LOption, K::Space}, true}, PressAction::VoiceInput, PressAction::VoiceAssistant),
                 {MD(K::LOption), D(K::Space, S), W(100), U(K::Space, S), MU(K::LOption, {"start Toggle keyboard_toggle"})}},
        Scenario{"ModifierOnlyHotkeyAlwaysPasses",
                 legacy(HotkeyCombo{{K::Fn}, true}, std::nullopt),
                 {MD(K::Fn, {"start PressHold keyboard_presshold"}), MU(K::Fn, {"stop"})}},
        Scenario{"ModifierFreemodeLongPress",
                 legacy(std::nullopt, HotkeyCombo{{K::RCmd}, true}),
                 {MD(K::RCmd), W(300, {"start PressHold keyboard_freemode_presshold"}), MU(K::RCmd, {"stop"})}},
        Scenario{"ExtraKeyBreaksTheCombination",
                 legacy(kF5, std::nullopt),
                 {MD(K::LShift), D(K::F5, P), U(K::F5, P), MU(K::LShift)}},
        Scenario{"ReleaseStopsAPressHoldRecordingOfAnotherTrigger",
                 legacy(kF5, kF6),
                 {D(K::X, P), U(K::X, P, {"stop"})},
                 true,
                 RecordingMode::PressHold},
        Scenario{"EscapeCancelsARecordingAndSwallowsBothEvents",
                 legacy(kF5, kF6),
                 {D(K::F6, S), U(K::F6, S, {"start Toggle keyboard_toggle"}), D(K::Escape, S, {"cancel"}),
                  U(K::Escape, S)}},
        Scenario{"EscapeWithNothingToCancelReachesTheApplication",
                 legacy(kF5, kF6),
                 {D(K::Escape, P, {"cancel", "agent cancel"}), U(K::Escape, P)}},
        Scenario{"EscapeTakesNoPartInMatching",
                 legacy(HotkeyCombo{{K::LShift, K::Escape}, true}, std::nullopt),
                 {MD(K::LShift), D(K::Escape, P, {"cancel", "agent cancel"}), U(K::Escape, P), MU(K::LShift),
                  D(K::Escape, P, {"cancel", "agent cancel"}), MD(K::LShift, {"start PressHold keyboard_presshold"}),
                  MU(K::LShift), U(K::Escape, P, {"stop"})}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A busy machine holds the tap's thread up after a press: a long-press timer
// that comes due meanwhile waits for the events already on their way, and the
// press lasts as long as the keyboard's own times say, not until the program
// got to its release.
struct HeldUpCase {
  const char* name;
  std::optional<int> released_after_ms;  // on the keyboard's clock; none: still held
  Calls calls;
};

void PrintTo(const HeldUpCase& c, std::ostream* os) { *os << c.name; }

class HeldUpTap : public KeyboardFixture, public ::testing::WithParamInterface<HeldUpCase> {};

TEST_P(HeldUpTap, APressIsAsLongAsTheKeyboardSays) {
  const auto& c = GetParam();
  start(unified({{K::F7}, true}, PressAction::VoiceInput, PressAction::VoiceInput));
  const auto code = *hotkey::macos_keycode(K::F7);
  platform::KeyEvent press{platform::KeyEventType::KeyDown, code, 0};
  press.time = platform::DeviceTime(1'000);
  EXPECT_EQ(tap->send(press), S);
  std::optional<std::thread::id> started_on;
  rec.during_start = [&] { started_on = std::this_thread::get_id(); };
  tap->hold_up();
  std::optional<std::future<TapVerdict>> released;
  if (c.released_after_ms) {
    platform::KeyEvent release{platform::KeyEventType::KeyUp, code, 0};
    release.time = platform::DeviceTime(1'000 + *c.released_after_ms);
    released = tap->send_later(release);
  }
  clock->advance(400ms);
  // The timer has come due and waits for the tap to catch up.
  ASSERT_TRUE(tap->wait_step_in_line(5s));
  tap->let_go();
  hook->wait_for_due_timers();
  if (released) EXPECT_EQ(released->get(), S);
  ASSERT_TRUE(tap->wait_line_empty(5s));
  EXPECT_EQ(rec.take_calls(), c.calls);
  // A long press starts its recording off the tap's thread, which stays free
  // for the keys meanwhile.
  ASSERT_TRUE(started_on);
  if (!c.released_after_ms) EXPECT_NE(*started_on, tap->thread());
}

INSTANTIATE_TEST_SUITE_P(
    Keyboard, HeldUpTap,
    ::testing::Values(HeldUpCase{"ShortPressStartsAToggleRecording", 40, {"start Toggle keyboard_toggle"}},
                      HeldUpCase{"KeyStillDownStartsAPressHoldRecording", std::nullopt,
                                 {"start PressHold keyboard_presshold"}}),
    [](const ::testing::TestParamInfo<HeldUpCase>& info) { return std::string(info.param.name); });

TEST_F(KeyboardFixture, LegacyHotkeyCapturesFocusAndTheStartCannotWaitForIt) {
  start(legacy(kF5, kF6));
  std::optional<std::optional<keyboard::FocusInfo>> seen_by_gateway;
  rec.during_start = [&] { seen_by_gateway = hook->try_get_captured_focus_info(); };
  logging::Capture capture;
  EXPECT_EQ(down(K::F5), S);
  ASSERT_TRUE(seen_by_gateway);
  EXPECT_FALSE(*seen_by_gateway);  // the tap holds the state: no wait, no snapshot
  EXPECT_TRUE(capture.contains("MONITOR_STATE busy while reading captured focus; skipping cache"));
  auto captured = hook->get_captured_focus_info();
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->app_name, "Notes");
  EXPECT_EQ(hook->try_get_captured_focus_info()->app_pid, 77u);
  EXPECT_EQ(up(K::F5), S);

  // A failed capture keeps nothing and says why.
  focus->set_error("bridge answered nothing");
  rec.during_start = nullptr;
  EXPECT_EQ(down(K::F5), S);
  EXPECT_FALSE(hook->get_captured_focus_info());
  EXPECT_TRUE(capture.contains("Failed to capture focus info: bridge answered nothing"));
}

TEST_F(KeyboardFixture, EnterNoticeAndActivity) {
  start(legacy(kF5, kF6));
  EXPECT_EQ(down(K::Enter), P);
  EXPECT_EQ(rec.take_calls(true), (Calls{"enter send", "activity 0"}));
  up(K::Enter);

  EXPECT_EQ(down(K::Enter, platform::key_flags::kShift), P);
  EXPECT_EQ(rec.take_calls(true), (Calls{"activity 0"}));
  up(K::Enter);

  rec.injecting = true;
  EXPECT_EQ(down(K::Enter), P);
  EXPECT_EQ(rec.take_calls(true), Calls{});
  up(K::Enter);
  rec.injecting = false;

  platform::WindowInfo candidates;
  candidates.owner_name = "Sogou Pinyin";
  candidates.bounds = platform::WindowBounds{0, 0, 400, 60};
  windows->set_windows(std::vector<platform::WindowInfo>{candidates});
  logging::Capture capture;
  EXPECT_EQ(down(K::Enter), P);
  EXPECT_TRUE(capture.contains("input method candidate window visible"));
  EXPECT_EQ(rec.take_calls(true), (Calls{"enter send", "activity 0"}));
}

TEST_F(KeyboardFixture, NoLogLineNamesAnOrdinaryKey) {
  start(legacy(kF5, kF6));
  logging::Capture capture(logging::Level::Trace);
  for (K key : {K::Q, K::Num7, K::Semicolon}) {
    down(key);
    up(key);
  }
  mod(K::LShift, true);
  mod(K::LShift, false);
  clock->advance(4s);
  down(K::Z);  // the sweep removes a key without naming it
  for (const auto& line : capture.messages()) {
    for (std::string_view name : {"\"Q\"", " Q", "Num7", "Semicolon", "LShift", " Z", "keycode=12"}) {
      EXPECT_EQ(line.find(name), std::string::npos) << line;
    }
  }
}

TEST_F(KeyboardFixture, HotkeyCaptureMode) {
  start(legacy(kF5, kF6));
  hook->start_hotkey_recording();
  EXPECT_TRUE(hook->is_hotkey_recording_mode());
  mod(K::LCmd, true);
  EXPECT_EQ(down(K::F5), P);  // the hotkey is recorded, not matched
  EXPECT_EQ(up(K::F5), P);
  mod(K::LCmd, false);
  EXPECT_EQ(rec.take_calls(), Calls{});
  EXPECT_EQ(rec.events, (std::vector<std::string>{"hotkey-recording-keys LCmd", "hotkey-recording-keys F5 LCmd",
                                                  "hotkey-recording-complete F5 LCmd"}));
  // Capture mode stays on until the settings page stops it.
  EXPECT_TRUE(hook->is_hotkey_recording_mode());
  rec.events.clear();

  hook->start_hotkey_recording();
  EXPECT_EQ(down(K::Escape), S);
  EXPECT_EQ(up(K::Escape), S);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"hotkey-recording-cancelled null"}));
  EXPECT_FALSE(hook->is_hotkey_recording_mode());
  EXPECT_EQ(rec.take_calls(), Calls{});

  hook->start_hotkey_recording();
  {
    logging::Capture capture;
    hook->start_hotkey_recording();
    EXPECT_TRUE(capture.contains("start_hotkey_recording called while already in recording mode"));
  }
  hook->stop_hotkey_recording();
  EXPECT_EQ(down(K::F5), S);
  EXPECT_EQ(rec.take_calls(), Calls{"start PressHold keyboard_presshold"});
}

TEST_F(KeyboardFixture, StuckKeysAreSweptAfterMoreThanThreeSeconds) {
  start(legacy(kF5, kF6));
  down(K::A);
  clock->advance(3s);
  down(K::B);
  EXPECT_TRUE(hook->state().pressed_keys.contains(K::A));
  clock->advance(1ms);
  down(K::C);
  auto state = hook->state();
  EXPECT_FALSE(state.pressed_keys.contains(K::A));
  EXPECT_FALSE(state.passed_keys.contains(K::A));
  EXPECT_TRUE(state.pressed_keys.contains(K::B));

  // A stuck key no longer spoils the hotkey.
  up(K::B);
  up(K::C);
  clock->advance(4s);
  hook->heartbeat();
  EXPECT_TRUE(hook->state().pressed_keys.empty());
  EXPECT_EQ(down(K::F5), S);
  EXPECT_EQ(rec.take_calls(), Calls{"start PressHold keyboard_presshold"});

  // A press-hold recording's held keys are not stuck, nor are keys in capture mode.
  clock->advance(10s);
  hook->heartbeat();
  EXPECT_TRUE(hook->state().pressed_keys.contains(K::F5));
}

TEST_F(KeyboardFixture, ResetOnCancelKeepsKeyUpsConsistent) {
  start(legacy(kF5, kF6));
  EXPECT_EQ(down(K::X), P);
  EXPECT_EQ(down(K::F6), P);  // X and F6 held: no match
  EXPECT_EQ(up(K::X), P);
  EXPECT_EQ(down(K::F6), S);  // now exactly F6: the freemode press begins
  hook->reset_hook_state_on_cancel();
  auto state = hook->state();
  EXPECT_TRUE(state.pressed_keys.empty());
  EXPECT_FALSE(state.press_started_at);
  // Its key-down was swallowed, so its key-up is too; nothing starts.
  EXPECT_EQ(up(K::F6), S);
  advance(300ms);
  EXPECT_EQ(rec.take_calls(), Calls{});

  EXPECT_EQ(down(K::Y), P);
  hook->reset_hook_state_on_cancel();
  EXPECT_EQ(up(K::Y), P);  // a passed key-down keeps its key-up
}

TEST_F(KeyboardFixture, MonitorLifecycle) {
  logging::Capture capture;
  start(legacy(kF5, kF6));
  EXPECT_TRUE(monitor->is_running());
  start(legacy(kF5, kF6));
  EXPECT_TRUE(capture.contains("Keyboard monitor already running"));
  EXPECT_EQ(tap->runs(), 1);

  // A restart: the old tap thread is gone before the new one starts.
  monitor->stop();
  EXPECT_FALSE(monitor->is_running());
  EXPECT_FALSE(tap->running());
  EXPECT_EQ(down(K::F5), P);  // no tap: the application sees it
  start(legacy(kF5, kF6));
  EXPECT_EQ(tap->runs(), 2);
  EXPECT_EQ(down(K::F5), S);
  EXPECT_EQ(up(K::F5), S);

  // A tap that dies is reported and can be started again.
  tap->die("tap invalidated");
  ASSERT_TRUE(tap->wait_running(false, test_support::kHangBound));
  // The monitor stops running before the tap thread reports why.
  EXPECT_TRUE(test_support::wait_until([&] { return !monitor->is_running() && !rec.reported_failures().empty(); }));
  EXPECT_FALSE(monitor->is_running());
  EXPECT_EQ(rec.reported_failures(), std::vector<std::string>{"tap invalidated"});
  start(legacy(kF5, kF6));
  EXPECT_TRUE(monitor->is_running());

  tap->send({platform::KeyEventType::TapDisabledByTimeout, 0, 0});
  EXPECT_EQ(tap->reenables(), 1);
  monitor->stop();
  // The log speaks of this desktop, not of another system's facilities.
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("macOS"), std::string::npos) << line;
    EXPECT_EQ(line.find("CGEventTap"), std::string::npos) << line;
    EXPECT_EQ(line.find("System Settings"), std::string::npos) << line;
  }
}

// The tap holds what may be swallowed now, and a change made away from its
// own events reaches it at once: no event comes and the clock never moves.
TEST_F(KeyboardFixture, EveryChangeOfWhatMayBeSwallowedReachesTheTapWithoutAnEvent) {
  const platform::KeyChord escape{*hotkey::macos_keycode(K::Escape), 0, true};
  const platform::KeyChord f5{*hotkey::macos_keycode(K::F5), 0, false};
  const platform::KeyChord f6{*hotkey::macos_keycode(K::F6), 0, false};
  const std::vector<platform::KeyChord> hotkeys{f5, f6};
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<platform::KeyChord> planned;
  };
  const auto started_at = clock->now();
  start(legacy(kF5, kF6));
  ASSERT_GE(tap->plan_reads(), 1) << "the hotkeys were not taken before the tap was ready";
  EXPECT_EQ(tap->planned(), hotkeys);
  const std::vector<Step> steps{
      {"a recording started elsewhere", [&] { set_recording(true); }, {escape, f5, f6}},
      {"the recording ended elsewhere", [&] { set_recording(false); }, hotkeys},
      {"capture mode", [&] { hook->start_hotkey_recording(); }, {escape}},
      {"capture mode ended", [&] { hook->stop_hotkey_recording(); }, hotkeys},
      {"a pause", [&] { hook->pause_hotkeys(); }, {}},
      {"the resume", [&] { hook->resume_hotkeys(); }, hotkeys},
      {"new settings", [&] { hook->configure(rec.host(), keyboard::keyboard_impl::load_hotkeys(legacy(kF6, {}))); },
       {f6}},
      {"a recording under the new host", [&] { set_recording(true); }, {escape, f6}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const int reads = tap->plan_reads();
    step.change();
    EXPECT_TRUE(tap->wait_plan(reads, test_support::kHangBound,
                               [&](const std::vector<platform::KeyChord>& planned) { return planned == step.planned; }))
        << "the tap never saw the change";
  }
  EXPECT_EQ(clock->now(), started_at) << "the clock moved";
}

// A change of the host wakes the tap only when it changes what may be
// swallowed: each wake is a wake-up of the listener's thread. The tap still
// holds what it should after every step.
TEST_F(KeyboardFixture, AHostChangeThatLeavesWhatMayBeSwallowedAloneDoesNotWakeTheTap) {
  const platform::KeyChord escape{*hotkey::macos_keycode(K::Escape), 0, true};
  const platform::KeyChord f5{*hotkey::macos_keycode(K::F5), 0, false};
  const platform::KeyChord f6{*hotkey::macos_keycode(K::F6), 0, false};
  const std::vector<platform::KeyChord> hotkeys{f5, f6}, recording{escape, f5, f6};
  auto host_sets = [&](bool RecordingHost::*field, bool on) {
    return [this, field, on] {
      {
        std::lock_guard lock(rec.mutex);
        rec.*field = on;
      }
      rec.changes.notify();
    };
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int wakes;
    std::vector<platform::KeyChord> planned;
  };
  start(legacy(kF5, kF6));
  ASSERT_EQ(tap->planned(), hotkeys);
  const std::vector<Step> steps{
      {"the program inserts text", host_sets(&RecordingHost::injecting, true), 0, hotkeys},
      {"the insertion ends", host_sets(&RecordingHost::injecting, false), 0, hotkeys},
      {"a recording starts elsewhere", host_sets(&RecordingHost::recording, true), 1, recording},
      {"the program inserts text while it records", host_sets(&RecordingHost::injecting, true), 0, recording},
      {"that insertion ends", host_sets(&RecordingHost::injecting, false), 0, recording},
      {"capture mode", [&] { hook->start_hotkey_recording(); }, 1, {escape}},
      {"the recording ends during capture", host_sets(&RecordingHost::recording, false), 0, {escape}},
      {"another starts during capture", host_sets(&RecordingHost::recording, true), 0, {escape}},
      {"capture mode ended", [&] { hook->stop_hotkey_recording(); }, 1, recording},
      {"a pause", [&] { hook->pause_hotkeys(); }, 1, {}},
      {"the recording ends while paused", host_sets(&RecordingHost::recording, false), 0, {}},
      {"the resume", [&] { hook->resume_hotkeys(); }, 1, hotkeys},
      {"a recording starts again", host_sets(&RecordingHost::recording, true), 1, recording},
      {"and ends", host_sets(&RecordingHost::recording, false), 1, hotkeys},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const int reads = tap->plan_reads(), wakes = tap->plan_wakes();
    step.change();
    EXPECT_EQ(tap->plan_wakes() - wakes, step.wakes);
    if (step.wakes > 0) {
      EXPECT_TRUE(tap->wait_plan(reads, test_support::kHangBound,
                                 [&](const std::vector<platform::KeyChord>& planned) { return planned == step.planned; }))
          << "the tap never saw the change";
    }
    EXPECT_EQ(tap->planned(), step.planned);
  }

  // A hotkey press under way has taken Escape: the recording its long press
  // starts changes nothing the tap holds.
  const int reads = tap->plan_reads();
  EXPECT_EQ(down(K::F6), TapVerdict::Swallow);
  EXPECT_TRUE(tap->wait_plan(reads, test_support::kHangBound, [&](const std::vector<platform::KeyChord>& planned) {
    return std::find(planned.begin(), planned.end(), escape) != planned.end();
  }));
  advance(keyboard::keyboard_impl::kLongPressThreshold);
  ASSERT_EQ(rec.take_calls().size(), 1u) << "the long press started no recording";
  const int wakes = tap->plan_wakes();
  host_sets(&RecordingHost::recording, true)();
  EXPECT_EQ(tap->plan_wakes(), wakes) << "a recording that changes nothing woke the tap";
  const auto planned = tap->planned();
  EXPECT_NE(std::find(planned.begin(), planned.end(), escape), planned.end());
}

// A press that a release or a long press decides takes Escape ahead, and a
// desktop may not have the answer to that take yet: a recording that starts
// from elsewhere meanwhile wakes the tap, once. After any key, or the long
// press's check, the tap has its answers, and a recording wakes nothing.
TEST_F(KeyboardFixture, ARecordingFromElsewhereWakesTheTapOnlyWhileAPressTookEscapeAhead) {
  const platform::KeyChord escape{*hotkey::macos_keycode(K::Escape), 0, true};
  auto escape_in = [&](const std::vector<platform::KeyChord>& planned) {
    auto it = std::find(planned.begin(), planned.end(), escape);
    return it == planned.end() ? std::optional<bool>() : std::optional<bool>(it->ahead);
  };
  struct Case {
    const char* name;
    std::function<void()> before;  // after the press, before the recording from elsewhere
    int wakes;
  };
  const Case cases[] = {
      {"right after the press", [] {}, 1},
      {"after another key", [&] {
         (void)down(K::F9);
         (void)up(K::F9);
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    monitor->stop();
    set_recording(false);
    start(unified({{K::F7}, true}, PressAction::VoiceInput, PressAction::VoiceInput));
    const int reads = tap->plan_reads();
    EXPECT_EQ(down(K::F7), TapVerdict::Swallow);
    ASSERT_TRUE(tap->wait_plan(reads, test_support::kHangBound, [&](const std::vector<platform::KeyChord>& planned) {
      return escape_in(planned) == std::optional<bool>(true);
    })) << "the press did not take Escape ahead";
    c.before();
    const int wakes = tap->plan_wakes();
    set_recording(true);
    EXPECT_EQ(tap->plan_wakes() - wakes, c.wakes);
    EXPECT_EQ(escape_in(tap->planned()).has_value(), true) << "Escape let go of";
    (void)up(K::F7);
  }
}

TEST_F(KeyboardFixture, StartFailures) {
  accessibility->set_trusted(false);
  auto r = monitor->start(rec.host(), legacy(kF5, kF6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Accessibility permissions required");
  EXPECT_FALSE(monitor->is_running());
  EXPECT_EQ(tap->runs(), 0);

  accessibility->set_trusted(true);
  tap->fail_install("Failed to create CGEventTap");
  r = monitor->start(rec.host(), legacy(kF5, kF6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create CGEventTap");
  EXPECT_FALSE(monitor->is_running());

  tap->fail_install(std::nullopt);
  start(legacy(kF5, kF6));
  EXPECT_TRUE(monitor->is_running());
}

TEST(LoadHotkeys, UnifiedDefaultsAndBlocking) {
  using keyboard::keyboard_impl::load_hotkeys;
  auto a = load_hotkeys(unified({{K::F7}, true}, std::nullopt, std::nullopt, UnifiedHotkeyMode::LongPressRecord));
  EXPECT_EQ(a.short_press_action, PressAction::VoiceAssistant);
  EXPECT_EQ(a.long_press_action, PressAction::VoiceInput);
  EXPECT_TRUE(a.unified_block_keys);
  auto b = load_hotkeys(unified({{K::F7}, true}, PressAction::None, PressAction::None));
  EXPECT_FALSE(b.unified_block_keys);
  auto c = load_hotkeys(legacy(std::nullopt, HotkeyCombo{{K::F6}, true}));
  EXPECT_TRUE(c.recording_keys.empty());
  EXPECT_FALSE(c.recording_block_keys);
  EXPECT_TRUE(c.unified_keys.empty());
  EXPECT_TRUE(c.freemode_block_keys);

  // A configuration still holding the old one-word keys.
  HotkeySettings old;
  old.macos_recording_key = "Option";
  old.macos_freemode_key = "Fn";
  auto d = load_hotkeys(old);
  EXPECT_EQ(d.recording_keys, std::vector<K>{K::LOption});
  EXPECT_TRUE(d.recording_block_keys);
  EXPECT_EQ(d.freemode_keys, std::vector<K>{K::Fn});
  EXPECT_FALSE(d.freemode_block_keys);
}

}  // namespace
}  // namespace keyboard_test
