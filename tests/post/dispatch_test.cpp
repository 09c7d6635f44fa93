#include "post/dispatch.hpp"

#include "base/logging.hpp"
#include "post/assistant_unavailable.hpp"
#include "post_fixture.hpp"

namespace post_test {
namespace {

using asr::AsrEvent;

class Dispatch : public PostTest {};

TEST_F(Dispatch, PartialTextGoesToTheOverlayOnly) {
  dispatch(AsrEvent::partial("hel", 0), speech(1.0));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"status-change", "partial-text"}));
  EXPECT_EQ(payloads("status-change")[0], "processing");
  EXPECT_EQ(payloads("partial-text")[0], "hel");
  EXPECT_TRUE(session->is_processing());
  EXPECT_TRUE(records().empty());
}

TEST_F(Dispatch, PartialTextWithoutOverlaySendsNothing) {
  shell->remove_window("overlay");
  dispatch(AsrEvent::partial("hel", 0), speech(1.0));
  EXPECT_TRUE(shell->events().empty());
}

// What the routing makes of a final text, by text, audio and trigger.
struct FinalCase {
  std::string name;
  std::string text;
  std::vector<std::int16_t> samples;
  std::string trigger;
  std::string inserted;   // the field's content afterwards
  std::size_t records;    // history records afterwards
  bool microphone_card;   // the no-speech card
  bool to_assistant;
  std::string log_line;
};

TEST_F(Dispatch, RoutesFinalTextsByTextAudioAndTrigger) {
  const FinalCase cases[] = {
      {"dictation", "hello there", speech(3.0), "keyboard_presshold", "hello there", 1, false, false,
       "[ASR] Completed: *** (11 chars)"},
      {"no audio, even with a text", "hello", {}, "keyboard_presshold", "", 0, false, false,
       "[ASR] No audio data, skipping"},
      {"a text over hardware silence is dropped", "hello", silence(2.0), "keyboard_presshold", "", 0, true, false,
       "[ASR] Hardware silence detected (2.0s), showing microphone notification"},
      {"empty text over silence", "", silence(0.5), "keyboard_presshold", "", 0, true, false,
       "[ASR] Hardware silence detected (0.5s)"},
      {"empty text over sound", "  ", speech(2.0), "keyboard_presshold", "", 0, false, false,
       "[ASR] Empty transcription from 2.0s recording (audio present), skipping notification"},
      {"one character from the assistant on a short recording", "a", speech(0.8), "keyboard_presshold_assistant", "",
       0, false, true, "[ASR] Completed: *** (1 chars)"},
      {"the same from a voice input goes in unchanged", "a", speech(0.8), "keyboard_presshold", "a", 1, false, false,
       "[ASR] Completed: *** (1 chars)"},
      {"an assistant request", "open the mail", speech(2.0), "mouse_toggle_assistant", "", 0, false, true,
       "[ASR] Completed: *** (13 chars)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    logging::Capture capture(logging::Level::Info);
    dispatch(AsrEvent::final_text(c.text), c.samples, c.trigger);
    ASSERT_TRUE(app->jobs.wait_idle(5000ms));
    EXPECT_EQ(desk.field->value(), c.inserted);
    EXPECT_EQ(records().size(), c.records);
    EXPECT_EQ(card_shown("microphone-error"), c.microphone_card);
    EXPECT_EQ(assistant.size(), c.to_assistant ? 1u : 0u);
    EXPECT_TRUE(capture.contains(c.log_line)) << c.log_line;
    // The dictated text itself is never logged.
    if (c.text.size() > 1) {
      for (const auto& line : capture.messages()) EXPECT_EQ(line.find(c.text), std::string::npos) << line;
    }
    if (!c.to_assistant) {
      EXPECT_TRUE(idle_emitted());
      EXPECT_FALSE(session->is_processing());
    }
  }
}

TEST_F(Dispatch, AShortAssistantRecordingIsMarkedForTheDefaultCommand) {
  dispatch(AsrEvent::final_text("a"), speech(0.8), "keyboard_presshold_assistant");
  ASSERT_EQ(assistant.size(), 1u);
  EXPECT_TRUE(assistant[0].short_recording);
  EXPECT_EQ(assistant[0].transcript, "a");
  EXPECT_EQ(assistant[0].samples.size(), 38400u);

  assistant.clear();
  dispatch(AsrEvent::final_text("ok then"), speech(2.0), "keyboard_presshold_assistant");
  ASSERT_EQ(assistant.size(), 1u);
  EXPECT_FALSE(assistant[0].short_recording);
  EXPECT_EQ(assistant[0].asr_provider, "stepfun");
}

TEST_F(Dispatch, WithoutAnAssistantTheRequestIsKeptWithItsAudioAndACardSaysWhy) {
  use_hooks({});
  logging::Capture capture(logging::Level::Warn);
  dispatch(AsrEvent::final_text("open the mail"), speech(2.0), "mouse_toggle_assistant");
  ASSERT_TRUE(app->jobs.wait_idle(5000ms));
  EXPECT_TRUE(capture.contains("[AI Chat] The voice assistant is not available in this build"));
  EXPECT_TRUE(idle_emitted());
  EXPECT_FALSE(session->is_processing());

  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].record_type, "voice_assistant");
  EXPECT_EQ(stored[0].status, "error");
  EXPECT_EQ(stored[0].text, "open the mail") << "the words said are the record's text";
  EXPECT_EQ(stored[0].error_message, std::string(post::assistant_unavailable_text()));
  EXPECT_EQ(stored[0].asr_provider, "stepfun");
  // Two seconds of 48 kHz audio, kept for a retry.
  EXPECT_EQ(stored[0].duration_ms, 2000u);
  ASSERT_TRUE(std::filesystem::exists(config_dir / stored[0].audio_file)) << stored[0].audio_file;
  EXPECT_EQ(payloads("transcription-added").size(), 1u);
  EXPECT_EQ(payloads("transcription-updated").size(), 1u);
  EXPECT_TRUE(card_shown(post::kAssistantUnavailableCard));
  EXPECT_EQ(desk.field->value(), "") << "nothing is typed for an assistant request";
}

