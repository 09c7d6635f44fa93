#include "recording/recording_flow.hpp"

#include <gtest/gtest.h>

#include "base/edition.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/logging.hpp"
#include "recording_fixture.hpp"
#include "support/asr_service_cases.hpp"

using recording::VoiceInputUndoSnapshot;
using recording::assistant_cancelled_text;
using recording::assistant_interrupted_text;
using recording::assistant_timeout_text;
using recording::cancel_recording_command;
using recording::cancel_recording_internal;
using recording::cleanup_streaming_resources;
using recording::is_streaming_provider;
using recording::kUndoExpired;
using recording::processing_timeout_secs;
using recording::request_cancel_recording_from_esc;
using recording::set_idle_unless_new_recording;
using recording::start_recording_internal;
using recording::streaming_audio_secs;
using recording::undo_cancel_task;
using recording::voice_input_timeout_text;
using trigger_host::RecordingRequestSource;

namespace recording_test {
namespace {

using Source = RecordingRequestSource;

TEST(ProcessingTimeout, SecondsFollowTheLengthOfTheAudio) {
  struct Case {
    std::uint64_t audio_secs;
    std::uint64_t timeout;
  };
  for (Case c : {Case{0, 60}, Case{10, 60}, Case{15, 60}, Case{16, 62}, Case{20, 70}, Case{300, 630}}) {
    EXPECT_EQ(processing_timeout_secs(c.audio_secs), c.timeout) << c.audio_secs;
  }
  EXPECT_EQ(processing_timeout_secs(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ProcessingTimeout, StreamingCountsTheSessionRoundedUp) {
  struct Case {
    std::size_t samples;
    std::optional<std::uint64_t> session_ms;
    std::uint64_t timeout;
  };
  for (Case c : {Case{0, 15000, 60}, Case{0, 15001, 62}, Case{16 * 48000, 1000, 62}, Case{767999, std::nullopt, 60}}) {
    EXPECT_EQ(processing_timeout_secs(streaming_audio_secs(c.samples, c.session_ms)), c.timeout)
        << c.samples << " samples, session " << c.session_ms.value_or(0);
  }
}

TEST(StreamingChoice, OnlyUsableRealtimeServicesStream) {
  struct Case {
    const char* name;
    std::function<void(config::AppConfig&)> arrange;
    std::optional<std::string> token;
    bool streams;
  };
  std::vector<Case> cases = {
      {"soniox with key", [](auto& c) { c.asr.provider = "soniox"; c.asr.soniox.api_key = "k"; }, {}, true},
      {"soniox blank key", [](auto& c) { c.asr.provider = "soniox"; c.asr.soniox.api_key = " "; }, {}, false},
      {"aliyun flash model",
       [](auto& c) {
         c.asr.provider = "aliyun_qwen";
         c.asr.aliyun.api_key = "k";
         c.asr.aliyun.model = "fun-asr-flash-2026-06-15";
       },
       {}, false},
      {"elevenlabs custom model",
       [](auto& c) {
         c.asr.provider = "elevenlabs";
         c.asr.elevenlabs.api_key = "k";
         c.asr.elevenlabs.model = "scribe_v1";
       },
       {}, false},
      {"elevenlabs realtime model",
       [](auto& c) {
         c.asr.provider = "elevenlabs";
         c.asr.elevenlabs.api_key = "k";
         c.asr.elevenlabs.model = " scribe_v2_realtime ";
       },
       {}, true},
      {"member with token", [](auto& c) { c.asr.provider = "plinva_member"; }, "token", true},
      {"member signed out", [](auto& c) { c.asr.provider = "plinva_member"; }, "", false},
      {"stepfun", [](auto& c) { c.asr.provider = "stepfun"; c.asr.stepfun.api_key = "k"; }, {}, false},
      {"local", [](auto& c) { c.asr.provider = "local"; }, {}, false},
  };
  for (const auto& c : cases) {
    auto config = config::AppConfig::defaults();
    c.arrange(config);
    EXPECT_EQ(is_streaming_provider(config, c.token), c.streams) << c.name;
  }
  // A service the gateway would refuse never streams: a blank Aliyun key or
  // member session included.
  for (const auto& c : test_support::asr_service_cases()) {
    if (!c.problem) continue;
    EXPECT_FALSE(is_streaming_provider(c.config(), c.session_token)) << c.name;
  }
}

TEST_F(RecordingTest, ShortBatchRecordingsAreDiscardedByTheSmallerLength) {
  struct Case {
    std::size_t samples;
    rt::Duration held;
    bool processed;
  };
  for (Case c : {Case{23999, 1s, false}, Case{24000, 1s, true}, Case{33600, 450ms, false}}) {
    SCOPED_TRACE(c.samples);
    fresh();
    start_live(RecordingMode::PressHold);
    say(c.samples);
    advance(c.held);
    ASSERT_TRUE(stop());
    settle();
    EXPECT_EQ(services.processed_count(), c.processed ? 1u : 0u);
    EXPECT_EQ(statuses().back(), c.processed ? "processing" : "idle");
    if (!c.processed) {
      expect_idle();
      EXPECT_FALSE(overlay_visible());
    }
  }
}

TEST_F(RecordingTest, OnlyVoiceInputOfFiveSecondsGetsAProtectedRecord) {
  struct Case {
    std::size_t samples;
    const char* trigger;
    bool record;
  };
  state.config->with([](config::AppConfig& c) {
    c.ai->input_assistant->provider = "openai";
    c.ai->providers->openai->enabled = true;
  });
  for (Case c : {Case{239999, "keyboard_presshold", false}, Case{240000, "keyboard_presshold", true},
                 Case{240000, "keyboard_presshold_assistant", false}}) {
    SCOPED_TRACE(std::to_string(c.samples) + " " + c.trigger);
    fresh();
    state.config->with([](config::AppConfig& c) {
      c.ai->input_assistant->provider = "openai";
      c.ai->providers->openai->enabled = true;
    });
    services.hold_processing = true;
    start_live(RecordingMode::PressHold, c.trigger);
    say(c.samples);
    advance(10s);
    ASSERT_TRUE(stop());
    settle();
    ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; }));
    EXPECT_EQ(services.protected_wavs.size(), c.record ? 1u : 0u);
    if (c.record) {
      EXPECT_EQ(session->current_voice_input_record_id->get(), "protected-1");
      auto decoded = audio_utils::wav_to_pcm16(services.protected_wavs[0]);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->samples, speech(c.samples));
      EXPECT_EQ(decoded->sample_rate, 48000u);
      EXPECT_EQ(payloads(recording_events::kTranscriptionAdded).size(), 1u);
    }
    bool assistant = std::string_view(c.trigger).ends_with("_assistant");
    EXPECT_EQ(session->last_samples->get().empty(), assistant) << "assistant audio is not kept for undo";
    services.hold_processing = false;
    ASSERT_TRUE(session->processing_task->get()->wait_for(kHangBound));
    EXPECT_TRUE(session->last_samples->get().empty()) << "forgotten when processing ends";
  }
}

