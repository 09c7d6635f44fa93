#include "history/transcription_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "history/history_commands.hpp"
#include "history/startup_repair.hpp"
#include "history/transcription_records.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "history_fixture.hpp"

namespace {

// A stored agent run whose conversation holds `messages` (a JSON array).
std::string run_record(std::string_view id, std::string_view messages) {
  return std::string(R"({"run_id":")") + std::string(id) +
         R"(","created_at":"2024-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":1,)"
         R"("usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,)"
         R"("llm_calls":0,"retries":0},"messages":)" +
         std::string(messages) + "}";
}

using namespace history_test;
using config::TranscriptionRecord;
using config::TranscriptionStore;
namespace ts = transcription_storage;

std::string doc(const std::string& record) { return R"({"version":"1.0","records":[)" + record + "]}"; }

constexpr const char* kMinimal = R"({"id":"a","text":"t","timestamp":1,"audio_file":"recordings/a.wav","duration_ms":2})";

// Every field of the record format, read by both loaders. "error: x" means
// the document does not read and the error begins with x; "dropped: x" that
// the document reads but its one record does not, with a fault beginning with
// x; otherwise the first record written compactly.
struct FormatCase {
  const char* name;
  std::string file;
  std::string expected;
};

std::vector<FormatCase> format_cases() {
  const std::string all =
      R"({"id":"a","text":"t","original_text":"o","normalized_text":"n","ai_corrected_text":"c",)"
      R"("ai_token_usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":0.5},)"
      R"("ai_duration_ms":18446744073709551615,"ai_model":"m","asr_provider":"p","asr_model":"am",)"
      R"("asr_duration_ms":7,"timestamp":-5,"audio_file":"recordings/a.wav","duration_ms":4294967295,)"
      R"("status":"error","error_message":"e","focus_info":{"app_name":"Mail","app_bundle_id":"b",)"
      R"("app_executable":"x","app_pid":4294967295,"window_id":9,"window_class":"c","window_title":"w"},)"
      R"("record_type":"voice_assistant","voice_instruction":"v","screenshot_path":"screenshots/s.jpg",)"
      R"("screenshot_paths":["screenshots/s.jpg"],"agent_run_id":"run_1","output_summary":{"schema_version":1,)"
      R"("attachment_count":2,"text_delivery":"paste_triggered","attachment_delivery":"partial",)"
      R"("send_verification":"unknown","detail_state":"available"}})";
  return {
      {"required keys only; status and type supplied", doc(kMinimal),
       R"({"id":"a","text":"t","timestamp":1,"audio_file":"recordings/a.wav","duration_ms":2,"status":"success","record_type":"voice_input"})"},
      {"all 23 fields at their widths", doc(all), all},
      {"nulls read as absent",
       doc(R"({"id":"a","text":"t","original_text":null,"ai_token_usage":null,"ai_duration_ms":null,"timestamp":1,)"
           R"("audio_file":"f","duration_ms":2,"focus_info":null,"agent_run_id":null,"output_summary":null})"),
       R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2,"status":"success","record_type":"voice_input"})"},
      {"unknown keys are dropped", doc(R"({"zzz":[1,{"x":2}],"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2})"),
       R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2,"status":"success","record_type":"voice_input"})"},
      {"credits keep their fraction form",
       doc(R"({"id":"a","text":"t","ai_token_usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":2},)"
           R"("timestamp":1,"audio_file":"f","duration_ms":2})"),
       R"({"id":"a","text":"t","ai_token_usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":2.0},)"
       R"("timestamp":1,"audio_file":"f","duration_ms":2,"status":"success","record_type":"voice_input"})"},
      {"an empty summary takes its defaults",
       doc(R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2,"output_summary":{}})"),
       R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2,"status":"success","record_type":"voice_input",)"
       R"("output_summary":{"schema_version":0,"attachment_count":0,"text_delivery":"","attachment_delivery":"",)"
       R"("send_verification":"","detail_state":""}})"},
      {"missing id", doc(R"({"text":"t","timestamp":1,"audio_file":"f","duration_ms":2})"), "dropped: missing field `id`"},
      {"missing text", doc(R"({"id":"a","timestamp":1,"audio_file":"f","duration_ms":2})"), "dropped: missing field `text`"},
      {"missing timestamp", doc(R"({"id":"a","text":"t","audio_file":"f","duration_ms":2})"),
       "dropped: missing field `timestamp`"},
      {"missing audio_file", doc(R"({"id":"a","text":"t","timestamp":1,"duration_ms":2})"),
       "dropped: missing field `audio_file`"},
      {"missing duration_ms", doc(R"({"id":"a","text":"t","timestamp":1,"audio_file":"f"})"),
       "dropped: missing field `duration_ms`"},
      {"repeated key", doc(R"({"id":"a","text":"t","text":"u","timestamp":1,"audio_file":"f","duration_ms":2})"),
       "dropped: duplicate field `text`"},
      {"wrong type", doc(R"({"id":"a","text":5,"timestamp":1,"audio_file":"f","duration_ms":2})"), "dropped: invalid type"},
      {"duration beyond 32 bits", doc(R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":4294967296})"),
       "dropped: invalid value"},
      {"fraction in an integer field", doc(R"({"id":"a","text":"t","timestamp":1.5,"audio_file":"f","duration_ms":2})"),
       "dropped: invalid type"},
      {"negative unsigned", doc(R"({"id":"a","text":"t","ai_duration_ms":-1,"timestamp":1,"audio_file":"f","duration_ms":2})"),
       "dropped: invalid value"},
      {"summary count beyond 32 bits",
       doc(R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2,"output_summary":{"attachment_count":4294967296}})"),
       "dropped: invalid value"},
      {"summary null text",
       doc(R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2,"output_summary":{"text_delivery":null}})"),
       "dropped: invalid type: null"},
      {"focus without app_name", doc(R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2,"focus_info":{}})"),
       "dropped: missing field `app_name`"},
      {"store without records", R"({"version":"1.0"})", "error: missing field `records`"},
      {"store without version", R"({"records":[]})", "error: missing field `version`"},
      {"empty file", "", "error: "},
      {"text after the document", doc(kMinimal) + " x", "error: trailing characters"},
  };
}

