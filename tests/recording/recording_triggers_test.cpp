// The monitors' side: a real keyboard hook driving the gateways through the
// trigger host, the cards of refused starts, the output mute and the choice of
// input device.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "config/hotkey.hpp"
#include "input/keyboard/keyboard_impl.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_taps.hpp"
#include "recording_fixture.hpp"

using recording::GateCard;

namespace recording_test {
namespace {

using K = hotkey::KeySpec;

class TriggerTest : public RecordingTest {
 public:
  void SetUp() override {
    RecordingTest::SetUp();
    config::FocusInfo f;
    f.app_name = "Notes";
    f.app_pid = 77;
    focus->set_focus(f);
    hook = std::make_shared<keyboard::keyboard_impl::KeyboardHook>(
        keyboard::keyboard_impl::HookDeps{clock, focus, std::make_shared<platform::fake::FakeWindowList>()});
    mutable_app().keyboard = hook;
    keyboard::HotkeySettings settings;
    settings.recording_hotkey = hotkey::HotkeyCombo{{K::F5}, true};
    hook->configure(std::make_shared<recording::RecordingTriggers>(app), keyboard::keyboard_impl::load_hotkeys(settings));
  }
  void TearDown() override {
    mutable_app().keyboard.reset();
    RecordingTest::TearDown();
  }
  platform::TapVerdict key(K k, bool down) {
    return hook->handle_event(
        {down ? platform::KeyEventType::KeyDown : platform::KeyEventType::KeyUp, *hotkey::macos_keycode(k), 0},
        nullptr);
  }

  std::shared_ptr<platform::fake::FakeFocus> focus = std::make_shared<platform::fake::FakeFocus>();
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> hook;
};

TEST_F(TriggerTest, HeldHotkeyRecordsAndItsReleaseHandsTheAudioOn) {
  services.hold_processing = true;
  key(K::F5, true);
  ASSERT_TRUE(session->is_recording());
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  ASSERT_TRUE(wait_until([&] { return host->is_playing("Mic"); }));
  say(48000);
  clock->advance(1s);
  key(K::F5, false);
  settle();
  ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; }));
  EXPECT_EQ(services.processed[0].samples, speech(48000));
  EXPECT_EQ(services.processed[0].trigger_source, "keyboard_presshold");
  auto focus_at_start = session->session_focus_info();
  ASSERT_TRUE(focus_at_start);
  EXPECT_EQ(focus_at_start->app_name, "Notes");
}

TEST_F(TriggerTest, EscapeDuringARecordingCancelsIt) {
  key(K::F5, true);
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  ASSERT_TRUE(wait_until([&] { return host->is_playing("Mic"); }));
  say(48000);
  EXPECT_EQ(key(K::Escape, true), platform::TapVerdict::Swallow);
  settle();
  expect_idle();
  EXPECT_EQ(statuses().back(), "cancelled");  // the undo offer: F5 starts voice input
}

TEST_F(TriggerTest, EscapeDuringAnAssistantRunCancelsItOnceAndNeverWhileTextIsInserted) {
  auto& assistant = session->assistant;
  auto cancels = [&] { return shell->events_named("agent-cancel-requested").size(); };

  std::stop_source run = assistant.run->take_for_new_run();
  EXPECT_EQ(key(K::Escape, true), platform::TapVerdict::Pass);  // no run going: nothing to cancel
  key(K::Escape, false);
  EXPECT_FALSE(run.stop_requested());

  // Escape is taken whatever modifiers are held.
  auto escape = platform::KeyChord{*hotkey::macos_keycode(K::Escape), 0, true};
  auto grabbed = [&] {
    auto keys = hook->swallowable_keys();
    return std::find(keys.begin(), keys.end(), escape) != keys.end();
  };
  EXPECT_FALSE(grabbed());

  assistant.run->set_active(run.get_token(), true);
  app->state.is_injecting->store(true);
  EXPECT_FALSE(grabbed());
  EXPECT_EQ(key(K::Escape, true), platform::TapVerdict::Pass);  // part of the inserted text
  key(K::Escape, false);
  EXPECT_FALSE(run.stop_requested());

  app->state.is_injecting->store(false);
  EXPECT_TRUE(grabbed());
  EXPECT_EQ(key(K::Escape, true), platform::TapVerdict::Swallow);
  key(K::Escape, false);
  EXPECT_EQ(key(K::Escape, true), platform::TapVerdict::Swallow);  // the cancel is under way; still the run's key
  key(K::Escape, false);
  EXPECT_TRUE(run.stop_requested());
  EXPECT_EQ(cancels(), 1u);
  EXPECT_EQ(shell->events_named("agent-cancel-requested")[0].payload_json, "null");
}

