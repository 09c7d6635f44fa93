#include "recording/recording_gateway.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asr/model_manager.hpp"
#include "asr/onnx_adapter.hpp"
#include "base/logging.hpp"
#include "recording/recording_flow.hpp"
#include "recording_fixture.hpp"
#include "support/asr_service_cases.hpp"
#include "support/temp_dir.hpp"

using recording::asr_service_usable;
using recording::finish_recording_command;
using recording::no_input_device_text;
using trigger_host::RecordingRequestSource;

namespace recording_test {
namespace {

using Source = RecordingRequestSource;

TEST_F(RecordingTest, PressAndReleaseHandTheSpokenSamplesToProcessing) {
  services.hold_processing = true;
  start_live(RecordingMode::PressHold);
  EXPECT_TRUE(overlay_visible());
  EXPECT_TRUE(overlay_ignores_clicks()) << "a press-hold overlay lets clicks pass";
  say(48000);
  advance(1s);
  ASSERT_TRUE(stop());
  settle();

  ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; }));
  const auto& run = services.processed[0];
  EXPECT_EQ(run.samples, speech(48000));
  EXPECT_EQ(run.trigger_source, "keyboard_presshold");
  EXPECT_EQ(run.config.asr.provider, "stepfun");
  EXPECT_EQ(session->last_samples->get(), speech(48000)) << "kept for salvage and undo";
  EXPECT_EQ(payloads(recording_events::kModeChanged), std::vector<std::string>{R"("press-hold")"});
  EXPECT_EQ(payloads(recording_events::kActiveFunctionChanged),
            std::vector<std::string>{R"({"aiEnabled":false,"function":"input"})"});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "processing", "processing"}));
  EXPECT_TRUE(session->is_processing());
  EXPECT_FALSE(session->is_recording());
  EXPECT_TRUE(session->processing_timeout_task->get().has_value());
  EXPECT_EQ(session->trigger_source->get(), "") << "an accepted stop empties the trigger source";
}

TEST_F(RecordingTest, ToggleRePressStopsTheToggleRecordingWithoutDebounce) {
  start_live(RecordingMode::Toggle, "keyboard_toggle");
  EXPECT_FALSE(overlay_ignores_clicks()) << "a toggle overlay takes clicks";
  advance(100ms);  // well inside the start debounce
  EXPECT_TRUE(start(RecordingMode::Toggle, "keyboard_toggle"));
  settle();
  EXPECT_FALSE(session->is_recording());
  // Too short to keep: the stop went through and the recording was dropped.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "processing", "idle"}));
}

TEST_F(RecordingTest, TogglePressDuringPressHoldIsRefusedAsAlreadyRecording) {
  start_live(RecordingMode::PressHold);
  advance(400ms);
  logging::Capture log;
  EXPECT_FALSE(start(RecordingMode::Toggle, "keyboard_toggle"));
  EXPECT_TRUE(log.contains("Recording start rejected - already recording (source: Hook)"));
  EXPECT_TRUE(session->is_recording());
}

TEST_F(RecordingTest, StartDebounceCountsFromTheLastAttemptThatPassed) {
  host->set_default_input(std::nullopt);  // each passing attempt ends at the device gate
  EXPECT_FALSE(start(RecordingMode::Toggle));
  advance(299ms);
  EXPECT_FALSE(start(RecordingMode::Toggle));  // debounced, slot unchanged
  advance(2ms);
  EXPECT_FALSE(start(RecordingMode::Toggle));  // 301 ms after the first: passes
  settle();
  EXPECT_EQ(payloads(recording_events::kError).size(), 2u);
}

TEST_F(RecordingTest, StartRightAfterAnAcceptedStopIsNotDebounced) {
  start_live(RecordingMode::PressHold);
  say(48000);
  advance(100ms);
  ASSERT_TRUE(stop());
  settle();  // 100 ms recording: discarded, back to idle
  EXPECT_TRUE(start(RecordingMode::PressHold));
}

TEST_F(RecordingTest, BusyRefusalOfADictationOrDuringOneShowsTheTaskCard) {
  struct Case {
    const char* processing_trigger;
    const char* requested_trigger;
    bool card;
  };
  for (Case c : {Case{"keyboard_toggle", "keyboard_toggle", true},
                 // A dictation refused while the assistant works says so too.
                 Case{"keyboard_toggle_assistant", "keyboard_toggle", true},
                 Case{"keyboard_toggle", "keyboard_toggle_assistant", true},
                 Case{"keyboard_toggle_assistant", "keyboard_toggle_assistant", false}}) {
    SCOPED_TRACE(std::string(c.processing_trigger) + " then " + c.requested_trigger);
    fresh();
    put_in_processing();
    session->processing_trigger_source->set(c.processing_trigger);
    EXPECT_FALSE(start(RecordingMode::Toggle, c.requested_trigger));
    settle();
    EXPECT_EQ(statuses(), std::vector<std::string>{"processing"});
    EXPECT_EQ(card_shown("task-busy"), c.card);
    EXPECT_TRUE(overlay_visible() == false);
    ASSERT_EQ(session->claim_cancel(), recording::Phase::Processing);
  }
}