class StoreFormat : public HistoryTest {};

TEST_F(StoreFormat, BothLoadersReadEveryFieldAndRefuseTheSameFaults) {
  for (const auto& c : format_cases()) {
    SCOPED_TRACE(c.name);
    write_file(file(), c.file);
    logging::Capture log(logging::Level::Warn);
    auto read = ts::load_transcription_store_sync(history);
    bool fault = c.expected.starts_with("error: ");
    bool dropped = c.expected.starts_with("dropped: ");
    if (fault) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with("Failed to parse transcriptions: " + c.expected.substr(7))) << read.error();
    } else if (dropped) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_TRUE(read->records.empty());
      EXPECT_TRUE(log.contains("(first: " + c.expected.substr(9))) << testing::PrintToString(log.messages());
    } else {
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->records.size(), 1u);
      EXPECT_EQ(config::record::to_compact(read->records[0]), c.expected);
    }
    auto for_write = ts::load_transcription_store_for_write(history, file());
    ASSERT_TRUE(for_write) << for_write.error();
    if (fault) {
      // The bad file is kept aside and a new history begins.
      EXPECT_EQ(*for_write, ts::new_store());
      EXPECT_FALSE(fs::exists(file()));
    } else if (dropped) {
      // The file is kept aside as it was, and the records that read replace it.
      EXPECT_EQ(*for_write, ts::new_store());
      EXPECT_EQ(stored(), ts::new_store());
      auto aside = aside_files();
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_file(aside[0]), c.file);
    } else {
      ASSERT_EQ(for_write->records.size(), 1u);
      EXPECT_EQ(config::record::to_compact(for_write->records[0]), c.expected);
    }
    SetUp();
  }
}