TEST_F(Dispatch, AnEmptyLongVoiceInputKeepsItsAudioAsAnEmptyRecord) {
  struct Case {
    double seconds;
    std::string trigger;
    bool kept;
  };
  const Case cases[] = {
      {5.0, "keyboard_presshold", true},
      {4.999, "keyboard_presshold", false},
      {8.0, "keyboard_toggle_assistant", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    fresh();
    dispatch(AsrEvent::final_text(""), speech(c.seconds), c.trigger);
    auto stored = records();
    ASSERT_EQ(stored.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(stored[0].status, "empty");
    EXPECT_EQ(stored[0].text, "No text generated. You can retry.");
    EXPECT_EQ(stored[0].error_message, "No text generated. You can retry.");
    EXPECT_EQ(payloads("transcription-added").size(), 1u);
    EXPECT_EQ(payloads("transcription-updated").size(), 1u);
  }
}

TEST_F(Dispatch, AnEmptyResultClosesTheProtectedRecordOnly) {
  auto id = protected_record();
  dispatch(AsrEvent::final_text(""), speech(20.0));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].status, "empty");
  EXPECT_EQ(stored[0].asr_provider, "stepfun");
  EXPECT_FALSE(session->current_voice_input_record_id->get());
}

TEST_F(Dispatch, AStaleEmptyResultLeavesANewRecordingAlone) {
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    fresh();
    if (run == 0) {
      start_newer_recording();
    } else {
      session->pending_undo_snapshot->set(std::make_shared<recording::UndoSnapshot>());
    }
    logging::Capture capture(logging::Level::Info);
    dispatch(AsrEvent::final_text(""), speech(1.0));
    EXPECT_TRUE(capture.contains("[IdleGuard] New recording active, skipping stale empty-text idle"));
    EXPECT_FALSE(idle_emitted());
    // Left as it was: the newer recording, or the processing under the undo offer.
    EXPECT_EQ(session->phase(), run == 0 ? recording::Phase::Recording : recording::Phase::Processing);
  }
}

TEST_F(Dispatch, ARecognitionErrorMarksTheProtectedRecordFailed) {
  auto id = protected_record();
  logging::Capture capture(logging::Level::Error);
  dispatch(AsrEvent::error("service down"), speech(20.0));
  EXPECT_TRUE(capture.contains("❌ ASR error: service down"));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].status, "error");
  EXPECT_EQ(stored[0].text, "Transcription failed: service down");
  EXPECT_EQ(stored[0].error_message, "service down");
  EXPECT_TRUE(payloads("transcription-added").empty());
  EXPECT_EQ(payloads("transcription-updated").size(), 1u);
  EXPECT_FALSE(session->is_processing());
  EXPECT_TRUE(idle_emitted());
}

TEST_F(Dispatch, ARecognitionErrorWithoutARecordSavesOne) {
  dispatch(AsrEvent::error("Transcription failed: no network"), speech(2.0));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "error");
  EXPECT_EQ(stored[0].text, "Transcription failed: no network");
  ASSERT_EQ(payloads("transcription-added").size(), 1u);
  EXPECT_EQ(payloads("transcription-added")[0]["id"], stored[0].id);
  EXPECT_TRUE(idle_emitted());
}

TEST_F(Dispatch, ARecognitionErrorDuringANewRecordingKeepsItsStatus) {
  start_newer_recording();
  dispatch(AsrEvent::error("late failure"), speech(2.0));
  EXPECT_FALSE(session->is_processing());
  EXPECT_FALSE(idle_emitted());
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace post_test