TEST_F(RecordingTest, FailedProcessingReturnsToIdleUnlessAnUndoIsOnScreen) {
  for (bool undo_pending : {false, true}) {
    SCOPED_TRACE(undo_pending);
    fresh();
    services.process_result = fail("network down");
    ASSERT_NO_FATAL_FAILURE(stop_into_held_processing());
    ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; }));
    if (undo_pending) {
      session->pending_undo_snapshot->set(std::make_shared<VoiceInputUndoSnapshot>());
    }
    services.hold_processing = false;
    ASSERT_TRUE(session->processing_task->get()->wait_for(kHangBound));
    EXPECT_TRUE(services.called("input empty"));
    EXPECT_EQ(session->is_processing(), undo_pending);
    EXPECT_EQ(statuses().back(), undo_pending ? "processing" : "idle");
    EXPECT_EQ(session->processing_timeout_task->get().has_value(), undo_pending);
    session->pending_undo_snapshot->set(nullptr);
  }
}

TEST_F(RecordingTest, ProcessingTimeoutSavesTheAudioAndForcesIdle) {
  services.hold_processing = true;
  start_live(RecordingMode::PressHold);
  say(3 * 48000);
  advance(3s);
  ASSERT_TRUE(stop());
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  ASSERT_NO_FATAL_FAILURE(wait_processing_began());
  advance(59s, 1);
  EXPECT_TRUE(session->is_processing()) << "not before 60 s";
  advance(1s);
  ASSERT_TRUE(wait_until([&] { return !session->is_processing(); }));
  ASSERT_TRUE(wait_until([&] { return services.processing_saw_stop.load(); }));
  ASSERT_TRUE(wait_until([&] { return !payloads(recording_events::kAsrError).empty(); }));
  ASSERT_EQ(services.error_saves.size(), 1u);
  EXPECT_EQ(services.error_saves[0], speech(3 * 48000));
  EXPECT_TRUE(services.called(std::string("error record: ") + std::string(voice_input_timeout_text())));
  EXPECT_EQ(payloads(recording_events::kTranscriptionAdded).size(), 1u);
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_EQ(payloads(recording_events::kAsrError),
            std::vector<std::string>{nlohmann::json(voice_input_timeout_text()).dump()});
  EXPECT_TRUE(session->last_samples->get().empty());
  EXPECT_FALSE(overlay_visible());
}