TEST_F(StoreFormat, WrittenFormIsPrettyWithoutFinalNewlineAndOwnerOnly) {
  TranscriptionRecord r = record("a");
  r.text = "你好";
  ASSERT_TRUE(ts::write_transcription_store_atomic(history, file(), TranscriptionStore{"0.9", {r}}));
  std::string text = read_file(file());
  EXPECT_EQ(text, config::record::to_pretty(TranscriptionStore{"0.9", {r}}));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": \"0.9\",\n  \"records\": [\n    {\n      \"id\": \"a\","));
  EXPECT_NE(text.find("\"text\": \"你好\""), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_TRUE(temp_files().empty());
  ASSERT_TRUE(ts::write_transcription_store_atomic(history, file(), TranscriptionStore{"1.0", {}}));
  EXPECT_EQ(read_file(file()), "{\n  \"version\": \"1.0\",\n  \"records\": []\n}");
}

TEST_F(StoreFormat, MissingFileIsANewStoreAndNothingIsCreated) {
  auto read = ts::load_transcription_store_sync(history);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, ts::new_store());
  auto for_write = ts::load_transcription_store_for_write(history, file());
  ASSERT_TRUE(for_write);
  EXPECT_EQ(*for_write, ts::new_store());
  EXPECT_FALSE(fs::exists(file()));
}

class HistoryAtomicWrite : public HistoryTest {};

TEST_F(HistoryAtomicWrite, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile) {
  std::vector<TranscriptionRecord> many;
  for (int i = 0; i < 40; ++i) many.push_back(record("r" + std::to_string(i)));
  store_records({record("old")});
  std::string before = read_file(file());
  {
    FileSizeLimit disk_full(4096);
    auto written = ts::write_transcription_store_atomic(history, file(), TranscriptionStore{"1.0", many});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Failed to write temporary transcriptions file: ")) << written.error();
    EXPECT_NE(written.error().find(" at path \""), std::string::npos);
  }
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(temp_files().empty());
  // The next reader sees the old history, not what the failed write held.
  auto read = ts::load_transcription_store_sync(history);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->records.size(), 1u);
  EXPECT_EQ(read->records[0].id, "old");
}

TEST_F(HistoryAtomicWrite, ReplacingFailsCleanlyAndAPathNeedsAParent) {
  fs::create_directories(file() / "blocker");
  auto written = ts::write_transcription_store_atomic(history, file(), ts::new_store());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("Failed to replace transcriptions file atomically: ")) << written.error();
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(ts::write_transcription_store_atomic(history, "transcriptions.json", ts::new_store()).error(),
            "Transcriptions path has no parent directory");
}

TEST_F(HistoryAtomicWrite, FileTextAlwaysEqualsTheWholeStoreWrittenAfresh) {
  // Records unchanged since the last write reuse their text; what lands in the
  // file must still be exactly the store's pretty form, across outside edits.
  for (int i = 0; i < 3; ++i) {
    ts::NewTranscription n;
    n.wav = wav_of(480);
    n.result.text = "line " + std::to_string(i);
    ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
  }
  auto check = [&] { EXPECT_EQ(read_file(file()), config::record::to_pretty(stored())); };
  check();
  auto first = stored().records[2].id;
  ASSERT_TRUE(ts::update_transcription(history, first, update_of("changed", "success")));
  check();
  auto outside = stored();
  outside.records.push_back(record("edited-outside"));
  outside.records[0].text = "edited too";
  write_file(file(), config::record::to_pretty(outside));
  ts::NewTranscription n;
  n.wav = wav_of(10);
  n.result.text = "after the edit";
  ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
  check();
  auto now = stored();
  ASSERT_EQ(now.records.size(), 5u);
  EXPECT_EQ(now.records[1].text, "edited too");
  EXPECT_EQ(now.records[4].id, "edited-outside");
}

class BadHistoryFile : public HistoryTest {};

TEST_F(BadHistoryFile, IsMovedAsideWithItsOutputsAndANewHistoryBegins) {
  write_file(file(), "{ not json");
  write_file(dir / "history_outputs" / "r1" / "manifest.json", "{}");
  auto read = ts::load_transcription_store_sync(history);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Failed to parse transcriptions: "));

  ts::NewTranscription n;
  n.wav = wav_of(48000);
  n.result.text = "kept";
  auto saved = ts::save_transcription(history, std::move(n));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(stored().records.size(), 1u);
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 2u);
  std::sort(aside.begin(), aside.end());
  EXPECT_TRUE(aside[0].filename().string().starts_with("history_outputs.corrupt-"));
  EXPECT_TRUE(fs::exists(aside[0] / "r1" / "manifest.json"));
  EXPECT_TRUE(aside[1].filename().string().starts_with("transcriptions.json.corrupt-"));
  EXPECT_EQ(read_file(aside[1]), "{ not json");
}

