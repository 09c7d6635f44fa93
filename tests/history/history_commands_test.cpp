// The history commands as a page calls them, through the command layer.
#include "history/history_commands.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "commands/services.hpp"
#include "history/output_format.hpp"
#include "history/startup_repair.hpp"
#include "history_fixture.hpp"
#include "platform/shell.hpp"

namespace {

using namespace history_test;
using config::TranscriptionRecord;
namespace ts = transcription_storage;

class HistoryCommands : public HistoryTest {
 protected:
  // The command as a page calls it, on the services of a program with this history.
  std::string answer(std::string_view command, const std::string& args) {
    platform::InvokeRequest request;
    request.command = std::string(command);
    request.args_json = args;
    auto services = std::make_shared<commands::Services>();
    services->history = shared_history;
    auto answered = commands::invoke(nullptr, request, std::move(services));
    return answered ? *answered : "error: " + answered.error();
  }
};

TEST_F(HistoryCommands, ArgumentsMustBeAJsonObject) {
  EXPECT_EQ(answer("delete_transcription", "[1]"),
            "error: invalid args `id` for command `delete_transcription`: the arguments are not a JSON object");
}

TEST_F(HistoryCommands, SaveDecodesItsArgumentsAndAnswersTheRecord) {
  const std::pair<std::string, std::string> refused[] = {
      {R"({"audioData":[1]})",
       "error: invalid args `text` for command `save_transcription`: command save_transcription missing required key text"},
      {R"({"text":"t"})",
       "error: invalid args `audioData` for command `save_transcription`: command save_transcription missing required key audioData"},
      {R"({"text":"t","audioData":[1,256]})",
       "error: invalid args `audioData` for command `save_transcription`: invalid value: integer `256`, expected u8"},
      {R"({"text":"t","audioData":[1,-1]})",
       "error: invalid args `audioData` for command `save_transcription`: invalid value: integer `-1`, expected u8"},
      {R"({"text":"t","audioData":[1,"x"]})",
       "error: invalid args `audioData` for command `save_transcription`: invalid type: string, expected u8"},
      {R"({"text":"t","audioData":[[1]]})",
       "error: invalid args `audioData` for command `save_transcription`: invalid type: sequence, expected u8"},
      {R"({"text":"t","audioData":"AAAA"})",
       "error: invalid args `audioData` for command `save_transcription`: invalid type: string \"AAAA\", expected a sequence"},
      {R"({"text":"t","audioData":[],"aiDurationMs":-3})",
       "error: invalid args `aiDurationMs` for command `save_transcription`: invalid value: integer `-3`, expected u64"},
      {R"({"text":"t","audioData":[],"focusInfo":{}})",
       "error: invalid args `focusInfo` for command `save_transcription`: missing field `app_name`"},
      {R"({"text":"t","audioData":[],"agentRunId":"../x"})", "error: Invalid agent run id"},
  };
  for (const auto& [args, expected] : refused) EXPECT_EQ(answer("save_transcription", args), expected) << args;
  EXPECT_FALSE(fs::exists(file()));

  std::string saved = answer("save_transcription", R"({"text":"hi","audioData":[82,73,70,70],"originalText":null,)"
                                                   R"("aiTokenUsage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},)"
                                                   R"("recordType":"voice_assistant","focusInfo":{"app_name":"Mail"}})");
  auto record = config::record::from_text<TranscriptionRecord>(saved);
  ASSERT_TRUE(record) << saved;
  EXPECT_EQ(record->text, "hi");
  EXPECT_EQ(record->record_type, "voice_assistant");
  EXPECT_EQ(record->focus_info->app_name, "Mail");
  EXPECT_EQ(saved, config::record::to_compact(stored().records[0]));
  EXPECT_EQ(read_file(dir / record->audio_file), "RIFF");
  EXPECT_EQ(answer("get_recording_audio", R"({"audioFile":")" + record->audio_file + R"("})"), "[82,73,70,70]");
  EXPECT_EQ(answer("get_recording_audio", R"({"audioFile":"recordings/../transcriptions.json"})"),
            "error: Audio file not found: recordings/../transcriptions.json");
  auto listed = nlohmann::json::parse(answer("get_transcriptions", ""));
  EXPECT_EQ(listed["version"], "1.0");
  EXPECT_EQ(listed["records"][0]["id"], record->id);
}