TEST_F(RecordingTest, ProcessingTimeoutClosesPendingRecordsInsteadOfSavingAgain) {
  ASSERT_NO_FATAL_FAILURE(stop_into_held_processing());
  session->assistant.current_voice_assistant_record_id->set("assistant-7");
  session->current_voice_input_record_id->set("input-7");
  advance(60s, 1);
  ASSERT_TRUE(wait_until([&] { return !payloads(recording_events::kAsrError).empty(); }));
  EXPECT_TRUE(services.called("assistant record assistant-7 error: " + std::string(assistant_timeout_text())));
  EXPECT_TRUE(services.called("input record input-7 error: Transcription failed: " +
                              std::string(voice_input_timeout_text())));
  EXPECT_TRUE(services.error_saves.empty());
  EXPECT_EQ(payloads(recording_events::kTranscriptionUpdated).size(), 2u);
  EXPECT_EQ(payloads(recording_events::kAsrError),
            std::vector<std::string>{nlohmann::json(assistant_timeout_text()).dump()});
  EXPECT_FALSE(session->current_voice_input_record_id->get());
}

TEST_F(RecordingTest, ProcessingThatEndsInTimeLeavesTheTimeoutWithoutEffect) {
  start_live(RecordingMode::PressHold);
  say(48000);
  advance(1s);
  ASSERT_TRUE(stop());
  settle();
  set_idle_unless_new_recording(app);  // what the end of processing does
  EXPECT_FALSE(session->is_processing());
  advance(60s, 1);
  ASSERT_TRUE(session->processing_timeout_task->get()->wait_for(kHangBound));
  EXPECT_TRUE(payloads(recording_events::kAsrError).empty());
}

TEST_F(RecordingTest, FiveMinuteLimitStopsThroughTheGateway) {
  start_live(RecordingMode::Toggle, "keyboard_toggle");
  say(48000);
  logging::Capture log;
  advance(299s);
  EXPECT_TRUE(session->is_recording());
  advance(1s);
  // Logged once the stop task is spawned.
  ASSERT_TRUE(wait_until([&] { return log.contains("[Timeout] Stop request accepted"); }));
  settle();
  EXPECT_FALSE(session->is_recording());
  EXPECT_EQ(payloads(recording_events::kLimitReached), std::vector<std::string>{"null"});
  EXPECT_TRUE(log.contains("started_by: Hook"));
  EXPECT_TRUE(log.contains("source: Timeout"));
  EXPECT_EQ(services.processed_count(), 1u);
  auto events = shell->events();
  auto limit = std::ranges::find_if(events, [](const auto& e) { return e.event == recording_events::kLimitReached; });
  auto processing = std::ranges::find_if(events, [](const auto& e) { return e.payload_json == R"("processing")"; });
  EXPECT_LT(limit - events.begin(), processing - events.begin()) << "the overlay hears of the limit first";
}

TEST_F(RecordingTest, AStopTheAudioThreadCannotTakeEndsIdleWithTheOutputBack) {
  state.config->with([](config::AppConfig& c) { c.mute_while_recording = true; });
  start_live(RecordingMode::PressHold);
  ASSERT_TRUE(output->muted("Speakers"));
  // The audio thread ends under the recording: the stop cannot reach it.
  auto thread = app->audio_thread->get();
  ASSERT_TRUE(thread->send(audio_thread::command::Shutdown{}));
  ASSERT_TRUE(thread->join_for(kHangBound));
  advance(1s);
  logging::Capture log;
  ASSERT_TRUE(stop());
  settle();
  EXPECT_TRUE(log.contains("[RecordingGateway] stop_recording_internal failed: "));
  expect_idle();
  EXPECT_EQ(session->recording_mode(), RecordingMode::None);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "processing", "idle"}));
  EXPECT_FALSE(overlay_visible());
  EXPECT_FALSE(output->muted("Speakers")) << "the output muted for the recording comes back";
}

TEST_F(RecordingTest, AProcessingTimeoutEndsTheProcessingUnderAnUndoOfferToo) {
  ASSERT_NO_FATAL_FAILURE(stop_into_held_processing());
  session->pending_undo_snapshot->set(std::make_shared<VoiceInputUndoSnapshot>());
  advance(60s, 1);
  ASSERT_TRUE(wait_until([&] { return !payloads(recording_events::kAsrError).empty(); }));
  expect_idle();
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(session->last_samples->get().empty());
  session->pending_undo_snapshot->set(nullptr);
}

TEST_F(RecordingTest, StoppedRecordingDisarmsTheLimit) {
  start_live(RecordingMode::PressHold);
  advance(1s);
  ASSERT_TRUE(stop());
  settle();
  advance(300s);
  EXPECT_TRUE(payloads(recording_events::kLimitReached).empty());
  EXPECT_FALSE(session->recording_started_at->get());
}