TEST_F(BadHistoryFile, AHistoryNameThatHoldsNoFileIsNeitherWaitedOnNorTakenAsEmpty) {
  // Taken as a new history, it would be written over, and every recording
  // would look unnamed to the start-up repair.
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(48);
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  };
  const Case cases[] = {
      {"a FIFO nobody writes to", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::empty_directory(dir);
    ts::History h;
    write_file(dir / "recordings" / "earlier.wav", "RIFF");
    fs::last_write_time(dir / "recordings" / "earlier.wav", std::chrono::file_clock::from_sys(old));
    c.make(file());
    auto listed = ts::list_transcriptions_json_sync(h);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("Failed to read transcriptions: ")) << listed.error();
    ts::NewTranscription n;
    n.wav = wav_of(10);
    n.result.text = "said";
    EXPECT_FALSE(ts::save_transcription(h, std::move(n)));
    EXPECT_FALSE(ts::reconcile_recordings(h, std::chrono::system_clock::now()));
    EXPECT_FALSE(fs::is_regular_file(file())) << "left as it was";
    EXPECT_TRUE(fs::exists(dir / "recordings" / "earlier.wav"));
    EXPECT_TRUE(aside_files().empty());
  }
}

TEST_F(BadHistoryFile, OneUnreadableRecordIsDroppedAndTheOthersStay) {
  const std::string original = doc(std::string(R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2},)") +
                                   R"({"id":"b","text":5,"timestamp":1,"audio_file":"f","duration_ms":2},)" +
                                   R"({"id":"c","text":"t","timestamp":1,"audio_file":"f","duration_ms":2})");
  write_file(file(), original);
  write_file(dir / "history_outputs" / "a" / "manifest.json", "{}");
  auto read = ts::load_transcription_store_sync(history);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->records.size(), 2u);
  EXPECT_EQ(read->records[0].id, "a");
  EXPECT_EQ(read->records[1].id, "c");
  EXPECT_TRUE(aside_files().empty()) << "reading changes nothing";

  ts::NewTranscription n;
  n.wav = wav_of(48000);
  n.result.text = "new";
  ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
  auto now = stored();
  ASSERT_EQ(now.records.size(), 3u);
  EXPECT_EQ(now.records[1].id, "a");
  EXPECT_EQ(now.records[2].id, "c");
  auto aside = aside_files();
  ASSERT_EQ(aside.size(), 1u) << "the outputs of the kept records stay where they are";
  EXPECT_EQ(read_file(aside[0]), original);
  EXPECT_TRUE(fs::exists(dir / "history_outputs" / "a" / "manifest.json"));
}

TEST_F(BadHistoryFile, BytesThatAreNotUtf8InAStoredRecordAreReplacedAndNothingIsLost) {
  // Written by an earlier version that copied a service's bytes unchecked.
  const std::string original =
      doc(std::string(R"({"id":"a","text":"Transcription failed: )") + "\xff\xfe" +
          R"(","timestamp":1,"audio_file":"f","duration_ms":2,"status":"error"},)" +
          R"({"id":"b","text":"t","timestamp":1,"audio_file":"f","duration_ms":2})");
  write_file(file(), original);
  auto edit = ts::load_transcription_store_for_write(history, file());
  ASSERT_TRUE(edit) << edit.error();
  ASSERT_EQ(edit->records.size(), 2u);
  EXPECT_EQ(edit->records[0].text, "Transcription failed: \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(stored().records.size(), 2u);
  ASSERT_EQ(aside_files().size(), 1u);
  EXPECT_EQ(read_file(aside_files()[0]), original);
}

