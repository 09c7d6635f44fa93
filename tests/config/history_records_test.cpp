#include "config/history_records.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "record_forms.hpp"

namespace {

using namespace config;
namespace record = config::record;

TEST(TranscriptionRecord, WritesOnlyPresentOptionalKeysInStoredOrder) {
  TranscriptionRecord r;
  r.id = "r1";
  r.text = "hello";
  r.timestamp = -5;
  r.audio_file = "recordings/r1.wav";
  r.duration_ms = 1200;
  EXPECT_EQ(record::to_compact(r),
            R"({"id":"r1","text":"hello","timestamp":-5,"audio_file":"recordings/r1.wav",)"
            R"("duration_ms":1200,"status":"success","record_type":"voice_input"})");
  r.screenshot_path = "s.png";
  r.screenshot_paths = {"a.png"};
  r.agent_run_id = "run";
  r.ai_token_usage = TokenUsage{1, 2, 3, std::numeric_limits<double>::infinity()};
  r.focus_info = FocusInfo{"Notes", std::nullopt, std::nullopt, 42u, std::nullopt, std::nullopt, "t"};
  r.output_summary = TranscriptionOutputSummary{1, 0, "pasted", "none", "skipped", "complete"};
  EXPECT_EQ(record::to_compact(r),
            R"({"id":"r1","text":"hello","ai_token_usage":{"prompt_tokens":1,"completion_tokens":2,)"
            R"("total_tokens":3,"credits":null},"timestamp":-5,"audio_file":"recordings/r1.wav",)"
            R"("duration_ms":1200,"status":"success","focus_info":{"app_name":"Notes","app_pid":42,)"
            R"("window_title":"t"},"record_type":"voice_input","screenshot_path":"s.png",)"
            R"("screenshot_paths":["a.png"],"agent_run_id":"run","output_summary":{"schema_version":1,)"
            R"("attachment_count":0,"text_delivery":"pasted","attachment_delivery":"none",)"
            R"("send_verification":"skipped","detail_state":"complete"}})");
}

TEST(TranscriptionRecord, OlderRecordsGetStatusAndTypeAndTheStoreRoundTrips) {
  auto store = record::from_text<TranscriptionStore>(
      R"({"version":"2","records":[{"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":2}]})");
  ASSERT_TRUE(store) << store.error();
  ASSERT_EQ(store->records.size(), 1u);
  EXPECT_EQ(store->records[0].status, "success");
  EXPECT_EQ(store->records[0].record_type, "voice_input");
  std::string written = record::to_pretty(*store);
  auto back = record::from_text<TranscriptionStore>(written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *store);
  EXPECT_EQ(record::to_pretty(TranscriptionStore{"2", {}}), "{\n  \"version\": \"2\",\n  \"records\": []\n}");
}

TEST(FocusInfo, ObjectAndArrayFormsOfTheSnapshot) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"app_name":"Mail"})", R"({"app_name":"Mail"})"},
      {R"({"app_bundle_id":"x"})", "error: missing field `app_name`"},
      {R"(["Mail",null,"/usr/bin/mail",4294967295,null,"cls",null])",
       R"({"app_name":"Mail","app_executable":"/usr/bin/mail","app_pid":4294967295,"window_class":"cls"})"},
      {R"([null,null,null,null,null,null,null])", "error: invalid type: null, expected a string"},
      {R"(["Mail",null,null,null,null,null])", "error: invalid length 6, expected struct FocusInfo with 7 elements"},
      {R"(["Mail",null,null,-1,null,null,null])", "error: invalid value: integer `-1`, expected u32"},
      {R"(["Mail",null,null,null,null,null,null,null])", "error: invalid length 8, expected fewer elements in array"},
      {"true", "error: invalid type: boolean `true`, expected struct FocusInfo"},
  };
  for (const auto& [json, expected] : cases) {
    record_forms::expect_all_forms<FocusInfo>(
        json, expected, expected.find("fewer elements") != std::string::npos ? "error: trailing characters" : "");
  }
}

}  // namespace
