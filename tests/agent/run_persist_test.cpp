#include "agent/run_persist.hpp"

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
namespace rp = agent::run_persist;
namespace types = agent::types;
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

// --- redaction ---

TEST(Redaction, SensitiveKeyNamesMatchByWord) {
  const std::pair<const char*, bool> cases[] = {
      {" X-API-Key ", true},  {"Refresh-Token", true},  {"Authorization", true}, {"apiKey", true},
      {"key", true},          {"token", true},          {"github_token", true},  {"client_secret", true},
      {"x-goog-api-key", true}, {"private_key", true},  {"db_password", true},   {"api-keys", true},
      {"Cookie", true},       {"tokenizer", true},      {"tokens", false},       {"max_tokens", false},
      {"promptTokenCount", false}, {"prompt_tokens_details", false}, {"model", false}, {"keyboard", false},
      {"monkey", false},      {"input", false},
  };
  for (const auto& [key, sensitive] : cases) EXPECT_EQ(rp::is_sensitive_key(key), sensitive) << key;
}

TEST(Redaction, TextMasksSecretsAndLeavesOutPayloadsAndPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"Authorization: Bearer abc123", "Authorization: Bearer ***REDACTED***"},
      {"Bearer ", "Bearer "},
      {"BEARER xyz", "BEARER ***REDACTED***"},
      {"keys sk-abc sk-def", "keys ***REDACTED*** ***REDACTED***"},
      {"key sk-a,b; next", "key ***REDACTED*** next"},
      {"task-list", "ta***REDACTED***"},
      {R"({"k":"xai-1","g":"gsk_2"})", R"({"k":"***REDACTED***","g":"***REDACTED***"})"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,[base64 omitted]"},
      {"see data:image/png;base64,AA+/= end", "see data:image/png;base64,[base64 omitted] end"},
      {"x;base64,AAAA", "x;base64,AAAA"},
      {"/Users/me/a.txt", "[absolute path omitted]"},
      {"  C:\\dir\\x  ", "[absolute path omitted]"},
      {"open /tmp/x now", "open /tmp/x now"},
      {"curl -H 'Authorization: token ghp_abc' x", "curl -H 'Authorization: ***REDACTED***' x"},
      {"x-goog-api-key: AIzaXYZ\nnext", "x-goog-api-key: ***REDACTED***\nnext"},
      {"plain words", "plain words"},
      {R"({"markdown":"m","attachments":[1,2],"location":"/abs/x.md"})",
       "[knowledge FAQ loaded: 2 attachment(s); location=knowledge note]"},
      {R"({"markdown":"m","attachments":{},"location":"memory/knowledge/FAQ.md"})",
       "[knowledge FAQ loaded: 0 attachment(s); location=memory/knowledge/FAQ.md]"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rp::redact_sensitive_text(in), out) << in;
}