TEST_F(BadHistoryFile, AServiceReplyThatIsNotUtf8KeepsTheVisibleHistory) {
  // A custom speech service answered {"text":"\xff\xfe"}: the reader's error
  // quotes those bytes, and the error record carries the error.
  auto reply = json_input::parse("{\"text\":\"\xff\xfe\"}", json_input::kServiceReply);
  ASSERT_FALSE(reply);
  std::vector<std::int16_t> samples(4800, 0);
  auto failed = ts::save_transcription_with_error(history, samples, "error decoding response body: " + reply.error(),
                                                  std::nullopt);
  ASSERT_TRUE(failed) << failed.error();
  ts::NewTranscription n;
  n.wav = wav_of(48000);
  n.result.text = "next";
  ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
  ASSERT_EQ(stored().records.size(), 2u);
  EXPECT_TRUE(aside_files().empty());

  // Bytes that reach a record some other way are made valid by the writer.
  ASSERT_TRUE(ts::save_transcription_with_error(history, samples, "raw \xC3", std::nullopt));
  auto now = stored();
  ASSERT_EQ(now.records.size(), 3u);
  EXPECT_EQ(now.records[0].error_message, "raw \xEF\xBF\xBD");
  EXPECT_TRUE(aside_files().empty());
}

TEST_F(BadHistoryFile, AnUnreadableFileIsNeverReplaced) {
  fs::create_directories(file());  // reading a directory fails
  auto read = ts::load_transcription_store_for_write(history, file());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("Failed to read transcriptions: ")) << read.error();
  EXPECT_TRUE(fs::is_directory(file()));
}

class ScreenshotPaths : public HistoryTest {};

TEST_F(ScreenshotPaths, KeyPressScreenshotFirstThenTheRunsImagesOnceEachTrimmed) {
  write_file(dir / "agent_runs" / "run_1.json",
             run_record("run_1", R"([{"role":"user","images":["screenshots/a.jpg"," screenshots/b.jpg "]},)"
                                 R"({"role":"assistant"},{"role":"tool","images":["screenshots/b.jpg","  ","screenshots/c.jpg"]}])"));
  struct Case {
    std::optional<std::string> screenshot;
    std::optional<std::string> run;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {}},
      {"  screenshots/k.jpg ", std::nullopt, {"screenshots/k.jpg"}},
      {"   ", std::nullopt, {}},
      {"screenshots/b.jpg", "run_1", {"screenshots/b.jpg", "screenshots/a.jpg", "screenshots/c.jpg"}},
      {"screenshots/k.jpg", "run_missing", {"screenshots/k.jpg"}},
      {std::nullopt, "../run_1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ts::collect_record_screenshot_paths(dir, c.screenshot, c.run), c.expected);
  }
}

TEST_F(ScreenshotPaths, ReadingFillsMissingListsWithoutWritingThem) {
  write_file(dir / "agent_runs" / "run_2.json", run_record("run_2", R"([{"role":"user","images":["screenshots/r.jpg"]}])"));
  TranscriptionRecord a = record("a");
  a.screenshot_path = "screenshots/k.jpg";
  a.agent_run_id = "run_2";
  TranscriptionRecord b = record("b");
  b.screenshot_path = "screenshots/k.jpg";
  b.screenshot_paths = {"screenshots/own.jpg"};
  store_records({a, b});
  std::string before = read_file(file());
  auto read = ts::load_transcription_store_sync(history);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->records[0].screenshot_paths, (std::vector<std::string>{"screenshots/k.jpg", "screenshots/r.jpg"}));
  EXPECT_EQ(read->records[1].screenshot_paths, std::vector<std::string>{"screenshots/own.jpg"});
  EXPECT_EQ(read_file(file()), before);
}

class HistoryList : public HistoryTest {
 protected:
  // The list command's text must always be the store as read, written compactly.
  void expect_list_is_the_store() {
    auto listed = ts::list_transcriptions_json_sync(history);
    ASSERT_TRUE(listed) << listed.error();
    auto store = ts::load_transcription_store_sync(history);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(*listed, config::record::to_compact(*store));
  }
};

