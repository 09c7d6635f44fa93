#include "agent/run_persist.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace rp = agent::run_persist;
namespace types = agent::types;
namespace record = config::record;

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

// A curl login's password, SendGrid-shaped keys and the value of any header
// whose name says it holds a key (auth, token, key, secret), in free text and
// in a request's headers; the user, other options and words like "tokens"
// or "hotkey" stay.
TEST(Redaction, TextMasksCurlLoginsSendGridKeysAndHeadersThatSayTheyHoldKeys) {
  const std::string sendgrid = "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";
  const std::pair<std::string, std::string> cases[] = {
      {"curl -u alice:s3cret https://h/x", "curl -u alice:***REDACTED*** https://h/x"},
      {"curl -s --user=bob:pw1 https://h", "curl -s --user=bob:***REDACTED*** https://h"},
      {"curl --user 'carol:two words' https://h", "curl --user 'carol:***REDACTED***' https://h"},
      {"curl -x p:3128 -U proxy:ppw https://h", "curl -x p:3128 -U proxy:***REDACTED*** https://h"},
      {"curl -uuser:pw https://h", "curl -uuser:***REDACTED*** https://h"},
      {"curl -u onlyuser https://h", "curl -u onlyuser https://h"},
      {"sort -u a:b", "sort -u a:b"},
      {"curl https://h | grep -u a:b", "curl https://h | grep -u a:b"},
      {"key " + sendgrid + " sent", "key ***REDACTED*** sent"},
      {"SG.short.x", "SG.short.x"},
      {"X-Custom-Key: abc123\nnext", "X-Custom-Key: ***REDACTED***\nnext"},
      {"Private-Token: abcdef", "Private-Token: ***REDACTED***"},
      {"X-Auth: xyz", "X-Auth: ***REDACTED***"},
      {"x-client-secret: s1", "x-client-secret: ***REDACTED***"},
      {"curl -H \"X-Vendor-Token: t0k\" https://h", "curl -H \"X-Vendor-Token: ***REDACTED***\" https://h"},
      {"Tokens: 1200, hotkey: Ctrl+Space", "Tokens: 1200, hotkey: Ctrl+Space"},
      {"see https://h/key:value", "see https://h/key:value"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rp::redact_sensitive_text(in), out) << in;
  json request = {{"headers", {{"X-Custom-Key", "v1"}, {"X-Auth-Token", "v2"}, {"Accept", "text/html"}}}};
  EXPECT_EQ(rp::redact_json_value(request),
            (json{{"headers", {{"X-Custom-Key", "***REDACTED***"}, {"X-Auth-Token", "***REDACTED***"},
                               {"Accept", "text/html"}}}}));
}

// Keys that stand in a URL's path, written with a JSON escape or percent-
// encoded, sent on in base64, and the settings "passphrase" and "pwd".
TEST(Redaction, KeysInPathsEscapedEncodedOrInBase64AreMaskedToo) {
  const std::string slack = "https://hooks.slack.com/services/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";
  const std::string discord =
      "https://discord.com/api/webhooks/123456789012345678/Ab3dEf6hIj9lMn2pQr5tUv8xYz1bCd4fGh7jKl0nOp3rSt6vWx9z";
  const std::string feishu = "https://open.feishu.cn/open-apis/bot/v2/hook/8a4b1c2d-1234-5678-9abc-def012345678";
  const std::string telegram = "https://api.telegram.org/bot1234567890:AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsaw/sendMessage";
  const std::pair<std::string, std::string> cases[] = {
      {"POST " + slack + " ok", "POST https://hooks.slack.com/services/T0123ABCD/B0456EFGH/***REDACTED*** ok"},
      {discord, "https://discord.com/api/webhooks/123456789012345678/***REDACTED***"},
      {feishu + "\n", "https://open.feishu.cn/open-apis/bot/v2/hook/***REDACTED***\n"},
      {"GET " + telegram, "GET https://api.telegram.org/bot***REDACTED***/sendMessage"},
      {"https://h/v1/api_key/k9Xq2Lm7Pz4Rt8Wv1Yb6/info", "https://h/v1/api_key/***REDACTED***/info"},
      // Paths of pages stay readable.
      {"https://github.com/org/repo/commit/0a1b2c3d4e5f60718293a4b5c6d7e8f901234567",
       "https://github.com/org/repo/commit/0a1b2c3d4e5f60718293a4b5c6d7e8f901234567"},
      {"https://docs.example.org/guides/webhooks/getting-started", "https://docs.example.org/guides/webhooks/getting-started"},
      // A JSON text inside a JSON string, and a name with a JSON escape.
      {R"({"api_key": "9f8e7d6c5b4a", "model": "glm"})", R"({"api_key": "***REDACTED***", "model": "glm"})"},
      {R"({"api_key":"9f8e7d6c5b4a"})", R"({"api_key":"***REDACTED***"})"},
      {R"(log: 
password=hunter2 end)", R"(log: 
password=***REDACTED*** end)"},
      // Percent-encoded.
      {"cb?state=api%5Fkey%3Dabc123%26x%3D1", "cb?state=api%5Fkey%3D***REDACTED***%26x%3D1"},
      {"body=%7B%22password%22%3A%22s3cr3t%22%7D", "body=%7B%22password%22%3A%22***REDACTED***%22%7D"},
      {"go?api%5Fkey=abc123&q=1", "go?api%5Fkey=***REDACTED***&q=1"},
      // A key in base64, and a header written in it.
      {"k=c2stcHJvai1BQkNERUZHSElKS0xNTk9QMDEyMw== end", "k=***REDACTED*** end"},
      {"QXV0aG9yaXphdGlvbjogQmVhcmVyIGFiYzEyMw==", "***REDACTED***"},
      {"aGVsbG8gd29ybGQsIHRoaXMgaXMgbm8gc2VjcmV0", "aGVsbG8gd29ybGQsIHRoaXMgaXMgbm8gc2VjcmV0"},
      // Passphrases and pwd.
      {"passphrase=correct horse", "passphrase=***REDACTED*** horse"},
      {"mysql --pwd=x; DB_PWD='two words'", "mysql --pwd=***REDACTED*** DB_PWD='***REDACTED***'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rp::redact_sensitive_text(in), out) << in;
  EXPECT_EQ(rp::redact_url(telegram + "?chat_id=1"), "https://api.telegram.org/bot***REDACTED***/sendMessage?chat_id=1");
  EXPECT_EQ(rp::redact_url(slack + "?x=1"), "https://hooks.slack.com/services/T0123ABCD/B0456EFGH/***REDACTED***?x=1");
  EXPECT_EQ(rp::redact_url("https://h/p?api%5Fkey=abc"), "https://h/p?api%5Fkey=***REDACTED***");
  EXPECT_TRUE(rp::is_sensitive_key("pwd"));
  EXPECT_TRUE(rp::is_sensitive_key("Key-Passphrase"));
  EXPECT_FALSE(rp::is_sensitive_key("cwd"));
}

// A CJK reply is masked as any other, its white space found in place.
TEST(Redaction, CjkTextKeepsItsCharactersAndEndsKeysAtIdeographicSpace) {
  EXPECT_EQ(rp::redact_sensitive_text("密钥 sk-abc中文　之后"), "密钥 ***REDACTED***　之后");
  EXPECT_EQ(rp::redact_sensitive_text("令牌 sk-x 后"), "令牌 ***REDACTED*** 后");
  EXPECT_EQ(rp::redact_sensitive_text("坏字节 sk-xä¸ end"), "坏字节 ***REDACTED*** end");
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