// The key tap learns at once, from the owners themselves, that Escape has
// become (or stopped being) the program's: the recording's phase, the
// assistant's run and the program's own insertion.
TEST_F(TriggerTest, TheKeyTapTakesEscapeTheMomentTheRecordingOrTheAssistantNeedsIt) {
  auto tap = std::make_shared<platform::fake::FakeKeyTap>();
  keyboard::keyboard_impl::KeyboardMonitor monitor(hook, tap, std::make_shared<platform::fake::FakeAccessibility>(),
                                                   clock);
  keyboard::HotkeySettings settings;
  settings.recording_hotkey = hotkey::HotkeyCombo{{K::F5}, true};
  ASSERT_TRUE(monitor.start(std::make_shared<recording::RecordingTriggers>(app), settings));
  auto& assistant = session->assistant;
  auto& state = mutable_app().state;
  auto set = [](const config::Flag& flag, const std::shared_ptr<rt::ChangeSignal>& changed, bool on) {
    flag->store(on);
    changed->notify();
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool escape;
  };
  const std::vector<Step> steps{
      {"a recording starts", [&] { ASSERT_TRUE(session->begin_recording()); }, true},
      {"it is cancelled", [&] { ASSERT_TRUE(session->claim_cancel()); }, false},
      // Escape cancels the processing of a stopped recording too.
      {"another is stopped and processed", [&] {
         ASSERT_TRUE(session->begin_recording());
         ASSERT_TRUE(session->claim_stop());
       }, true},
      {"its processing is cancelled", [&] { ASSERT_TRUE(session->claim_cancel()); }, false},
      {"an assistant run starts", [&] { set(assistant.agent_running, assistant.agent_running_changed, true); }, true},
      {"the program inserts text", [&] { set(state.is_injecting, state.injecting_changed, true); }, false},
      {"the insertion ends", [&] { set(state.is_injecting, state.injecting_changed, false); }, true},
      {"the run ends", [&] { set(assistant.agent_running, assistant.agent_running_changed, false); }, false},
  };
  const auto escape = platform::KeyChord{*hotkey::macos_keycode(K::Escape), 0, true};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const int reads = tap->plan_reads();
    step.change();
    EXPECT_TRUE(tap->wait_plan(reads, kHangBound, [&](const std::vector<platform::KeyChord>& planned) {
      return (std::find(planned.begin(), planned.end(), escape) != planned.end()) == step.escape;
    }));
  }
  monitor.stop();
}

// A short press starts its toggle recording at its release: Escape is the
// program's from the press on, so that a desktop which takes keys ahead of
// time has taken it by the time the recording is announced.
TEST_F(TriggerTest, AHotkeyPressTakesEscapeBeforeItsReleaseStartsTheRecording) {
  keyboard::HotkeySettings settings;
  settings.unified_hotkey_mode = keyboard::UnifiedHotkeyMode::ShortPressRecord;
  settings.unified_hotkey = hotkey::HotkeyCombo{{K::F5}, true};
  settings.short_press_action = keyboard::PressAction::VoiceInput;
  hook->configure(std::make_shared<recording::RecordingTriggers>(app), keyboard::keyboard_impl::load_hotkeys(settings));
  const auto escape = platform::KeyChord{*hotkey::macos_keycode(K::Escape), 0, true};
  auto taken = [&] {
    auto keys = hook->swallowable_keys();
    return std::find(keys.begin(), keys.end(), escape) != keys.end();
  };
  EXPECT_FALSE(taken());
  key(K::F5, true);
  EXPECT_FALSE(session->is_recording());
  EXPECT_TRUE(taken()) << "taken while the press that will record is held";
  key(K::F5, false);
  ASSERT_TRUE(session->is_recording());
  EXPECT_TRUE(taken());
  EXPECT_EQ(key(K::Escape, true), platform::TapVerdict::Swallow);
  key(K::Escape, false);
  settle();
  expect_idle();
  EXPECT_FALSE(taken());
}