TEST_F(HistoryList, FollowsEveryWriterOutsideEditsAndTheRunsItsScreenshotsComeFrom) {
  expect_list_is_the_store();  // no file yet
  EXPECT_FALSE(fs::exists(file()));
  const fs::path run = dir / "agent_runs" / "run_3.json";
  write_file(run, run_record("run_3", R"([{"role":"user","images":["screenshots/r.jpg"]}])"));
  TranscriptionRecord from_run = record("from-run");
  from_run.agent_run_id = "run_3";
  TranscriptionRecord key_press = record("key-press");
  key_press.screenshot_path = "screenshots/k.jpg";
  TranscriptionRecord own = record("own");
  own.screenshot_paths = {"screenshots/own.jpg"};
  store_records({from_run, key_press, own, record("plain")});
  expect_list_is_the_store();
  expect_list_is_the_store();  // the kept text

  // The run is another file: a later image shows without a change to the history.
  write_file(run, run_record("run_3", R"([{"role":"user","images":["screenshots/r.jpg","screenshots/s.jpg"]}])"));
  auto listed = ts::list_transcriptions_json_sync(history);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("screenshots/s.jpg"), std::string::npos);
  expect_list_is_the_store();

  ts::NewTranscription n;
  n.wav = wav_of(480);
  n.result.text = "saved after the list";
  auto saved = ts::save_transcription(history, std::move(n));
  ASSERT_TRUE(saved) << saved.error();
  expect_list_is_the_store();
  ASSERT_TRUE(ts::update_transcription(history, "plain", update_of("changed", "success")));
  expect_list_is_the_store();
  ASSERT_TRUE(ts::delete_transcription(history, "key-press"));
  expect_list_is_the_store();

  auto outside = stored();
  outside.records[0].text = "edited outside";
  outside.version = "1.1";
  write_file(file(), config::record::to_pretty(outside));
  expect_list_is_the_store();
  listed = ts::list_transcriptions_json_sync(history);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("edited outside"), std::string::npos);

  ASSERT_TRUE(ts::clear_transcriptions(history));
  expect_list_is_the_store();
  write_file(file(), "{ not json");
  listed = ts::list_transcriptions_json_sync(history);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().starts_with("Failed to parse transcriptions: ")) << listed.error();
}

// Once the history has been read, its own saves and lists never read the
// whole file again: each write keeps the version it put in place.
TEST_F(HistoryList, OwnSavesAndListsDoNotReadTheFileAgain) {
  store_records({record("a"), record("b")});
  ASSERT_TRUE(ts::list_transcriptions_json_sync(history));
  const std::uint64_t first = history.parses();
  for (int round = 0; round < 3; ++round) {
    ts::NewTranscription n;
    n.wav = wav_of(480);
    n.result.text = "saved " + std::to_string(round);
    auto saved = ts::save_transcription(history, std::move(n));
    ASSERT_TRUE(saved) << saved.error();
    auto listed = ts::list_transcriptions_json_sync(history);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(listed->find("saved " + std::to_string(round)), std::string::npos);
  }
  EXPECT_EQ(history.parses(), first);

  // A file replaced from outside is still read again.
  auto outside = stored();
  outside.records[0].text = "edited outside";
  write_file(file(), config::record::to_pretty(outside));
  auto listed = ts::list_transcriptions_json_sync(history);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find("edited outside"), std::string::npos);
  EXPECT_EQ(history.parses(), first + 1);
}