// Each refusal in gate order, with what it shows and what it gives back.
TEST_F(RecordingTest, EachGateRefusesInItsOrderAndReturnsToIdle) {
  struct Case {
    const char* name;
    std::function<void(RecordingTest&)> arrange;
    const char* trigger;
    const char* card;
    // The text of "recording-error", when the refusal sends one.
    std::optional<std::string_view> error_text;
  };
  std::vector<Case> cases = {
      {"no input device before missing credentials",
       [](RecordingTest& t) {
         t.host->set_default_input(std::nullopt);
         t.state.config->with([](config::AppConfig& c) { c.asr.stepfun.api_key.reset(); });
       },
       "keyboard_presshold", "device-error", no_input_device_text()},
      {"no sound server, which is not a missing microphone",
       [](RecordingTest& t) { t.host->set_server_reachable(false); }, "keyboard_presshold", "sound-server-error",
       recording::sound_server_unreachable_text()},
      {"missing key", [](RecordingTest& t) { t.state.config->with([](config::AppConfig& c) { c.asr.stepfun.api_key = "  "; }); },
       "keyboard_presshold", "asr-not-configured", std::nullopt},
      {"custom service without a model name",
       [](RecordingTest& t) {
         t.state.config->with([](config::AppConfig& c) {
           const auto own = test_support::custom_asr_without_model();
           c.asr.custom_providers = {own};
           c.asr.provider = own.id;
         });
       },
       "keyboard_presshold", "asr-model-missing", std::nullopt},
      {"local model not installed",
       [](RecordingTest& t) { t.state.config->with([](config::AppConfig& c) { c.asr.provider = "local"; }); },
       "keyboard_presshold", "asr-not-configured", std::nullopt},
      {"member service without sign-in",
       [](RecordingTest& t) { t.state.config->with([](config::AppConfig& c) { c.asr.provider = "plinva_member"; }); },
       "keyboard_presshold", "member-login-required", std::nullopt},
      {"member requirement for corrected voice input",
       [](RecordingTest& t) {
         t.state.config->with([](config::AppConfig& c) {
           c.ai->correction->enabled = true;
           c.ai->correction->provider = "plinva_member";
         });
         t.services.member_block = "member-expired";
       },
       "keyboard_presshold", "member-expired", std::nullopt},
      {"assistant without a language model",
       [](RecordingTest& t) {
         t.state.config->with([](config::AppConfig& c) { c.ai->input_assistant->provider = "none"; });
       },
       "keyboard_presshold_assistant", "llm-not-configured", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.arrange(*this);
    EXPECT_FALSE(start(RecordingMode::PressHold, c.trigger));
    settle();
    EXPECT_TRUE(card_shown(c.card));
    EXPECT_EQ(statuses(), std::vector<std::string>{"idle"});
    EXPECT_EQ(payloads(recording_events::kError).size(), c.error_text ? 1u : 0u);
    if (c.error_text && !payloads(recording_events::kError).empty()) {
      EXPECT_EQ(payloads(recording_events::kError)[0], nlohmann::json(*c.error_text).dump());
    }
    expect_idle();
    EXPECT_FALSE(overlay_visible());
    EXPECT_FALSE(session->current_session->get());
    EXPECT_EQ(host->builds(), 0) << "a refused start never touches the microphone";
  }
}

TEST_F(RecordingTest, MemberCheckUsesTheDefaultMemberModelsPerFunction) {
  state.config->with([](config::AppConfig& c) {
    c.ai->correction->enabled = true;
    c.ai->correction->provider = "plinva_member";
    c.ai->providers->plinva_member.reset();
    c.ai->input_assistant->provider = "plinva_member";
    c.ai->input_assistant->model.reset();
  });
  services.member_block = "member-required";
  EXPECT_FALSE(start(RecordingMode::Toggle, "keyboard_toggle"));
  advance(1s);
  EXPECT_FALSE(start(RecordingMode::PressHold, "keyboard_presshold_assistant"));
  settle();
  EXPECT_TRUE(services.called("member check plinva_member plinva-fast"));
  EXPECT_TRUE(services.called("member check plinva_member plinva-advanced"));
}

TEST_F(RecordingTest, ActiveFunctionFollowsTheTriggerNotTheHotkeySettings) {
  state.config->with([](config::AppConfig& c) {
    c.hotkeys.short_press_action = keyboard::PressAction::VoiceAssistant;
    c.ai->input_assistant->provider = "openai";
    c.ai->providers->openai->enabled = true;
    c.ai->providers->openai->api_key = "sk-openai";
  });
  start_live(RecordingMode::Toggle, "mouse_toggle");
  ASSERT_TRUE(start(RecordingMode::Toggle, "mouse_toggle"));  // stop
  settle();
  advance(1s);
  start_live(RecordingMode::Toggle, "mouse_toggle_assistant");
  EXPECT_TRUE(session->assistant.voice_assistant_screenshot_prefetch->with(
      [](const std::optional<recording::ScreenshotPrefetch>& prefetch) { return prefetch.has_value(); }))
      << "the assistant's screenshot begins with its recording";
  auto functions = payloads(recording_events::kActiveFunctionChanged);
  ASSERT_EQ(functions.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(functions[0])["function"], "input");
  EXPECT_EQ(nlohmann::json::parse(functions[1])["function"], "assistant");
}

TEST_F(RecordingTest, StopDebounceIsPerSessionSoAReleaseIsNeverLost) {
  // A stray stop attempt while idle moves the stop slot...
  EXPECT_FALSE(stop());
  advance(100ms);
  EXPECT_FALSE(stop()) << "the same idle stretch is still debounced";
  advance(50ms);
  // ...but a recording begun after it still stops inside that window.
  start_live(RecordingMode::PressHold);
  say(48000);
  advance(100ms);
  EXPECT_TRUE(stop());
  settle();
  EXPECT_FALSE(session->is_recording());

  // Within one session a second stop 299 ms after the first is debounced, 300 ms is not.
  advance(1s);
  start_live(RecordingMode::PressHold);
  advance(1s);
  logging::Capture log;
  ASSERT_TRUE(stop(Source::UI));
  advance(299ms);
  EXPECT_FALSE(stop());
  EXPECT_TRUE(log.contains("Stop request debounced - only 299ms since last attempt (source: Hook)"));
}

TEST_F(RecordingTest, StopLogsASourceMismatchAndResetsMonitorsOnlyFromOutside) {
  start_live(RecordingMode::PressHold);
  advance(1s);
  logging::Capture log;
  ASSERT_TRUE(finish_recording_command(app));
  EXPECT_TRUE(log.contains("Stop source (UI) differs from start source (Hook)"));
  EXPECT_TRUE(log.contains("MONITOR_STATE reset after stop (source: UI)"));
  EXPECT_TRUE(log.contains("duration: 1000ms, started_by: Hook"));
  settle();
}

TEST_F(RecordingTest, StopWithoutSessionOrAudioThreadEndsIdle) {
  ASSERT_TRUE(session->begin_recording());
  logging::Capture log;
  ASSERT_TRUE(stop(Source::UI));
  settle();
  EXPECT_TRUE(log.contains("[Recording] Discarding short recording: session=N/Ams, samples=0ms"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"processing", "idle"}));
  expect_idle();
}

