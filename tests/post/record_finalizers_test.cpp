#include "post/record_finalizers.hpp"

#include <sys/stat.h>

#include <fstream>

#include "post_fixture.hpp"

using post::clear_current_voice_input_record_id;
using post::finalize_current_voice_assistant_record_as_error;
using post::finalize_current_voice_input_record_as_empty;
using post::finalize_current_voice_input_record_as_error;
using post::finalize_voice_input_record_as_empty;
using post::persist_voice_input_undo_snapshot_as_cancelled;
using post::prepare_recordings_parent_dir;
using recording::RecordingApp;
using recording::VoiceInputUndoSnapshot;

namespace post_test {
namespace {

class RecordFinalizers : public PostTest {
 public:
  const RecordingApp& rec() { return *app; }
  VoiceInputUndoSnapshot undo_of(double seconds) {
    VoiceInputUndoSnapshot snapshot;
    snapshot.config = state.config_snapshot();
    snapshot.samples = speech(seconds);
    return snapshot;
  }
};

TEST_F(RecordFinalizers, ACompletedRecordIsNotClosedAgain) {
  auto id = protected_record();
  dictate("done", 20.0);
  auto before = shell->events().size();
  finalize_voice_input_record_as_empty(rec(), id, "stepfun", std::nullopt, 10);
  EXPECT_EQ(records()[0].status, "success");
  EXPECT_EQ(shell->events().size(), before);
}

TEST_F(RecordFinalizers, WithoutACurrentRecordNothingIsWritten) {
  EXPECT_FALSE(finalize_current_voice_input_record_as_empty(rec(), "stepfun", std::nullopt, 1));
  EXPECT_FALSE(finalize_current_voice_input_record_as_error(rec(), "boom", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(RecordFinalizers, ErrorRecordsCarryTheFormattedText) {
  struct Case {
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {"Transcription failed: quota", "Transcription failed: quota"},
      {"network down", "Transcription failed: network down"},
  };
  for (const auto& c : cases) {
    auto id = protected_record();
    EXPECT_TRUE(finalize_current_voice_input_record_as_error(rec(), c.message, "stepfun", std::nullopt, 5));
    auto stored = records();
    ASSERT_FALSE(stored.empty());
    const auto& r = *std::ranges::find(stored, id, &config::TranscriptionRecord::id);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.error_message, c.message);
    EXPECT_EQ(r.asr_duration_ms, 5u);
    EXPECT_FALSE(r.ai_model);
    EXPECT_FALSE(session->current_voice_input_record_id->get());
  }
}

TEST_F(RecordFinalizers, ADroppedUndoOfAShortRecordingBecomesOneCancelledRecord) {
  persist_voice_input_undo_snapshot_as_cancelled(rec(), undo_of(2.0));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "cancelled");
  EXPECT_EQ(stored[0].text, "Cancelled");
  EXPECT_EQ(stored[0].error_message, "Cancelled");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"transcription-added", "transcription-updated"}));
  EXPECT_FALSE(session->current_voice_input_record_id->get());
}

TEST_F(RecordFinalizers, ADroppedUndoOfALongRecordingCancelsItsProtectedRecord) {
  auto id = protected_record();
  persist_voice_input_undo_snapshot_as_cancelled(rec(), undo_of(20.0));
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].status, "cancelled");
  EXPECT_EQ(event_names(), std::vector<std::string>{"transcription-updated"});
}

TEST_F(RecordFinalizers, ClearingTheSlotNeedsItsOwnId) {
  session->current_voice_input_record_id->set(std::string("mine"));
  clear_current_voice_input_record_id(*session, "other");
  EXPECT_EQ(session->current_voice_input_record_id->get(), "mine");
  clear_current_voice_input_record_id(*session, "mine");
  EXPECT_FALSE(session->current_voice_input_record_id->get());
}

TEST_F(RecordFinalizers, TheVoiceAssistantRecordSlotIsTakenOnce) {
  transcription_storage::VoiceAssistantRequest request;
  request.wav = *audio_utils::pcm16_to_wav(speech(1.0), 48000);
  auto made = transcription_storage::create_voice_assistant_processing_record(*history, std::move(request));
  ASSERT_TRUE(made) << made.error();
  session->assistant.current_voice_assistant_record_id->set(made->id);
  finalize_current_voice_assistant_record_as_error(rec(), "AI Draft was interrupted. Please try again");
  finalize_current_voice_assistant_record_as_error(rec(), "second");
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "error");
  EXPECT_EQ(stored[0].text, "AI Draft was interrupted. Please try again");
  EXPECT_EQ(payloads("transcription-updated").size(), 1u);
}

TEST_F(RecordFinalizers, TheRecordingsFolderIsPreparedInsideTheConfigurationFolder) {
  auto prepared = prepare_recordings_parent_dir(config_dir);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, config_dir);
  prepared = prepare_recordings_parent_dir(config_dir);  // already there
  ASSERT_TRUE(prepared) << prepared.error();
  struct stat info {};
  ASSERT_EQ(::stat((config_dir / "recordings").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::filesystem::path file = config_dir / "plain-file";
  { std::ofstream(file) << "x"; }
  auto refused = prepare_recordings_parent_dir(file);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to create recordings directory: ")) << refused.error();
}

}  // namespace
}  // namespace post_test