TEST_F(RecordingTest, AnUnresponsiveAudioThreadIsReplacedOnceThenTheStartRollsBack) {
  // Every audio thread hangs in the device layer until the end, so no start
  // can be answered whatever the machine's load; the short reply limit only
  // keeps the test quick.
  host->block_builds(true);
  mutable_app().audio_reply_timeout = 300ms;
  logging::Capture log;
  ASSERT_TRUE(start(RecordingMode::PressHold));
  settle();
  host->block_builds(false);
  EXPECT_TRUE(log.contains("[Recording] AudioThread unresponsive, recreating"));
  expect_idle();
  EXPECT_EQ(session->recording_mode(), RecordingMode::None);
  EXPECT_FALSE(session->current_session->get());
  EXPECT_FALSE(session->recording_limit_task->get());
  EXPECT_TRUE(card_shown("device-error"));
  auto errors = payloads(recording_events::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], nlohmann::json(std::string(edition::text("录音启动失败：AudioThread unresponsive", "Failed to start recording: AudioThread unresponsive"))).dump());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "idle"}));
  EXPECT_FALSE(overlay_visible());
}

TEST_F(RecordingTest, StartClosesWhatThePreviousRecordingLeft) {
  ASSERT_NO_FATAL_FAILURE(stop_into_held_processing());
  session->pending_undo_snapshot->set(std::make_shared<VoiceInputUndoSnapshot>(
      VoiceInputUndoSnapshot{state.config_snapshot(), speech(100), "keyboard_toggle", std::nullopt}));
  ASSERT_EQ(session->claim_cancel(), recording::Phase::Processing);  // the gateway would refuse while busy
  advance(1s);
  start_live(RecordingMode::PressHold);
  EXPECT_TRUE(wait_until([&] { return services.processing_saw_stop.load(); }));
  EXPECT_TRUE(services.called("assistant error: " + std::string(assistant_interrupted_text())));
  EXPECT_TRUE(services.called("input empty"));
  ASSERT_EQ(services.persisted.size(), 1u);
  EXPECT_EQ(services.persisted[0].samples, speech(100));
  EXPECT_FALSE(session->pending_undo_snapshot->get());
}

TEST_F(RecordingTest, StreamingRecordingEndsWithTheTriggerAsStopSignal) {
  state.config->with([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  start_live(RecordingMode::PressHold);
  ASSERT_TRUE(wait_until([&] { return services.streaming_running.load(); }));
  EXPECT_TRUE(session->is_streaming_asr());
  say(6 * 48000);
  ASSERT_TRUE(wait_until([&] { return session->last_samples->get().size() >= 5 * 48000; }));
  advance(15001ms);
  ASSERT_TRUE(stop());
  settle();
  ASSERT_TRUE(wait_until([&] { return !services.streaming_running.load(); }));
  EXPECT_EQ(services.stop_signals, std::vector<std::string>{"keyboard_presshold"});
  EXPECT_EQ(services.protected_wavs.size(), 1u);
  EXPECT_TRUE(session->is_processing());
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "processing", "processing"}));
  logging::Capture log;
  // 6 s of audio, 15.001 s of session: the session decides (62 s).
  advance(61s, 1);
  EXPECT_TRUE(session->is_processing());
  advance(1s);
  ASSERT_TRUE(wait_until([&] { return !session->is_processing(); }));
}

