#include "run_records/run_store.hpp"

#include <gmock/gmock.h>

#include "base/edition.hpp"
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace {

// The load errors in the edition's language.
const std::string kReadFailed(edition::text("无法读取 Agent 链路记录: ", "Could not read the Agent run record: "));
const std::string kMalformed(edition::text("Agent 链路记录格式错误: ", "The Agent run record is malformed: "));

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
namespace rp = run_records;
namespace types = run_records;
namespace record = config::record;

types::AgentRunDetail full_record() {
  types::AgentRunDetail r;
  r.run_id = "run_1700000000000_0000beef";
  r.created_at = "2024-03-09T07:05:04.250+00:00";
  r.model = "gpt-5.4";
  r.provider = "openai";
  r.iterations = 2;
  r.usage = {100, 20, 5, 1.5, 1, 30, 2, 0};
  types::NormalizedMessage user;
  user.role = "user";
  user.text = "你好\n\"x\"\t\x01";
  user.images = {"/shots/a.jpg"};
  types::NormalizedMessage assistant;
  assistant.role = "assistant";
  assistant.iteration = 1;
  assistant.tool_calls = {{"c1", "read_file", R"({"path":"a"})"}};
  types::NormalizedMessage tool;
  tool.role = "tool";
  tool.iteration = 1;
  tool.text = "ok";
  tool.tool_call_id = "c1";
  tool.tool_name = "read_file";
  r.messages = {user, assistant, tool};
  types::AgentRunConfigTrace snapshot;
  snapshot.provider = "openai";
  snapshot.model = "gpt-5.4";
  snapshot.base_endpoint_redacted = "https://api.openai.com/v1";
  snapshot.event_profile = "VoiceAssistant";
  snapshot.wrap_visual_context = true;
  snapshot.tool_count = 12;
  snapshot.context_image_paths = {"/shots/a.jpg"};
  snapshot.proxy_mode = "none";
  snapshot.http_route = "direct";
  r.config_snapshot = snapshot;
  types::LlmCallTrace call;
  call.phase = "agent_loop";
  call.iteration = 1;
  call.provider = "openai";
  call.model = "gpt-5.4";
  call.url_redacted = "https://api.openai.com/v1/responses";
  call.request_body = json{{"model", "gpt-5.4"}, {"input", json::array()}};
  call.status = 200;
  call.duration_ms = 12;
  call.response_body = json{{"output", json::array()}};
  call.proxy_mode = "none";
  call.http_route = "direct";
  r.llm_calls = {call};
  types::ToolExecutionTrace exec;
  exec.iteration = 1;
  exec.call_id = "c1";
  exec.tool_name = "read_file";
  exec.arguments = json{{"path", "a"}};
  exec.status = "ok";
  exec.title = "read_file: a";
  exec.output = "ok";
  exec.preview = "ok";
  exec.duration_ms = 30;
  r.tool_executions = {exec};
  types::AgentRuntimeTraceEvent delivery;
  delivery.event = "final_delivery";
  delivery.iteration = 2;
  delivery.message = "direct_text_response";
  delivery.metadata = json{{"text_chars", 2}, {"output_mode", "paste_at_cursor"}};
  r.runtime_events = {delivery};
  types::LocalCodexTraceEvent codex;
  codex.method = "turn/start";
  codex.direction = "client_request";
  codex.params = json{{"a", 1}};
  r.codex_events = {codex};
  return r;
}

const char* kFullRecordText =
    R"({"run_id":"run_1700000000000_0000beef","created_at":"2024-03-09T07:05:04.250+00:00","model":"gpt-5.4",)"
    R"("provider":"openai","iterations":2,"usage":{"input_tokens":100,"output_tokens":20,"cache_read_tokens":5,)"
    R"("credits":1.5,"tool_calls":1,"tool_duration_ms":30,"llm_calls":2,"retries":0},"messages":[{"role":"user",)"
    R"("text":"你好\n\"x\"\t\u0001","images":["/shots/a.jpg"]},{"role":"assistant","iteration":1,"tool_calls":)"
    R"([{"id":"c1","name":"read_file","arguments_json":"{\"path\":\"a\"}"}]},{"role":"tool","iteration":1,)"
    R"("text":"ok","tool_call_id":"c1","tool_name":"read_file"}],"config_snapshot":{"provider":"openai",)"
    R"("model":"gpt-5.4","base_endpoint_redacted":"https://api.openai.com/v1","event_profile":"VoiceAssistant",)"
    R"("wrap_visual_context":true,"tool_count":12,"context_image_paths":["/shots/a.jpg"],"proxy_mode":"none",)"
    R"("http_route":"direct"},"llm_calls":[{"phase":"agent_loop","iteration":1,"attempt":1,"provider":"openai",)"
    R"("model":"gpt-5.4","url_redacted":"https://api.openai.com/v1/responses","request_body":{"input":[],)"
    R"("model":"gpt-5.4"},"status":200,"duration_ms":12,"response_body":{"output":[]},"proxy_mode":"none",)"
    R"("http_route":"direct"}],"tool_executions":[{"iteration":1,"call_id":"c1","tool_name":"read_file",)"
    R"("arguments":{"path":"a"},"status":"ok","title":"read_file: a","output":"ok","preview":"ok",)"
    R"("truncated":false,"duration_ms":30,"screenshot_paths":[]}],"runtime_events":[{"event":"final_delivery",)"
    R"("iteration":2,"message":"direct_text_response","metadata":{"output_mode":"paste_at_cursor",)"
    R"("text_chars":2}}],"codex_events":[{"method":"turn/start","direction":"client_request","params":{"a":1}}]})";

