// The records of a recording reach the history store.
#include "post/recording_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/dir.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fresh_config_dir() {
  auto dir = config::get_config_dir();
  EXPECT_TRUE(dir) << dir.error();
  test_support::empty_directory(*dir);
  return *dir;
}

TEST(HistoryWiring, TheRecordingFlowsHistoryServicesFinaliseOnce) {
  fresh_config_dir();
  const post::RecordingRecords records(std::make_shared<transcription_storage::History>());

  auto created = records.create_voice_input_processing_record(std::vector<std::uint8_t>(44 + 96000 * 2, 0), "local",
                                                              "sensevoice-small", std::nullopt);
  ASSERT_TRUE(created) << created.error();
  auto json = nlohmann::json::parse(created->json);
  EXPECT_EQ(json["id"], created->id);
  EXPECT_EQ(json["status"], "processing");
  EXPECT_EQ(json["duration_ms"], 2000);

  auto timed_out = records.update_voice_input_record_if_processing(
      created->id, "error", "Transcription failed: timed out", "timed out", std::nullopt, std::nullopt);
  ASSERT_TRUE(timed_out && *timed_out);
  json = nlohmann::json::parse((*timed_out)->json);
  EXPECT_EQ(json["status"], "error");
  EXPECT_EQ(json["error_message"], "timed out");
  EXPECT_EQ(json["asr_provider"], "local");
  auto late = records.update_voice_input_record_if_processing(created->id, "success", "text", "", std::nullopt,
                                                              std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);

  auto error_record = records.save_transcription_with_error(std::vector<std::int16_t>(48000, 0), "boom", std::nullopt);
  ASSERT_TRUE(error_record) << error_record.error();
  EXPECT_EQ(nlohmann::json::parse(error_record->json)["text"], "Transcription failed: boom");

  EXPECT_EQ(records.update_voice_assistant_record_if_processing("nobody", "cancelled", "AI Draft was cancelled").error(),
            "Record not found: nobody");
}

}  // namespace