// The microphone test keeps its whole capture for playback: a streaming
// service captures in batch mode and no recognition session is opened.
TEST_F(RecordingTest, TestModeCapturesInBatchWithoutARecognitionSession) {
  state.config->with([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  ASSERT_TRUE(start_recording_internal(app, true, request_stop_recording));
  EXPECT_FALSE(session->is_streaming_asr());
  EXPECT_TRUE(host->is_playing("Mic"));
  EXPECT_FALSE(session->processing_task->get());
  EXPECT_FALSE(session->streaming_stop_sender->get());
  app->audio_thread->with([](recording::AudioThreadPtr& thread) { (void)thread->stop_recording(); });
  session->cancel_timeout_tasks();
  EXPECT_FALSE(session->recording_limit_task->get());
}

// A microphone test starts without any speech service, is kept for playback
// and goes back to idle; nothing is recognised, pasted or saved.
TEST_F(RecordingTest, MicrophoneTestRecordsForPlaybackOnlyWithoutASpeechService) {
  state.config->with([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = std::nullopt;  // no service can be used
    c.ai->correction->enabled = true;
  });
  ASSERT_TRUE(request_start_recording(app, RecordingMode::Toggle, RecordingRequestSource::UI, true));
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  ASSERT_TRUE(wait_until([&] { return host->is_playing("Mic"); }));
  EXPECT_TRUE(session->is_test_capture());
  EXPECT_FALSE(card_shown("asr-not-configured"));
  say(6 * 48000);  // long enough for a protected record, were it a dictation
  advance(6s);
  ASSERT_TRUE(stop(RecordingRequestSource::UI));
  settle();
  expect_idle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "processing", "idle"}));
  EXPECT_FALSE(overlay_visible());
  EXPECT_EQ(services.processed_count(), 0u);
  EXPECT_TRUE(services.protected_wavs.empty());
  EXPECT_TRUE(session->last_samples->get().empty());
  auto wav = session->test_recording->get();
  ASSERT_TRUE(wav);
  auto back = audio_utils::wav_to_pcm16(*wav);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->samples.size(), 6u * 48000);

  // A short test is kept too; the next start forgets the last one.
  ASSERT_TRUE(request_start_recording(app, RecordingMode::Toggle, RecordingRequestSource::UI, true));
  EXPECT_FALSE(session->test_recording->get());
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  ASSERT_TRUE(wait_until([&] { return host->is_playing("Mic"); }));
  say(4800);
  advance(1s);
  ASSERT_TRUE(stop(RecordingRequestSource::UI));
  settle();
  expect_idle();
  ASSERT_TRUE(session->test_recording->get());

  // A dictation still needs its service; with it, it is a dictation again.
  advance(1s);
  EXPECT_FALSE(start(RecordingMode::PressHold));
  state.config->with([](config::AppConfig& c) { c.asr.soniox.api_key = "k"; });
  advance(1s);
  start_live(RecordingMode::PressHold);
  EXPECT_FALSE(session->is_test_capture());
}

TEST_F(RecordingTest, ACancelledMicrophoneTestOffersNoUndoAndKeepsNothing) {
  ASSERT_TRUE(request_start_recording(app, RecordingMode::Toggle, RecordingRequestSource::UI, true));
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  ASSERT_TRUE(wait_until([&] { return host->is_playing("Mic"); }));
  say(48000);
  advance(1s);
  ASSERT_TRUE(request_cancel_recording_from_esc(app));
  settle();
  expect_idle();
  EXPECT_FALSE(session->pending_undo_snapshot->get());
  EXPECT_FALSE(session->test_recording->get());
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_TRUE(services.persisted.empty());
}

// A cancelled streaming session may take a while to end after it heard the
// cancel: the session keeps it until it has, so that a restart or the
// program's end waits for it instead of leaving it to run on.
TEST_F(RecordingTest, ACancelledStreamingSessionIsAwaitedUntilItHasEnded) {
  state.config->with([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  services.hold_streaming_end = true;
  start_live(RecordingMode::PressHold);
  ASSERT_TRUE(wait_until([&] { return services.streaming_running.load(); }));
  advance(1s);
  ASSERT_TRUE(cancel_recording_internal(app));
  expect_idle();
  EXPECT_FALSE(session->processing_task->get());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(services.mutex);
    return !services.stop_signals.empty();
  }));
  EXPECT_TRUE(services.streaming_running.load());
  EXPECT_FALSE(session->join_recognition(0s));  // still ending, and not lost

  services.hold_streaming_end = false;
  EXPECT_TRUE(session->join_recognition(kHangBound));
  EXPECT_FALSE(services.streaming_running.load());
  EXPECT_EQ(services.stop_signals, std::vector<std::string>{std::string(recording::kCancelSignal)});
}

TEST_F(RecordingTest, StreamingStopWithTheSessionGoneRecoversToIdle) {
  state.config->with([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  start_live(RecordingMode::PressHold);
  ASSERT_TRUE(wait_until([&] { return services.streaming_running.load(); }));
  session->processing_task->get()->cancel();  // the session ends on its own
  ASSERT_TRUE(wait_until([&] { return !services.streaming_running.load(); }));
  ASSERT_TRUE(session->processing_task->get()->wait_for(kHangBound));
  advance(1s);
  ASSERT_TRUE(stop());
  settle();
  expect_idle();
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_EQ(session->recording_mode(), RecordingMode::None);
}

// --- cancel and undo ---

TEST_F(RecordingTest, EscapeCancelsAVoiceInputAndOffersUndoForThreeSeconds) {
  start_live(RecordingMode::Toggle, "keyboard_toggle");
  say(48000);
  advance(1s);
  ASSERT_TRUE(request_cancel_recording_from_esc(app));
  settle();
  EXPECT_EQ(services.agent_cancels, std::vector<std::string>{"esc_recording_cancel"});
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "cancelled"}));
  EXPECT_TRUE(overlay_visible());
  EXPECT_FALSE(overlay_ignores_clicks()) << "the undo button must be clickable";
  ASSERT_TRUE(session->pending_undo_snapshot->get());
  EXPECT_EQ(session->pending_undo_snapshot->get()->samples, speech(48000));
  // The audio thread closes the stream on its own thread after the cancel.
  EXPECT_TRUE(wait_until([&] { return !host->is_playing("Mic"); })) << "the microphone is off after the cancel";

  advance(2999ms, 1);
  EXPECT_TRUE(session->pending_undo_snapshot->get());
  advance(1ms);
  ASSERT_TRUE(wait_until([&] { return !session->pending_undo_snapshot->get(); }));
  ASSERT_TRUE(session->undo_window_task->get()->wait_for(kHangBound));
  ASSERT_EQ(services.persisted.size(), 1u);
  EXPECT_EQ(services.persisted[0].samples, speech(48000));
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_FALSE(overlay_visible());
  EXPECT_EQ(undo_cancel_task(app).error(), kUndoExpired);
}