const char* kMinimalRecordText =
    R"({"run_id":"run_1_00000000","created_at":"2024-01-01T00:00:00+00:00","model":"m","provider":"p",)"
    R"("iterations":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,)"
    R"("tool_duration_ms":0,"llm_calls":0,"retries":0},"messages":[]})";

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RunRecord, WritesTheWholeRecordByteForByteAndReadsItBack) {
  EXPECT_EQ(rp::serialize_run(full_record()), kFullRecordText);
  auto back = record::from_text<types::AgentRunDetail>(kFullRecordText);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full_record());
  EXPECT_EQ(rp::serialize_run(*back), kFullRecordText);
}

TEST(RunRecord, ARunWithoutTracesLeavesTheListsOutAndReadsThemEmpty) {
  auto back = record::from_text<types::AgentRunDetail>(kMinimalRecordText);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->llm_calls.empty() && back->tool_executions.empty() && back->runtime_events.empty() &&
              back->codex_events.empty());
  EXPECT_FALSE(back->config_snapshot);
  EXPECT_EQ(rp::serialize_run(*back), kMinimalRecordText);
}

TEST(RunRecord, NullCreditsReadAsNoneAndAreDroppedOnRewrite) {
  auto text = replaced(kMinimalRecordText, R"("tool_calls":0,)", R"("credits":null,"tool_calls":0,)");
  auto back = record::from_text<types::AgentRunDetail>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->usage.credits);
  EXPECT_EQ(rp::serialize_run(*back), kMinimalRecordText);
}

TEST(RunRecord, FreeJsonValuesAreWrittenWithSortedKeysAndUnknownKeysAreDropped) {
  auto text = replaced(kFullRecordText, R"("request_body":{"input":[],"model":"gpt-5.4"})",
                       R"("request_body":{"model":"gpt-5.4","input":[]})");
  text = replaced(text, R"("run_id":)", R"("extra_top":{"x":1},"run_id":)");
  auto back = record::from_text<types::AgentRunDetail>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(rp::serialize_run(*back), kFullRecordText);
}