// The application holds its keyboard hook, and the hook holds the host the
// application's triggers are: that host holds the application only weakly, so
// the application goes once its owner lets it go, and a host left behind then
// starts nothing.
TEST(RecordingTriggersOwnership, TheApplicationsOwnHookDoesNotKeepTheApplication) {
  auto made = std::make_shared<RecordingApp>();
  made->state = config::AppState::create();
  auto hook = std::make_shared<keyboard::keyboard_impl::KeyboardHook>(keyboard::keyboard_impl::HookDeps{
      std::make_shared<rt::ManualClock>(), std::make_shared<platform::fake::FakeFocus>(),
      std::make_shared<platform::fake::FakeWindowList>()});
  made->keyboard = hook;
  auto triggers = std::make_shared<recording::RecordingTriggers>(made);
  hook->configure(triggers, keyboard::keyboard_impl::load_hotkeys({}));
  std::weak_ptr<const RecordingApp> app = made;
  made.reset();
  hook.reset();
  EXPECT_TRUE(app.expired());
  EXPECT_FALSE(triggers->request_start_recording(config::RecordingMode::PressHold));
  EXPECT_FALSE(triggers->request_stop_recording());
  EXPECT_EQ(triggers->runtime(), nullptr);
  EXPECT_FALSE(triggers->is_recording());
}

// After a refused start a card task hides the overlay, unless a recording
// began meanwhile; the busy card never touches it.
TEST_F(RecordingTest, CardsReleaseTheOverlayOnlyWhenNothingRecords) {
  struct Case {
    GateCard card;
    const char* type;
    bool recording;
    bool overlay_after;
  };
  for (Case c : {Case{GateCard::LlmNotConfigured, "llm-not-configured", false, false},
                 Case{GateCard::LlmNotConfigured, "llm-not-configured", true, true},
                 Case{GateCard::Member, "member-required", false, false},
                 Case{GateCard::AsrError, "asr-not-configured", false, false},
                 Case{GateCard::DeviceError, "device-error", false, false},
                 Case{GateCard::TaskBusy, "task-busy", false, true},
                 Case{GateCard::StartFailed, "device-error", false, true}}) {
    SCOPED_TRACE(std::string(c.type) + (c.recording ? " while recording" : ""));
    ASSERT_TRUE(shell->get_window("overlay")->show());
    if (c.recording) ASSERT_TRUE(session->begin_recording());
    spawn_gate_card(app, c.card, c.type);
    ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
    EXPECT_TRUE(card_shown(c.type));
    EXPECT_EQ(overlay_visible(), c.overlay_after);
    (void)session->claim_cancel();
  }
}

TEST_F(RecordingTest, OutputIsMutedOnlyWhileRecording) {
  state.config->with([](config::AppConfig& c) { c.mute_while_recording = true; });
  start_live(RecordingMode::PressHold);
  EXPECT_TRUE(output->muted("Speakers"));
  say(48000);
  advance(1s);
  ASSERT_TRUE(stop());
  settle();
  EXPECT_FALSE(output->muted("Speakers"));
}

