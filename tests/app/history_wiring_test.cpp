// The history in the running program: start-up closes records a stopped run
// left processing, the pages' history commands answer, and the recording
// flow's history services reach the store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app_services.hpp"
#include "app/history_services.hpp"
#include "app/lib.hpp"
#include "fake_app.hpp"
#include "config/dir.hpp"
#include "config/history_records.hpp"
#include "config/record.hpp"
#include "history/transcription_store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

platform::InvokeRequest command(std::string name, std::string args) {
  platform::InvokeRequest request;
  request.command = std::move(name);
  request.window_label = "main";
  request.args_json = std::move(args);
  return request;
}

fs::path fresh_config_dir() {
  auto dir = config::get_config_dir();
  EXPECT_TRUE(dir) << dir.error();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir)) fs::remove_all(entry.path(), ec);
  return *dir;
}

config::TranscriptionRecord processing(std::string id, std::string type) {
  config::TranscriptionRecord r;
  r.id = std::move(id);
  r.text = "Transcribing...";
  r.audio_file = "recordings/" + r.id + ".wav";
  r.status = "processing";
  r.record_type = std::move(type);
  return r;
}

TEST(HistoryWiring, StartUpClosesStaleRecordsAndThePagesReachTheHistory) {
  fs::path dir = fresh_config_dir();
  config::TranscriptionStore before{"1.0", {processing("in", "voice_input"), processing("va", "voice_assistant")}};
  ASSERT_TRUE(transcription_storage::write_transcription_store_atomic(dir / "transcriptions.json", before));

  fake_app::RunningApp app;
  ASSERT_TRUE(app.started());

  auto listed = app_services::invoke(command("get_transcriptions", "{}"));
  ASSERT_TRUE(listed) << listed.error();
  auto records = nlohmann::json::parse(*listed).at("records");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["status"], "empty");
  EXPECT_EQ(records[0]["text"], "No text generated. You can retry.");
  EXPECT_EQ(records[1]["status"], "error");
  EXPECT_EQ(records[1]["output_summary"]["detail_state"], "summary_only");

  auto saved = app_services::invoke(command("save_transcription", R"({"text":"typed","audioData":[1,2]})"));
  ASSERT_TRUE(saved) << saved.error();
  std::string id = nlohmann::json::parse(*saved).at("id");
  EXPECT_EQ(*app_services::invoke(command("delete_transcription", R"({"id":")" + id + R"("})")), "null");
  EXPECT_EQ(*app_services::invoke(command("clear_transcriptions", "{}")), "null");
  EXPECT_EQ(nlohmann::json::parse(*app_services::invoke(command("get_transcriptions", "{}"))).at("records").size(), 0u);

  EXPECT_EQ(app.quit(), 0);
}

TEST(HistoryWiring, TheRecordingFlowsHistoryServicesFinaliseOnce) {
  fresh_config_dir();
  RecordingServices services;
  history_services::add_to(services);

  auto created = services.create_voice_input_processing_record(std::vector<std::uint8_t>(44 + 96000 * 2, 0),
                                                              "local", "sensevoice-small", std::nullopt);
  ASSERT_TRUE(created) << created.error();
  auto json = nlohmann::json::parse(created->json);
  EXPECT_EQ(json["id"], created->id);
  EXPECT_EQ(json["status"], "processing");
  EXPECT_EQ(json["duration_ms"], 2000);

  auto timed_out = services.update_voice_input_record_if_processing(
      created->id, "error", "Transcription failed: timed out", "timed out", std::nullopt, std::nullopt);
  ASSERT_TRUE(timed_out && *timed_out);
  json = nlohmann::json::parse((*timed_out)->json);
  EXPECT_EQ(json["status"], "error");
  EXPECT_EQ(json["error_message"], "timed out");
  EXPECT_EQ(json["asr_provider"], "local");
  auto late = services.update_voice_input_record_if_processing(created->id, "success", "text", "", std::nullopt,
                                                               std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_FALSE(*late);

  auto error_record = services.save_transcription_with_error(std::vector<std::int16_t>(48000, 0), "boom", std::nullopt);
  ASSERT_TRUE(error_record) << error_record.error();
  EXPECT_EQ(nlohmann::json::parse(error_record->json)["text"], "Transcription failed: boom");

  EXPECT_EQ(services.update_voice_assistant_record_if_processing("nobody", "cancelled", "AI Draft was cancelled").error(),
            "Record not found: nobody");
}

}  // namespace