TEST(RunRecord, RefusesTheWholeFileForOneBrokenRule) {
  const std::string base = kFullRecordText;
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `run_id`"},
      {"5", "invalid type: integer `5`, expected struct AgentRunDetail"},
      {replaced(base, R"("iterations":2,)", ""), "missing field `iterations`"},
      {replaced(kMinimalRecordText, R"(,"messages":[])", ""), "missing field `messages`"},
      {replaced(base, R"("iterations":2,)", R"("iterations":4294967296,)"),
       "invalid value: integer `4294967296`, expected u32"},
      {replaced(base, R"({"run_id":"run_1700000000000_0000beef",)", R"({"run_id":"a","run_id":"b",)"),
       "duplicate field `run_id`"},
      {replaced(base, R"("input_tokens":100,)", ""), "missing field `input_tokens`"},
      {replaced(base, R"({"role":"user",)", R"({"Role":"user",)"), "missing field `role`"},
      {replaced(base, R"({"role":"user",)", R"({"role":"user","role":"user",)"), "duplicate field `role`"},
      {replaced(base, R"("images":["/shots/a.jpg"])", R"("images":null)"), "invalid type: null, expected a sequence"},
      {replaced(base, R"("role":"assistant","iteration":1)", R"("role":"assistant","iteration":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {replaced(base, R"("role":"assistant","iteration":1)", R"("role":"assistant","iteration":1.5)"),
       "invalid type: floating point `1.5`, expected u32"},
      {replaced(base, R"("messages":[{"role":"user",)", R"("messages":[["user",null,null,[],[],null],{"role":"user",)"),
       "invalid length 6, expected struct NormalizedMessage with 7 elements"},
      {replaced(base, R"(,"arguments_json":"{\"path\":\"a\"}")", ""), "missing field `arguments_json`"},
      {replaced(base, R"(,"screenshot_paths":[])", ""), "missing field `screenshot_paths`"},
      {replaced(base, R"("truncated":false,)", R"("output_mode":"paste","truncated":false,)"),
       "unknown variant `paste`"},
      {replaced(base, R"("attempt":1,)", R"("attempt":-1,)"), "invalid value: integer `-1`, expected u32"},
      {replaced(base, R"("attempt":1,)", R"("attempt":1.5,)"), "invalid type: floating point `1.5`, expected u32"},
      {replaced(base, R"("status":200,)", R"("status":70000,)"), "invalid value: integer `70000`, expected u16"},
      {replaced(base, R"("duration_ms":12,"response_body":{"output":[]},"proxy_mode":"none",)",
                R"("duration_ms":12,"response_body":{"output":[]},)"),
       "missing field `proxy_mode`"},
      {replaced(base, R"("tool_count":12,)", ""), "missing field `tool_count`"},
      {replaced(base, R"({"event":"final_delivery",)", R"({)"), "missing field `event`"},
  };
  for (const auto& [text, error] : cases) {
    auto r = record::from_text<types::AgentRunDetail>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error(), StartsWith(error)) << text;
    EXPECT_THAT(r.error(), HasSubstr(" at line 1 column ")) << text;
  }
}

TEST(RunRecord, EntriesReadFromTheirSmallestAndArrayForms) {
  auto message = record::from_text<types::NormalizedMessage>(R"({"role":"user"})");
  ASSERT_TRUE(message) << message.error();
  types::NormalizedMessage only_role;
  only_role.role = "user";
  EXPECT_EQ(*message, only_role);
  auto array = record::from_text<types::NormalizedMessage>(R"(["tool",2,"t",[],[],"c1","shell"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->tool_name, "shell");
  auto event = record::from_text<types::AgentRuntimeTraceEvent>(R"({"event":"x"})");
  ASSERT_TRUE(event);
  auto exec = record::from_text<types::ToolExecutionTrace>(
      R"({"call_id":"c","tool_name":"t","arguments":null,"status":"ok","title":"","output":"","preview":"",)"
      R"("truncated":false,"duration_ms":0,"extra":null,"screenshot_paths":[]})");
  ASSERT_TRUE(exec) << exec.error();
  EXPECT_FALSE(exec->extra || exec->error || exec->output_mode);
  auto summary = record::from_text<types::ToolCallSummary>(R"(["a","b"])");
  ASSERT_FALSE(summary);
  EXPECT_THAT(summary.error(), StartsWith("invalid length 2, expected struct ToolCallSummary with 3 elements"));
}

TEST(RunId, IsRunMillisecondsAndEightHexDigits) {
  for (int i = 0; i < 50; ++i) {
    std::string id = rp::generate_run_id();
    ASSERT_TRUE(rp::is_valid_run_id(id)) << id;
    auto last = id.rfind('_');
    EXPECT_EQ(id.size() - last - 1, 8u) << id;
    EXPECT_EQ(id.substr(last + 1).find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id.substr(4, last - 4).find_first_not_of("0123456789"), std::string::npos) << id;
  }
  const std::pair<const char*, bool> ids[] = {
      {"run_", true}, {"run_1-a_B", true}, {"", false}, {"run", false}, {"run_a/b", false}, {"run_a.b", false},
      {"xrun_1", false},
  };
  for (const auto& [id, valid] : ids) EXPECT_EQ(rp::is_valid_run_id(id), valid) << id;
}

class RunStore : public testing::Test {
 protected:
  test_support::TempDir dir;
  std::filesystem::path file(std::string_view id) const { return rp::run_file_path(dir.path(), id); }
};

TEST_F(RunStore, PersistsOneLineAndLoadsItBack) {
  auto run = full_record();
  rp::persist_run(dir.path(), run);
  std::string text = test_support::slurp(file(run.run_id));
  EXPECT_EQ(text, kFullRecordText);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = rp::load_run(dir.path(), run.run_id);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, run);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "agent_runs"), {}), 1);
}

