#include "post/voice_input_record.hpp"

#include <sys/stat.h>

#include "ai/fake_clients.hpp"
#include "base/logging.hpp"
#include "post_fixture.hpp"

namespace post_test {
namespace {

using ai::corrector::CorrectorProvider;
using ai_test::ClientScope;
using asr::AsrEvent;

class VoiceInputRecord : public PostTest {};

TEST_F(VoiceInputRecord, APlainDictationGetsANewRecordWithoutOriginalText) {
  desk.focus->set_focus(std::nullopt);
  dictate("nothing to change", 3.0);
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  const auto& r = stored[0];
  EXPECT_EQ(r.text, "nothing to change");
  EXPECT_FALSE(r.original_text);
  EXPECT_FALSE(r.normalized_text);
  EXPECT_FALSE(r.ai_corrected_text);
  EXPECT_EQ(r.record_type, "voice_input");
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.asr_provider, "stepfun");
  EXPECT_EQ(r.asr_duration_ms, 0u);
  EXPECT_EQ(r.duration_ms, 3000u);
  ASSERT_EQ(payloads("transcription-added").size(), 1u);
  EXPECT_EQ(payloads("transcription-added")[0]["id"], r.id);
  EXPECT_TRUE(payloads("transcription-updated").empty());
}

TEST_F(VoiceInputRecord, WithCorrectionOnTheOriginalIsKeptEvenWhenUnchanged) {
  enable_correction();
  ClientScope scope(clients, CorrectorProvider::OpenAI, ai_test::answering("same text"));
  dictate("same text");
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].original_text, "same text");
  EXPECT_EQ(stored[0].ai_corrected_text, "same text");
}

TEST_F(VoiceInputRecord, ALongDictationCompletesItsProtectedRecord) {
  auto id = protected_record(20.0);
  auto before = records();
  ASSERT_EQ(before.size(), 1u);
  dictate("a long dictation", 20.0);
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].audio_file, before[0].audio_file);
  EXPECT_EQ(stored[0].status, "success");
  EXPECT_EQ(stored[0].text, "a long dictation");
  EXPECT_FALSE(session->current_voice_input_record_id->get());
  EXPECT_EQ(payloads("transcription-updated").size(), 1u);
  EXPECT_TRUE(payloads("transcription-added").empty());
}

TEST_F(VoiceInputRecord, ARecordFinalisedMeanwhileIsLeftAloneAndItsSlotCleared) {
  auto id = protected_record(20.0);
  transcription_storage::VoiceInputResult timeout;
  timeout.status = "error";
  timeout.result.text = "timed out";
  ASSERT_TRUE(transcription_storage::update_voice_input_record_if_processing(*history, id, timeout));
  dictate("too late", 20.0);
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "error");
  EXPECT_FALSE(session->current_voice_input_record_id->get());
  EXPECT_TRUE(payloads("transcription-updated").empty());
  EXPECT_TRUE(payloads("transcription-added").empty());
}

TEST_F(VoiceInputRecord, ANewerRecordingsIdStaysInTheSlot) {
  auto id = protected_record(20.0);
  // The slot moves on to the next recording while this one is handled.
  on_capture = [&] { session->current_voice_input_record_id->set(std::string("newer")); };
  dictate("finished", 20.0);
  EXPECT_EQ(records()[0].id, id);
  EXPECT_EQ(records()[0].status, "success");
  EXPECT_EQ(session->current_voice_input_record_id->get(), "newer");
}

TEST_F(VoiceInputRecord, ATextLeftBlankClosesTheProtectedRecordAsEmpty) {
  configure([](config::AppConfig& c) { c.remove_trailing_period = true; });
  auto id = protected_record(20.0);
  dictate(".", 20.0);
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].status, "empty");
  EXPECT_EQ(desk.field->value(), "");
}

TEST_F(VoiceInputRecord, TheMemberServicesOwnCorrectionIsRecordedWithCorrectionOff) {
  dispatch(AsrEvent::final_text("Fixed by the server."), speech(3.0), "keyboard_presshold", 420,
           post::ServerCorrection{"fixed by the server", "Fixed by the server."});
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ai_model, "plinva-fast");
  EXPECT_EQ(stored[0].ai_duration_ms, 420u);
  EXPECT_EQ(stored[0].original_text, "fixed by the server");
  EXPECT_EQ(stored[0].ai_corrected_text, "Fixed by the server.");
}

TEST_F(VoiceInputRecord, RecordingsAreKeptForTheOwnerOnly) {
  dictate("private words");
  auto stored = records();
  ASSERT_EQ(stored.size(), 1u);
  struct stat dir_info {};
  struct stat file_info {};
  ASSERT_EQ(::stat((config_dir / "recordings").c_str(), &dir_info), 0);
  ASSERT_EQ(::stat((config_dir / stored[0].audio_file).c_str(), &file_info), 0);
  EXPECT_EQ(dir_info.st_mode & 0777, 0700u);
  EXPECT_EQ(file_info.st_mode & 0777, 0600u);
}

TEST_F(VoiceInputRecord, OriginalTextRule) {
  post::VoiceInputOutcome o;
  o.final_text = "same";
  o.original_candidate = "same";
  EXPECT_FALSE(post::keeps_original_text(o));
  o.ai_enabled = true;
  EXPECT_TRUE(post::keeps_original_text(o));
  o.ai_enabled = false;
  o.server_correction = true;
  EXPECT_TRUE(post::keeps_original_text(o));
  o.server_correction = false;
  o.final_text = "Same";
  EXPECT_TRUE(post::keeps_original_text(o));
}

}  // namespace
}  // namespace post_test