TEST_F(RecordingTest, AnotherConfiguredDeviceSwitchesTheLiveAudioThread) {
  host->add_device(platform::fake::make_device("USB Mic", platform::InterfaceKind::Usb,
                                               InputConfig{1, 48000, SampleFormat::I16}));
  state.config->with([](config::AppConfig& c) { c.audio_device = "Mic"; });
  start_live(RecordingMode::PressHold);
  advance(1s);
  ASSERT_TRUE(stop());
  settle();
  auto first = app->audio_thread->get();
  ASSERT_TRUE(first);
  state.config->with([](config::AppConfig& c) { c.audio_device = "USB Mic"; });
  advance(1s);
  ASSERT_TRUE(start(RecordingMode::PressHold));
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  ASSERT_TRUE(wait_until([&] { return host->is_playing("USB Mic"); }));
  EXPECT_EQ(app->audio_thread->get(), first) << "the thread is kept and told to switch";
  EXPECT_EQ(first->shared()->device(), "USB Mic");
}

TEST_F(RecordingTest, CorrectionSuccessIsReportedWithModelAndLatency) {
  std::vector<std::string> sent;
  services.analytics = [&](std::string_view event, std::string properties) {
    sent.push_back(std::string(event) + " " + properties);
  };
  spawn_correction_success_report(app, "gpt-5.4-mini", 840);
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  EXPECT_EQ(sent, std::vector<std::string>{R"(ai_correction_success {"latency_ms":840,"model":"gpt-5.4-mini"})"});
}

TEST_F(RecordingTest, AssistantScreenshotForwardsFocusAndDirectoryAndHandsBackTheOutcome) {
  std::optional<config::FocusInfo> seen;
  services.capture =
      [&](std::optional<config::FocusInfo> focus, const std::filesystem::path& dir) -> Result<std::filesystem::path> {
    seen = focus;
    return dir / "screenshots" / "shot.jpg";
  };
  config::FocusInfo focus;
  focus.app_name = "Mail";
  auto outcome = spawn_assistant_screenshot(app, focus, "/base");
  ASSERT_TRUE(outcome.get());
  EXPECT_EQ(*outcome.get(), std::filesystem::path("/base/screenshots/shot.jpg"));
  EXPECT_EQ(seen, focus);

  services.capture = nullptr;
  EXPECT_FALSE(spawn_assistant_screenshot(app, std::nullopt, "/base").get());
}

// The prefetch at recording start: only an assistant recording with
// screenshots on starts one; every start forgets the previous one; the run
// takes it out once.
TEST_F(RecordingTest, AnAssistantRecordingStartsItsScreenshotAndTheRunTakesItOnce) {
  // Shared: a forgotten prefetch may still be capturing after the test.
  auto count = std::make_shared<std::atomic<int>>(0);
  auto& captures = *count;
  services.capture =
      [count](std::optional<config::FocusInfo> focus, const std::filesystem::path& dir) -> Result<std::filesystem::path> {
    ++*count;
    return dir / (focus ? focus->app_name : std::string("screen"));
  };
  config::FocusInfo focus;
  focus.app_name = "Mail";
  struct Case {
    const char* trigger;
    bool use_screenshot;
    bool started;
  };
  const Case cases[] = {
      {"keyboard_presshold_assistant", true, true},
      {"mouse_toggle_assistant", true, true},
      {"keyboard_presshold_assistant", false, false},
      {"keyboard_presshold", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + (c.use_screenshot ? " on" : " off"));
    // A prefetch left from an earlier recording is forgotten in every case.
    start_voice_assistant_screenshot_prefetch(app, "keyboard_presshold_assistant", true, std::nullopt);
    const int before = captures.load();
    start_voice_assistant_screenshot_prefetch(app, c.trigger, c.use_screenshot, focus);
    auto taken = take_voice_assistant_screenshot_prefetch(*session);
    ASSERT_EQ(taken.has_value(), c.started);
    if (taken) {
      ASSERT_TRUE(taken->get());
      EXPECT_EQ(taken->get()->filename(), "Mail");
      EXPECT_GE(captures.load(), before + 1);
    }
    EXPECT_FALSE(take_voice_assistant_screenshot_prefetch(*session));
  }
  start_voice_assistant_screenshot_prefetch(app, "keyboard_presshold_assistant", true, focus);
  clear_voice_assistant_screenshot_prefetch(*session);
  EXPECT_FALSE(take_voice_assistant_screenshot_prefetch(*session));
}

}  // namespace
}  // namespace recording_test