TEST_F(RunStore, LoadReportsMissingAndBrokenFilesInTheUsersTexts) {
  auto missing = rp::load_run(dir.path(), "run_1_00000000");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith(kReadFailed));
  write_file(file("run_2_00000000"), "{}");
  auto broken = rp::load_run(dir.path(), "run_2_00000000");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith(kMalformed + "missing field `run_id`"));
  for (const char* id : {"run_a/b", "", "x", "run_a.b"}) {
    auto r = rp::load_run(dir.path(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid Agent run id");
  }
}

TEST_F(RunStore, DeleteAndClearAreQuietWhenThereIsNothing) {
  rp::delete_run(dir.path(), "run_1_00000000");
  rp::clear_all_runs(dir.path());
  auto run = full_record();
  rp::persist_run(dir.path(), run);
  rp::delete_run(dir.path(), "run_x/../x");
  EXPECT_TRUE(std::filesystem::exists(file(run.run_id)));
  rp::delete_run(dir.path(), run.run_id);
  EXPECT_FALSE(std::filesystem::exists(file(run.run_id)));
  rp::persist_run(dir.path(), run);
  write_file(dir / "agent_runs/run_9.json.delivery.tmp", "left");
  rp::clear_all_runs(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir / "agent_runs"));
}

TEST_F(RunStore, DeliveryOutcomeKeepsOneEntryAtTheEnd) {
  auto run = record::from_text<types::AgentRunDetail>(
      replaced(kFullRecordText, R"("run_id":)", R"("unknown":1,"run_id":)"));
  ASSERT_TRUE(run);
  write_file(file(run->run_id), replaced(kFullRecordText, R"("run_id":)", R"("unknown":1,"run_id":)"));
  ASSERT_TRUE(rp::record_reply_bundle_delivery_outcome(dir.path(), run->run_id, true, 2, false));
  ASSERT_TRUE(rp::record_reply_bundle_delivery_outcome(dir.path(), run->run_id, false, 3, true));
  std::string text = test_support::slurp(file(run->run_id));
  EXPECT_EQ(text.find("\"unknown\""), std::string::npos);
  EXPECT_THAT(text, HasSubstr(R"(],"runtime_events":[{"event":"final_delivery","iteration":2,)"
                              R"("message":"direct_text_response","metadata":{"output_mode":"paste_at_cursor",)"
                              R"("text_chars":2}},{"event":"reply_bundle_delivery_outcome","metadata":)"
                              R"({"attachment_count":3,"status":"paste_triggered","text_ready":true}}],)"));
  EXPECT_FALSE(std::filesystem::exists(file(run->run_id).string() + ".delivery.tmp"));
}

TEST_F(RunStore, DeliveryOutcomeNeverBringsBackADeletedRecordNorTouchesABrokenOne) {
  auto run = full_record();
  rp::persist_run(dir.path(), run);
  rp::delete_run(dir.path(), run.run_id);
  auto gone = rp::record_reply_bundle_delivery_outcome(dir.path(), run.run_id, false, 1, true);
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error(), StartsWith("Failed to read Agent run: "));
  EXPECT_FALSE(std::filesystem::exists(file(run.run_id)));

  write_file(file(run.run_id), "{\"run_id\":");
  auto broken = rp::record_reply_bundle_delivery_outcome(dir.path(), run.run_id, false, 1, true);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("Failed to parse Agent run: "));
  EXPECT_EQ(test_support::slurp(file(run.run_id)), "{\"run_id\":");
  EXPECT_EQ(rp::record_reply_bundle_delivery_outcome(dir.path(), "run_/x", false, 1, true).error(),
            "Invalid Agent run id");
}

}  // namespace