TEST_F(HistoryCommands, DeleteWritesTheHistoryThenRemovesTheRecordsFiles) {
  test_support::TempDir outside;
  write_file(outside / "keep.jpg", "K");
  write_file(dir / "recordings" / "a.wav", "A");
  write_file(dir / "recordings" / "b.wav", "B");
  write_file(dir / "screenshots" / "a1.jpg", "1");
  write_file(dir / "screenshots" / "a2.jpg", "2");
  write_file(dir / "elsewhere.jpg", "E");
  write_file(dir / "screenshots" / "a..b.jpg", "dots");
  write_file(dir / "agent_runs" / "run_a.json", R"({"messages":[]})");
  write_file(dir / "history_outputs" / "a" / "manifest.json", "{}");
  fs::create_symlink(outside / "keep.jpg", dir / "screenshots" / "link.jpg");
  TranscriptionRecord a = record("a");
  a.screenshot_path = "screenshots/a1.jpg";
  a.screenshot_paths = {"screenshots/a2.jpg", "elsewhere.jpg", "screenshots/a..b.jpg", "screenshots/link.jpg",
                        "/etc/hostname"};
  a.agent_run_id = "run_a";
  store_records({record("b"), a, record("c")});

  EXPECT_EQ(answer("delete_transcription", R"({"id":"a"})"), "null");
  auto left = stored();
  ASSERT_EQ(left.records.size(), 2u);
  EXPECT_EQ(left.records[0].id, "b");
  EXPECT_EQ(left.records[1].id, "c");
  EXPECT_FALSE(fs::exists(dir / "recordings" / "a.wav"));
  EXPECT_TRUE(fs::exists(dir / "recordings" / "b.wav"));
  EXPECT_FALSE(fs::exists(dir / "screenshots" / "a1.jpg"));
  EXPECT_FALSE(fs::exists(dir / "screenshots" / "a2.jpg"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere.jpg"));
  EXPECT_TRUE(fs::exists(dir / "screenshots" / "a..b.jpg"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "screenshots" / "link.jpg")));  // the link, not its target
  EXPECT_TRUE(fs::exists(outside / "keep.jpg"));
  EXPECT_FALSE(fs::exists(dir / "agent_runs" / "run_a.json"));
  EXPECT_FALSE(fs::exists(dir / "history_outputs" / "a"));

  // Already gone files and unknown ids are fine.
  std::string before = read_file(file());
  EXPECT_EQ(answer("delete_transcription", R"({"id":"zzz"})"), "null");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(answer("delete_transcription", R"({})"),
            "error: invalid args `id` for command `delete_transcription`: command delete_transcription missing required key id");
}

TEST_F(HistoryCommands, DeleteNeverReachesOutsideTheFoldersARecordNames) {
  test_support::TempDir outside;
  write_file(outside / "victim.wav", "V");
  write_file(dir / "transcriptions-backup.json", "B");
  fs::create_directory_symlink(outside.path(), dir / "recordings");
  struct Case {
    std::string audio_file;
    std::optional<std::string> run;
  };
  const Case cases[] = {
      {"recordings/victim.wav", std::nullopt},  // reached through a linked folder
      {"../" + outside.path().filename().string() + "/victim.wav", std::nullopt},
      {(outside / "victim.wav").string(), std::nullopt},
      {"", std::nullopt},
      {"transcriptions-backup.json", "../transcriptions-backup"},
  };
  for (const auto& c : cases) {
    TranscriptionRecord r = record("x");
    r.audio_file = c.audio_file;
    r.agent_run_id = c.run;
    store_records({r});
    EXPECT_EQ(answer("delete_transcription", R"({"id":"x"})"), "null") << c.audio_file;
    EXPECT_TRUE(stored().records.empty());
  }
  EXPECT_EQ(read_file(outside / "victim.wav"), "V");
  EXPECT_EQ(read_file(dir / "transcriptions-backup.json"), "B");
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(HistoryCommands, AFailedDeleteKeepsTheRecordWithAllItsFiles) {
  std::vector<TranscriptionRecord> records{record("a")};
  for (int i = 0; i < 60; ++i) records.push_back(record("filler-" + std::to_string(i)));
  store_records(records);
  write_file(dir / "recordings" / "a.wav", "A");
  std::string before = read_file(file());
  {
    FileSizeLimit disk_full(8 * 1024);
    EXPECT_TRUE(answer("delete_transcription", R"({"id":"a"})").starts_with("error: Failed to write temporary"));
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(fs::exists(dir / "recordings" / "a.wav"));
}

TEST_F(HistoryCommands, DeleteWithoutAHistoryCreatesNothing) {
  EXPECT_EQ(answer("delete_transcription", R"({"id":"a"})"), "null");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(HistoryCommands, ClearEmptiesTheHistoryAndEverythingItKept) {
  EXPECT_EQ(answer("clear_transcriptions", "{}"), "null");  // a fresh installation
  EXPECT_EQ(read_file(file()), "{\n  \"version\": \"1.0\",\n  \"records\": []\n}");

  store_records({record("a"), record("b")});
  for (const char* f : {"recordings/a.wav", "screenshots/s.jpg", "agent_runs/run_1.json",
                        "history_outputs/a/manifest.json", "history_outputs/.staging/x/manifest.json",
                        "tmp/codex-generated-images/g.png", "config.json"}) {
    write_file(dir / f, "x");
  }
  EXPECT_EQ(answer("clear_transcriptions", "{}"), "null");
  EXPECT_TRUE(stored().records.empty());
  for (const char* gone : {"recordings", "screenshots", "agent_runs", "history_outputs", "tmp/codex-generated-images"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(dir / "config.json"));
}

TEST_F(HistoryCommands, AClearLeavesTheAudioOfASaveUnderWay) {
  // A save writes its audio under a temporary name before it waits for the
  // history its record goes into; a clear in between must not take it.
  store_records({record("a")});
  write_file(dir / "recordings/a.wav", "A");
  write_file(dir / "recordings/.late.wav.part", "L");
  EXPECT_EQ(answer("clear_transcriptions", "{}"), "null");
  EXPECT_TRUE(stored().records.empty());
  EXPECT_FALSE(fs::exists(dir / "recordings/a.wav"));
  EXPECT_TRUE(fs::exists(dir / "recordings/.late.wav.part"));
  // Its record never came: the next start takes it.
  auto repaired = ts::reconcile_recordings(history, std::chrono::system_clock::now());
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_FALSE(fs::exists(dir / "recordings/.late.wav.part"));
}

TEST_F(HistoryCommands, AFailedClearRemovesNothing) {
  std::vector<TranscriptionRecord> records;
  for (int i = 0; i < 60; ++i) records.push_back(record("r" + std::to_string(i)));
  store_records(records);
  write_file(dir / "recordings/a.wav", "A");
  // The empty history is small; make even that write fail.
  {
    FileSizeLimit disk_full(16);
    EXPECT_TRUE(answer("clear_transcriptions", "{}").starts_with("error: Failed to write temporary"));
  }
  EXPECT_EQ(stored().records.size(), 60u);
  EXPECT_TRUE(fs::exists(dir / "recordings/a.wav"));
}

TEST_F(HistoryCommands, OutputDetailAndPreviewAnswers) {
  TranscriptionRecord plain = record("plain");
  TranscriptionRecord pending = record("pending", "processing", "voice_assistant");
  pending.output_summary = transcription_output::pending_output_summary();
  store_records({plain, pending});
  EXPECT_EQ(answer("get_transcription_output_detail", R"({"recordId":"plain"})"), "null");
  EXPECT_TRUE(answer("get_transcription_output_detail", R"({"recordId":"pending"})").starts_with(R"({"schema_version":1,)"));
  EXPECT_EQ(answer("get_transcription_output_detail", R"({"recordId":")" + std::string(129, 'a') + R"("})"),
            "error: Invalid record id");
  EXPECT_EQ(answer("get_transcription_output_asset", R"({"recordId":"pending","assetId":"a","variant":"original"})"),
            "error: Output history is unavailable");
  EXPECT_EQ(answer("get_transcription_output_asset", R"({"recordId":"pending","variant":"original"})"),
            "error: invalid args `assetId` for command `get_transcription_output_asset`: command "
            "get_transcription_output_asset missing required key assetId");
}

}  // namespace