TEST_F(RecordingTest, EscapeIsIgnoredWhenIdleOrSwitchedOff) {
  EXPECT_FALSE(request_cancel_recording_from_esc(app));
  start_live(RecordingMode::PressHold);
  state.config->with([](config::AppConfig& c) { c.hotkeys.esc_cancel_enabled = false; });
  EXPECT_FALSE(request_cancel_recording_from_esc(app));
  EXPECT_TRUE(session->is_recording());
}

TEST_F(RecordingTest, UndoReprocessesWithTheConfigurationAndFocusOfTheCancel) {
  config::FocusInfo focus;
  focus.app_name = "Editor";
  start_live(RecordingMode::Toggle, "keyboard_toggle");
  std::static_pointer_cast<recording::RecordingSession>(session->current_session->get())->focus = focus;
  say(2 * 48000);
  advance(2s);
  ASSERT_TRUE(cancel_recording_command(app));
  settle();
  state.config->with([](config::AppConfig& c) { c.language = "changed after cancel"; });
  session->stopped_session->set(nullptr);
  advance(1s, 1);
  ASSERT_TRUE(undo_cancel_task(app));
  ASSERT_TRUE(session->processing_task->get()->wait_for(kHangBound));
  ASSERT_EQ(services.processed_count(), 1u);
  EXPECT_EQ(services.processed[0].samples, speech(2 * 48000));
  EXPECT_NE(services.processed[0].config.language, "changed after cancel");
  EXPECT_EQ(session->session_focus_info(), focus);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "cancelled", "processing"}));
  EXPECT_TRUE(overlay_ignores_clicks());
  EXPECT_TRUE(session->processing_timeout_task->get().has_value());
  EXPECT_TRUE(services.persisted.empty());
}

TEST_F(RecordingTest, UndoWhileANewRecordingRunsStoresTheCancelledAudio) {
  start_live(RecordingMode::Toggle, "keyboard_toggle");
  say(48000);
  advance(1s);
  ASSERT_TRUE(cancel_recording_command(app));
  settle();
  ASSERT_TRUE(session->begin_recording());
  EXPECT_EQ(undo_cancel_task(app).error(), kUndoExpired);
  ASSERT_EQ(session->claim_cancel(), recording::Phase::Recording);
  EXPECT_EQ(services.persisted.size(), 1u);
}

TEST_F(RecordingTest, CancellingAnAssistantRecordingClosesItsRecordWithoutUndo) {
  state.config->with([](config::AppConfig& c) {
    c.ai->input_assistant->provider = "openai";
    c.ai->providers->openai->enabled = true;
  });
  start_live(RecordingMode::PressHold, "keyboard_presshold_assistant");
  session->assistant.current_voice_assistant_record_id->set("assistant-1");
  say(48000);
  advance(1s);
  ASSERT_TRUE(cancel_recording_command(app));
  settle();
  EXPECT_TRUE(services.called("assistant record assistant-1 cancelled: " + std::string(assistant_cancelled_text())));
  EXPECT_EQ(payloads(recording_events::kTranscriptionUpdated).size(), 1u);
  EXPECT_FALSE(session->pending_undo_snapshot->get());
  EXPECT_EQ(statuses().back(), "idle");
  EXPECT_FALSE(overlay_visible());
  expect_idle();
}

TEST_F(RecordingTest, CancellingProcessingAbortsItAndOffersTheKeptAudio) {
  ASSERT_NO_FATAL_FAILURE(stop_into_held_processing());
  ASSERT_TRUE(request_cancel_recording_from_esc(app));
  settle();
  ASSERT_TRUE(wait_until([&] { return services.processing_saw_stop.load(); }));
  EXPECT_FALSE(session->processing_timeout_task->get());
  ASSERT_TRUE(session->pending_undo_snapshot->get());
  EXPECT_EQ(session->pending_undo_snapshot->get()->samples, speech(48000));
  EXPECT_EQ(statuses().back(), "cancelled");
  expect_idle();
}