// Held for a second, the capture holding a twentieth of it: short is what the
// user held short, so this one is not dropped in silence but kept with what
// was captured, and the user is told on a card; nothing is recognised.
TEST_F(RecordingTest, AHeldRecordingWhoseCaptureCameBackShortIsKeptAndShownOnACard) {
  start_live(RecordingMode::PressHold);
  say(2400);
  advance(1s);
  logging::Capture log;
  ASSERT_TRUE(stop());
  settle();
  EXPECT_FALSE(log.contains("Discarding short recording"));
  EXPECT_TRUE(services.called("error record: " + recording::incomplete_capture_text(50, 1000)));
  EXPECT_TRUE(card_shown("capture-incomplete"));
  EXPECT_EQ(services.processed_count(), 0u);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "processing", "idle"}));
  expect_idle();
}

TEST_F(RecordingTest, ConcurrentStopsLetExactlyOneThrough) {
  start_live(RecordingMode::PressHold);
  say(48000);
  advance(1s);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { accepted += stop(i % 2 ? Source::Hook : Source::System) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  settle();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(services.processed_count(), 1u);
}

// The gateway's credentials gate is the catalogue's one check for every
// cloud and member service (blank keys and sessions refused alike).
TEST_F(RecordingTest, TheCredentialsGateAsksTheCatalogueForEveryService) {
  for (const auto& c : test_support::asr_service_cases()) {
    SCOPED_TRACE(c.name);
    state.session_token->set(c.session_token);
    EXPECT_EQ(asr_service_usable(*app, c.config()), !c.problem);
  }
}

TEST_F(RecordingTest, InstalledLocalModelPassesTheCredentialsGate) {
  test_support::TempDir models;  // its own, so that a repeated run starts without the files
  asr::onnx_adapter::ModelManagerOptions options;
  options.models_root = models.path();
  auto adapter = std::make_shared<asr::onnx_adapter::OnnxAsrAdapter>(
      std::make_shared<asr::onnx_adapter::DownloadStateCell>(), options);
  mutable_app().onnx_adapter = adapter;
  state.config->with([](config::AppConfig& c) { c.asr.provider = "local"; });
  EXPECT_FALSE(asr_service_usable(*app, state.config_snapshot()));
  auto id = asr::onnx_adapter::resolve_local_onnx_model_dir({"local", std::nullopt});
  auto dir = adapter->model_manager().model_dir(id);
  std::filesystem::create_directories(dir);
  for (const auto& file : asr::onnx_adapter::required_files_for_model(id)) {
    std::ofstream(dir / file) << "x";
  }
  EXPECT_TRUE(asr_service_usable(*app, state.config_snapshot()));
}

}  // namespace
}  // namespace recording_test