// The common shapes of keys and tokens that have no generic prefix, private
// keys, secrets written as settings, and credentials inside URLs.
TEST(Redaction, TextMasksTheCommonKeyAndTokenShapes) {
  const std::string google = "AIzaSyA1bC2dE3fG4hI5jK6lM7nO8pQ9rS0tU1v";
  const std::string github = "ghp_" + std::string(36, 'x');
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  const std::pair<std::string, std::string> cases[] = {
      {"key=" + google + " next", "key=***REDACTED*** next"},
      {"found " + google + ".", "found ***REDACTED***."},
      {"token " + github, "token ***REDACTED***"},
      {"github_pat_" + std::string(30, 'A') + "_x", "***REDACTED***"},
      {"Cookie-less " + jwt + " end", "Cookie-less ***REDACTED*** end"},
      {"slack xoxb-1234567890-abcdefghij", "slack ***REDACTED***"},
      {"aws AKIAIOSFODNN7EXAMPLE here", "aws ***REDACTED*** here"},
      {"glpat-abcdefghijklmnopqrst1", "***REDACTED***"},
      {"hf_" + std::string(34, 'k'), "***REDACTED***"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAA\n-----END OPENSSH PRIVATE KEY-----\nafter",
       "-----BEGIN OPENSSH PRIVATE KEY-----***REDACTED***-----END OPENSSH PRIVATE KEY-----\nafter"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow", "-----BEGIN RSA PRIVATE KEY-----***REDACTED***"},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"password=hunter2 and more", "password=***REDACTED*** and more"},
      {"DB_PASSWORD = 'two words'", "DB_PASSWORD = '***REDACTED***'"},
      {"export OPENAI_API_KEY=abc123", "export OPENAI_API_KEY=***REDACTED***"},
      {"GET https://h/cb?token=abc123&x=1", "GET https://h/cb?token=***REDACTED***&x=1"},
      {"see #access_token=abc", "see #access_token=***REDACTED***"},
      {R"({"api_key": "9f8e7d6c5b4a", "model": "glm-4"})", R"({"api_key": "***REDACTED***", "model": "glm-4"})"},
      {R"({"max_tokens": 100, "secret": {"a": 1}})", R"({"max_tokens": 100, "secret": {"a": 1}})"},
      {"curl https://alice:pw@host/x", "curl https://***REDACTED***@host/x"},
      {"proxy http:alice:s3cret@proxy:3128", "proxy http:***REDACTED***@proxy:3128"},
      {"a == b, max_tokens=5, note: key points", "a == b, max_tokens=5, note: key points"},
      {"ghp_short AIzaShort eyJx.eyJy.z", "ghp_short AIzaShort eyJx.eyJy.z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rp::redact_sensitive_text(in), out) << in;
  // The same inside a run record's JSON values.
  json value = {{"output", "id_rsa: -----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----"}};
  EXPECT_EQ(rp::redact_json_value(value)["output"],
            "id_rsa: -----BEGIN PRIVATE KEY-----***REDACTED***-----END PRIVATE KEY-----");
}

TEST(Redaction, UrlsMaskSensitiveQueryValues) {
  EXPECT_EQ(rp::redact_url("https://h/p?api_key=abc&q=sk-x&flag&&key=SECRET#f"),
            "https://h/p?api_key=***REDACTED***&q=***REDACTED***&flag&&key=***REDACTED***");
  EXPECT_EQ(rp::redact_url("https://h/sk-abc"), "https://h/***REDACTED***");
  EXPECT_EQ(rp::redact_url("https://h/p"), "https://h/p");
}

TEST(Redaction, JsonValuesAreRedactedAtEveryDepth) {
  json in = json::parse(R"({
    "block": {"type": "base64", "media_type": "image/png", "data": "AAAA"},
    "plain": {"data": "/abs/path"},
    "password": {"a": 1},
    "image_base64": "QUJD",
    "headers": [{"Authorization": "Bearer x"}, ["sk-nested", 3, null]],
    "max_tokens": 8192
  })");
  json out = json::parse(R"({
    "block": {"type": "base64", "media_type": "image/png", "data": "***REDACTED***"},
    "plain": {"data": "[absolute path omitted]"},
    "password": "***REDACTED***",
    "image_base64": "***REDACTED***",
    "headers": [{"Authorization": "***REDACTED***"}, ["***REDACTED***", 3, null]],
    "max_tokens": 8192
  })");
  EXPECT_EQ(rp::redact_json_value(in), out);
}

// --- trace entries ---

types::ToolCall tool_call(std::string name, json arguments = json::object()) {
  types::ToolCall c;
  c.id = "c1";
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

TEST(TraceEntries, SuccessRedactsAndCollectsScreenshots) {
  types::ToolResult r;
  r.title = "shell: run";
  r.output = "token sk-live-1";
  r.preview = "sk-live-1";
  r.duration_ms = 40;
  r.truncated = true;
  r.metadata = json::parse(R"({"screenshot_path":"/s/1.jpg","images":[{"screenshot_path":"/s/2.jpg"},)"
                           R"({"screenshot_path":"/s/3.jpg"}],"api_key":"k"})");
  auto t = rp::tool_execution_trace_success(3, tool_call("shell", {{"command", "echo sk-x"}}), r);
  EXPECT_EQ(t.status, "ok");
  EXPECT_EQ(t.output, "token ***REDACTED***");
  EXPECT_EQ(t.preview, "***REDACTED***");
  EXPECT_EQ(t.arguments.get(), json::parse(R"({"command":"echo ***REDACTED***"})"));
  EXPECT_EQ(t.extra->get()["api_key"], "***REDACTED***");
  EXPECT_EQ(t.extra->get()["screenshot_path"], "[absolute path omitted]");
  EXPECT_EQ(t.screenshot_paths, (std::vector<std::string>{"/s/1.jpg", "/s/2.jpg", "/s/3.jpg"}));
  EXPECT_EQ(t.duration_ms, 40u);
  EXPECT_TRUE(t.truncated);

  types::ToolResult none;
  auto plain = rp::tool_execution_trace_success(std::nullopt, tool_call("plan"), none);
  EXPECT_FALSE(plain.extra);
  EXPECT_TRUE(plain.screenshot_paths.empty());
}

TEST(TraceEntries, KnowledgeToolsStoreSummariesOnly) {
  types::ToolResult note;
  note.output = R"({"markdown":"secret body","attachments":[{}],"location":"memory/knowledge/FAQ.md"})";
  auto read = rp::tool_execution_trace_success(1, tool_call("read_knowledge_note"), note);
  EXPECT_EQ(read.output, "[knowledge FAQ loaded: 1 attachment(s); location=memory/knowledge/FAQ.md]");
  EXPECT_EQ(read.preview, read.output);
  EXPECT_FALSE(read.extra);
  note.metadata = json::parse(R"({"attachment_count":-2})");
  EXPECT_EQ(rp::tool_execution_trace_success(1, tool_call("read_knowledge_note"), note).extra->get(),
            json::parse(R"({"attachment_count":0})"));
  note.output = "not json";
  EXPECT_EQ(rp::tool_execution_trace_success(1, tool_call("read_knowledge_note"), note).output,
            "[knowledge FAQ loaded]");

  types::ToolResult image;
  image.output = "looked";
  auto inspect = rp::tool_execution_trace_success(1, tool_call("inspect_knowledge_asset"), image);
  EXPECT_EQ(inspect.extra->get(), json::parse(R"({"binary_payload":"omitted","image_count":0})"));
  image.metadata = json::parse(R"({"images":[{"image_base64":"AAA"},{}],"secret_note":"x"})");
  inspect = rp::tool_execution_trace_success(1, tool_call("inspect_knowledge_asset"), image);
  EXPECT_EQ(inspect.extra->get(), json::parse(R"({"binary_payload":"omitted","image_count":2})"));
}

TEST(TraceEntries, FailuresAndRespondCalls) {
  auto failed = rp::tool_execution_trace_error(2, tool_call("http_request"), "401 for Bearer abc");
  EXPECT_EQ(record::to_compact(failed),
            R"({"iteration":2,"call_id":"c1","tool_name":"http_request","arguments":{},"status":"error",)"
            R"("title":"http_request","output":"","preview":"","truncated":false,"duration_ms":0,)"
            R"("error":"401 for Bearer ***REDACTED***","screenshot_paths":[]})");
  auto notify = rp::respond_tool_execution_trace(2, tool_call("respond"), types::OutputMode::Notify, "done");
  EXPECT_EQ(notify.status, "ok");
  EXPECT_FALSE(notify.extra);
  EXPECT_EQ(notify.output_mode, types::OutputMode::Notify);
  auto bundle = rp::respond_tool_execution_trace(2, tool_call("respond"), types::OutputMode::ReplyBundle, "body");
  EXPECT_EQ(bundle.status, "validated");
  EXPECT_EQ(bundle.extra->get(), json::parse(R"({"delivery_status":"preparing"})"));
  EXPECT_EQ(record::to_compact(rp::reply_bundle_validated_trace(4, 2, true)),
            R"({"event":"reply_bundle_validated","iteration":4,"message":"preparing_delivery",)"
            R"("metadata":{"attachment_count":2,"status":"preparing","text_ready":true}})");
}

TEST(NormalizeMessages, NumbersAssistantTurnsAndMatchesImagesToScreenshots) {
  std::vector<json> conversation = {
      json::parse(R"({"role":"system","content":"prompt"})"),
      json::parse(R"({"role":"tool","tool_call_id":"early","name":"shell","content":"before"})"),
      json::parse(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""},)"
                  R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAA"}},)"
                  R"({"type":"image_ref","screenshot_path":"/ref.jpg"},{"type":"text","text":"b"},)"
                  R"({"type":"image","source":{}},{"type":"image_url"}]})"),
      json::parse(R"({"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"http_request",)"
                  R"("arguments":"{\"headers\":{\"Authorization\":\"Bearer abc\"},\"url\":\"https://x\"}"}},)"
                  R"({"function":{"name":"plan","arguments":{"steps":[]}}}]})"),
      json::parse(R"({"role":"tool","tool_call_id":"c1","tool_name":"http_request","content":"key sk-123"})"),
      json::parse(R"({"role":"tool","tool_call_id":"c2","tool_name":"read_knowledge_note",)"
                  R"("content":[{"type":"text","text":"{\"markdown\":\"m\",\"attachments\":[]}"}]})"),
      json::parse(R"({"role":"tool","tool_call_id":"c3","tool_name":"inspect_knowledge_asset","content":"x"})"),
      json::parse(R"({"role":"assistant","content":"Done"})"),
      json::parse(R"({"content":""})"),
  };
  auto out = rp::normalize_messages_for_persistence(conversation, {"/s/1.jpg", "/s/2.jpg"});
  std::string written;
  for (const auto& m : out) written += record::to_compact(m) + "\n";
  EXPECT_EQ(written,
            R"({"role":"tool","iteration":1,"text":"before","tool_call_id":"early","tool_name":"shell"})"
            "\n"
            R"({"role":"user","text":"a\nb","images":["/s/1.jpg","/ref.jpg","/s/2.jpg"]})"
            "\n"
            R"({"role":"assistant","iteration":1,"tool_calls":[{"id":"c1","name":"http_request",)"
            R"("arguments_json":"{\"headers\":{\"Authorization\":\"***REDACTED***\"},\"url\":\"https://x\"}"},)"
            R"({"id":"","name":"plan","arguments_json":"{\"arguments\":{\"steps\":[]},\"name\":\"plan\"}"}]})"
            "\n"
            R"({"role":"tool","iteration":1,"text":"key ***REDACTED***","tool_call_id":"c1","tool_name":"http_request"})"
            "\n"
            R"({"role":"tool","iteration":1,"text":"[knowledge FAQ loaded: 0 attachment(s); location=knowledge note]",)"
            R"("tool_call_id":"c2","tool_name":"read_knowledge_note"})"
            "\n"
            R"({"role":"tool","iteration":1,"text":"[knowledge image inspected; binary omitted]","tool_call_id":"c3",)"
            R"("tool_name":"inspect_knowledge_asset"})"
            "\n"
            R"({"role":"assistant","iteration":2,"text":"Done"})"
            "\n"
            R"({"role":""})"
            "\n");
}

}  // namespace