TEST_F(RecordingTest, RacingCancelsPerformOneCancel) {
  start_live(RecordingMode::Toggle, "keyboard_toggle");
  say(48000);
  advance(1s);
  logging::Capture log;
  std::thread other([&] { (void)cancel_recording_internal(app); });
  (void)cancel_recording_internal(app);
  other.join();
  settle();
  EXPECT_TRUE(log.contains("Already idle or processing cancel already claimed, nothing to cancel"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"recording", "cancelled"}));
}

TEST_F(RecordingTest, CancelledStreamingRecordingSendsCancelAndKeepsItsAudio) {
  state.config->with([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  start_live(RecordingMode::PressHold);
  ASSERT_TRUE(wait_until([&] { return services.streaming_running.load(); }));
  say(48000);
  ASSERT_TRUE(wait_until([&] { return session->last_samples->get().size() >= 48000; }));
  advance(1s);
  ASSERT_TRUE(cancel_recording_command(app));
  settle();
  ASSERT_TRUE(wait_until([&] { return !services.streaming_running.load(); }));
  EXPECT_EQ(services.stop_signals, std::vector<std::string>{"cancel"});
  ASSERT_TRUE(session->pending_undo_snapshot->get());
  EXPECT_GE(session->pending_undo_snapshot->get()->samples.size(), 48000u);
  expect_idle();
}

// A restart or a quit asked for while the user records (a dictation or an
// assistant request): the recording is stopped as the user's stop is,
// processed and kept; the end goes on only once the session is idle again;
// with nothing running it goes on at once.
TEST_F(RecordingTest, ARestartKeepsTheRecordingUnderWayBeforeItGoesOn) {
  for (const std::string trigger : {"keyboard_presshold", "keyboard_presshold_assistant"}) {
    SCOPED_TRACE(trigger);
    fresh();
    state.config->with([](config::AppConfig& c) {
      c.ai->input_assistant->provider = "openai";
      c.ai->providers->openai->enabled = true;
    });
    services.process = [this](ProcessAudioInputs in, std::stop_token token) -> Status {
      {
        std::lock_guard lock(services.mutex);
        services.processed.push_back(std::move(in));
      }
      while (services.hold_processing && !token.stop_requested()) std::this_thread::sleep_for(1ms);
      if (token.stop_requested()) return fail("stopped");
      // What the handling after recognition does at its end: the record, then idle.
      services.note("record kept");
      recording::set_idle_unless_new_recording(app);
      return {};
    };
    std::atomic<int> ended{0};
    recording::settle_before_ending(app, [&] { ++ended; });
    EXPECT_EQ(ended, 1) << "idle: at once";

    services.hold_processing = true;
    start_live(RecordingMode::PressHold, trigger);
    say(48000);
    advance(1s);
    recording::settle_before_ending(app, [&] {
      EXPECT_TRUE(services.called("record kept")) << "the record is there before the restart";
      ++ended;
    });
    ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; }))
        << "the recording was stopped and processed";
    EXPECT_EQ(services.processed[0].samples, speech(48000));
    EXPECT_EQ(services.processed[0].trigger_source, trigger);
    EXPECT_EQ(ended, 1) << "no restart while the recording is processed";
    EXPECT_EQ(statuses().back(), "processing");
    services.hold_processing = false;
    ASSERT_TRUE(wait_until([&] { return ended == 2; }));
    expect_idle();
  }
}

// The card of the last turn is still being shown when the program is asked
// to end: the end waits for it, so that the windows it uses (which go with
// the program) are not taken from under it.
TEST_F(RecordingTest, TheEndWaitsForACardStillBeingShown) {
  auto aux = std::make_shared<rt::ManualClock>();
  mutable_app().aux_clock = aux;
  recording::spawn_assistant_error_notification(app, "llm-error", std::string("The Codex app-server has exited"));
  ASSERT_TRUE(aux->wait_for_sleepers(1, kHangBound)) << "the card waits before its event";
  ASSERT_FALSE(card_shown("llm-error"));

  // -1 until the end; then whether the card had been shown by then.
  auto shown_at_end = std::make_shared<std::atomic<int>>(-1);
  recording::settle_before_ending(app, [this, shown_at_end] { *shown_at_end = card_shown("llm-error") ? 1 : 0; });
  EXPECT_EQ(*shown_at_end, -1) << "the end came while the card was being shown";
  // The card's event, then the agent log's delayed hide.
  ASSERT_TRUE(wait_until([&] {
    aux->advance(1s);
    return *shown_at_end != -1;
  }));
  EXPECT_EQ(*shown_at_end, 1);
}