// A list makes the text of each record once: later lists, and the versions
// that saves write between them, keep the texts of the records they do not
// touch, however many saves come between two lists.
TEST_F(HistoryList, OnlyTheRecordsASaveWroteAreMadeAgainForTheList) {
  std::vector<TranscriptionRecord> records;
  for (int i = 0; i < 20; ++i) records.push_back(record("r" + std::to_string(i)));
  store_records(records);
  ASSERT_TRUE(ts::list_transcriptions_json_sync(history));
  ASSERT_EQ(history.listed_texts(), 20u);
  for (int saves : {1, 2, 3}) {
    SCOPED_TRACE(saves);
    const std::uint64_t before = history.listed_texts();
    for (int i = 0; i < saves; ++i) {
      ts::NewTranscription n;
      n.wav = wav_of(480);
      n.result.text = "saved " + std::to_string(i);
      ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
    }
    expect_list_is_the_store();
    EXPECT_EQ(history.listed_texts() - before, static_cast<std::uint64_t>(saves));
  }
  // Changes here and there, none listed until the last: the unchanged
  // records between them are still the list's own texts, in their places.
  const std::uint64_t before = history.listed_texts();
  ASSERT_TRUE(ts::update_transcription(history, "r3", update_of("changed", "success")));
  ASSERT_TRUE(ts::delete_transcription(history, "r0"));
  ASSERT_TRUE(ts::delete_transcription(history, "r19"));
  ts::NewTranscription n;
  n.wav = wav_of(480);
  n.result.text = "saved last";
  ASSERT_TRUE(ts::save_transcription(history, std::move(n)));
  ASSERT_TRUE(ts::update_transcription(history, "r10", update_of("changed too", "success")));
  expect_list_is_the_store();
  EXPECT_EQ(history.listed_texts() - before, 3u);
  expect_list_is_the_store();
  EXPECT_EQ(history.listed_texts() - before, 3u) << "a list of the same version makes nothing";
}

class RecordPaths : public HistoryTest {};

TEST_F(RecordPaths, AudioAndScreenshotPathsMustStayInsideTheirFolders) {
  struct Case {
    const char* path;
    bool audio_ok;
    bool screenshot_ok;
  };
  const Case cases[] = {
      {"recordings/1_a.wav", true, false},
      {"screenshots/agent_1_a.jpg", false, true},
      {"screenshots/sub/x.jpg", false, true},
      {"/etc/passwd", false, false},
      {"recordings/../transcriptions.json", false, false},
      {"screenshots/../transcriptions.json", false, false},
      {"screenshots/a..b.jpg", false, false},
      {"recordings/sub/a.wav", false, false},
      {"recordings/", false, false},
      {"recordings", false, false},
      {"", false, false},
      {"other/a.wav", false, false},
      {"./recordings/a.wav", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ts::checked_audio_file(c.path).has_value(), c.audio_ok);
    EXPECT_EQ(ts::removable_screenshot_path(c.path).has_value(), c.screenshot_ok);
  }
}

TEST_F(RecordPaths, RecordingAudioIsReadOnlyWithoutLinks) {
  test_support::TempDir outside;
  write_file(outside / "secret.wav", "SECRET");
  write_file(dir / "recordings" / "plain.wav", "RIFF");
  fs::create_symlink(outside / "secret.wav", dir / "recordings" / "link.wav");
  EXPECT_EQ(*ts::read_recording_audio(dir, "recordings/plain.wav"), (std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}));
  EXPECT_EQ(ts::read_recording_audio(dir, "recordings/link.wav").error(), "Audio file not found: recordings/link.wav");
  EXPECT_EQ(ts::read_recording_audio(dir, "recordings/gone.wav").error(), "Audio file not found: recordings/gone.wav");
  EXPECT_EQ(ts::read_recording_audio(dir, "/etc/hostname").error(), "Audio file not found: /etc/hostname");
  // A second name of a file elsewhere, and a FIFO that would wait for a writer.
  fs::create_hard_link(outside / "secret.wav", dir / "recordings" / "hard.wav");
  ASSERT_EQ(::mkfifo((dir / "recordings" / "pipe.wav").c_str(), 0600), 0);
  for (const char* name : {"recordings/hard.wav", "recordings/pipe.wav"}) {
    SCOPED_TRACE(name);
    auto read = ts::read_recording_audio(dir, name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::string("Audio file not found: ") + name);
  }
  fs::create_directories(dir / "screenshots");
  fs::create_hard_link(outside / "secret.wav", dir / "screenshots" / "hard.jpg");
  EXPECT_FALSE(ts::read_screenshot_image(dir, "screenshots/hard.jpg"));
  fs::remove_all(dir / "recordings");
  fs::create_directory_symlink(outside.path(), dir / "recordings");
  EXPECT_EQ(ts::read_recording_audio(dir, "recordings/secret.wav").error(),
            "Audio file not found: recordings/secret.wav");
}

class HistoryConcurrency : public HistoryTest {};