// Quitting while a recognition hangs: the end waits no longer than the
// processing's own time-out, whose record keeps the audio for a retry.
TEST_F(RecordingTest, AnEndWhileTheRecognitionHangsGoesOnAtTheTimeoutWithTheAudioKept) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  services.hold_processing = true;
  start_live(RecordingMode::PressHold);
  say(3 * 48000);
  advance(3s);
  recording::settle_before_ending(app, [ended] { ++*ended; });
  ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; })) << "stopped as the user's stop";
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  EXPECT_EQ(services.processed[0].samples, speech(3 * 48000));
  advance(59s, 1);
  EXPECT_EQ(*ended, 0) << "the end waits while the recognition may still answer";
  advance(1s);
  ASSERT_TRUE(wait_until([&] { return *ended == 1; }));
  EXPECT_TRUE(services.processing_saw_stop);
  ASSERT_EQ(services.error_saves.size(), 1u);
  EXPECT_EQ(services.error_saves[0], speech(3 * 48000));
  EXPECT_EQ(payloads(recording_events::kTranscriptionAdded).size(), 1u);
  // The time-out announces idle after the session is idle, which lets the
  // end go on: the two may come in either order.
  EXPECT_TRUE(wait_until([&] { return statuses().back() == "idle"; }));
}

// Recognition whose first run ignores its stop and returns only once let go
// (at the latest when this goes); later runs keep their record and go idle.
struct FirstRecognitionStuck {
  std::shared_ptr<std::atomic<bool>> stuck = std::make_shared<std::atomic<bool>>(true);
  FirstRecognitionStuck(Services& services, const AppHandle& handle) {
    services.process = [&services, &handle, stuck = stuck](ProcessAudioInputs in, std::stop_token) -> Status {
      std::size_t run = 0;
      {
        std::lock_guard lock(services.mutex);
        services.processed.push_back(std::move(in));
        run = services.processed.size();
      }
      if (run == 1) {
        while (*stuck) std::this_thread::sleep_for(1ms);
        return {};
      }
      services.note("record kept");
      recording::set_idle_unless_new_recording(handle);
      return {};
    };
  }
  ~FirstRecognitionStuck() { let_go(); }
  void let_go() { *stuck = false; }
};

// A recognition that does not return even once stopped holds the end only
// for its own limit on the program's clock.
TEST_F(RecordingTest, AnEndGoesOnWithoutARecognitionThatIgnoresItsStop) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  FirstRecognitionStuck recognition(services, app);
  start_live(RecordingMode::PressHold);
  say(48000);
  advance(1s);
  recording::settle_before_ending(app, [ended] { ++*ended; });
  ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; }));
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  advance(60s, 1);
  ASSERT_TRUE(wait_until([&] { return !payloads(recording_events::kAsrError).empty(); }));
  ASSERT_EQ(session->phase(), recording::Phase::Idle);
  ASSERT_EQ(services.error_saves.size(), 1u) << "the time-out kept the audio";
  EXPECT_EQ(*ended, 0) << "not before the program's clock has passed the limit";
  EXPECT_TRUE(wait_until([&] {
    clock->advance(recording::kEndRecognitionLimit);
    return *ended == 1;
  }));
  recognition.let_go();
  EXPECT_TRUE(session->join_recognition(kHangBound));
}

// A recording started while the end still waits (for a recognition that
// does not return) is stopped and kept before the program goes.
TEST_F(RecordingTest, ARecordingStartedWhileTheEndWaitsIsKeptToo) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto kept_before_end = std::make_shared<std::atomic<bool>>(false);
  FirstRecognitionStuck recognition(services, app);
  start_live(RecordingMode::PressHold);
  say(48000);
  advance(1s);
  recording::settle_before_ending(app, [this, ended, kept_before_end] {
    *kept_before_end = services.called("record kept");
    ++*ended;
  });
  ASSERT_TRUE(wait_until([&] { return services.processed_count() == 1; }));
  ASSERT_TRUE(app->jobs.wait_idle(kHangBound));
  advance(60s, 1);
  ASSERT_TRUE(wait_until([&] { return !payloads(recording_events::kAsrError).empty(); }));
  ASSERT_EQ(session->phase(), recording::Phase::Idle);

  start_live(RecordingMode::PressHold);
  say(2 * 48000);
  ASSERT_TRUE(wait_until([&] {
    clock->advance(1s);
    return services.processed_count() == 2;
  })) << "the new recording was stopped for the end";
  EXPECT_EQ(services.processed[1].samples, speech(2 * 48000));
  ASSERT_TRUE(wait_until([&] {
    clock->advance(1s);
    return *ended == 1;
  }));
  EXPECT_TRUE(*kept_before_end);
  recognition.let_go();
  EXPECT_TRUE(session->join_recognition(kHangBound));
}

}  // namespace
}  // namespace recording_test