TEST_F(HistoryConcurrency, SavesAtTheSameMomentAllEndInTheFile) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 5; ++i) {
        ts::NewTranscription n;
        n.wav = wav_of(100);
        n.result.text = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(ts::save_transcription(history, std::move(n)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto store = stored();
  EXPECT_EQ(store.records.size(), 30u);
  std::set<std::string> ids;
  for (const auto& r : store.records) ids.insert(r.id);
  EXPECT_EQ(ids.size(), 30u);
}

// ------------------------------------------------------------ a history near its size cap

// What `work` adds to this process's resident memory at its peak, run in a
// child process of its own whose peak is first set back to what it holds.
struct AddedPeak {
  bool done = false;
  double mb = 0;
};
AddedPeak added_peak_in_child(const std::function<bool()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto kb_of = [](std::string_view key) -> long {
      std::ifstream status("/proc/self/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::atol(line.c_str() + key.size());
      }
      return -1;
    };
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
    const long before = kb_of("VmHWM:");
    const bool done = work();
    const long peak = kb_of("VmHWM:");
    const std::string answer = std::to_string(done) + " " + std::to_string(peak - before);
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  AddedPeak out;
  long kb = 0;
  int done = 0;
  if (std::sscanf(answer.c_str(), "%d %ld", &done, &kb) == 2) out = {done == 1, static_cast<double>(kb) / 1024.0};
  return out;
}

// About `bytes` of history in the writer's layout, long dictations in Chinese.
std::string history_of_size(std::size_t bytes) {
  std::string sentence;
  while (sentence.size() < 1800) sentence += "今天下午三点在会议室讨论第二季度的预算安排，请大家准时参加。";
  std::string out = "{\n  \"version\": \"1.0\",\n  \"records\": [";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    out += fmt::format(R"({{"id": "rec-{}", "text": "{}", "original_text": "{}", "timestamp": {}, )"
                       R"("audio_file": "recordings/rec-{}.wav", "duration_ms": 61000, "status": "success"}})",
                       i, sentence, sentence, 1700000000 + i, i);
  }
  out += "\n  ]\n}";
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

class HistoryNearItsCap : public HistoryTest {};

// A history near its size cap that a crash left cut short or zeroed: the
// start reads it with no more memory than the file itself plus a bound, or
// than the same history whole, in a child process each.
TEST_F(HistoryNearItsCap, ADamagedOneCostsLittleMoreThanItsSizeAtStart) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's own memory hides the reader's";
  constexpr std::size_t kBytes = 200u << 20;
  constexpr double kBoundMb = 64;
  auto start = [this] { return ts::reconcile_stale_voice_assistant_processing_records(history).has_value(); };
  double whole_mb = 0, cut_mb = 0, zeroed_mb = 0;
  {
    std::string text = history_of_size(kBytes);
    write_file(file(), text);
    // Cut inside the last record's text, in the middle of a character.
    std::size_t cut = text.rfind("会议室") + 1;
    text.resize(cut);
    auto whole = added_peak_in_child(start);
    ASSERT_TRUE(whole.done);
    whole_mb = whole.mb;
    test_support::empty_directory(dir);
    write_file(file(), text);
  }
  auto cut = added_peak_in_child(start);
  ASSERT_TRUE(cut.done);
  cut_mb = cut.mb;
  test_support::empty_directory(dir);
  {
    std::ofstream(file(), std::ios::binary).close();
    fs::resize_file(file(), kBytes);  // zeros
  }
  auto zeroed = added_peak_in_child(start);
  ASSERT_TRUE(zeroed.done);
  zeroed_mb = zeroed.mb;
  const double file_mb = static_cast<double>(kBytes) / (1 << 20);
  // A file of zeros holds no record: its read is the whole cost.
  EXPECT_LE(zeroed_mb, file_mb + kBoundMb) << "zeroed: " << zeroed_mb << " MB for a file of " << file_mb << " MB";
  // A cut one is read as far as it goes, as a whole one is read, at no more
  // cost; copies of its text, its bytes made valid, are not made.
  EXPECT_LE(cut_mb, whole_mb + kBoundMb) << "cut: " << cut_mb << " MB, the same history whole: " << whole_mb << " MB";
}

}  // namespace
