#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "agent/llm_client.hpp"

namespace {

using nlohmann::json;
namespace llm = agent::llm_client;
namespace types = agent::types;

types::LlmResponse reply(const char* provider, const char* body) { return {provider, json::parse(body)}; }

TEST(ExtractContent, ReadsEachFamilysText) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"deepseek", R"({"choices":[{"message":{"content":" a "}}]})", " a "},
      {"deepseek", R"({"choices":[{"message":{"content":""}}]})", std::nullopt},
      {"deepseek", R"({"choices":[{"message":{"content":[{"type":"text","text":"a"}]}}]})", std::nullopt},
      {"openai", R"({"output_text":"  ","output":[{"type":"message","content":[{"type":"output_text","text":"Hi"}]}]})", "Hi"},
      {"openai", R"({"output_text":" Hi\n","output":[]})", "Hi"},
      {"openai", R"({"output":[{"type":"message","content":[{"type":"output_text","text":"A"}]},
                               {"type":"message","content":[{"type":"output_text","text":"B"},{"type":"text","text":"C"}]}]})", "AB"},
      {"openai", R"({"output":[{"type":"message","content":[{"type":"output_text","text":"  "}]}]})", std::nullopt},
      {"claude", R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"n"},{"type":"text","text":"b"}]})", "ab"},
      {"gemini", R"({"candidates":[{"content":{"parts":[{"text":"x","thought":true},{"functionCall":{"name":"f"}},{"text":"y"}]}}]})", "xy"},
      {"Claude", R"({"content":[{"type":"text","text":"a"}]})", std::nullopt},
      {"openai", R"([1,2])", std::nullopt},
  };
  for (const auto& [provider, body, expected] : cases) {
    EXPECT_EQ(llm::extract_content(reply(provider, body)), expected) << provider << " " << body;
  }
}

TEST(ExtractToolCalls, ChatCompletionsKeepsOrderAndAnswersBadArguments) {
  auto calls = llm::extract_tool_calls(reply("custom", R"({"choices":[{"message":{"tool_calls":[
      {"id":"c0","function":{"name":"a","arguments":""}},
      {"id":"c1","function":{"name":"b","arguments":"{oops"}},
      {"id":"call_1","function":{"name":"c","arguments":"{\"x\":1}"},"extra_content":{"thought_signature":"s"}},
      {"id":"c3","function":{"name":"d","arguments":"{}"},"provider_metadata":{"k":1},"extra_content":{"thought_signature":"s"}},
      {"id":5,"function":{"name":"e","arguments":"{}"}}]}}]})"));
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "a");
  EXPECT_EQ(*calls[0].arguments, json::object());
  EXPECT_FALSE(calls[0].argument_error);
  EXPECT_EQ(calls[1].name, "b");
  EXPECT_EQ(*calls[1].arguments, json::object());
  ASSERT_TRUE(calls[1].argument_error);
  EXPECT_NE(llm::invalid_arguments_message(calls[1]).find("not valid JSON"), std::string::npos);
  EXPECT_EQ(*calls[2].arguments, json::parse(R"({"x":1})"));
  EXPECT_EQ(**calls[2].provider_metadata, json::parse(R"({"gemini":{"id":"call_1","thoughtSignature":"s"}})"));
  EXPECT_EQ(**calls[3].provider_metadata, json::parse(R"({"k":1})"));
}

TEST(ExtractToolCalls, ClaudeAndGeminiShapes) {
  auto claude = llm::extract_tool_calls(reply("claude", R"({"content":[{"type":"tool_use","id":"t1","name":"n"},
      {"type":"tool_use","id":2,"name":"m"},{"type":"tool_use","id":"t3","name":"k","input":[1]}]})"));
  ASSERT_EQ(claude.size(), 2u);
  EXPECT_EQ(*claude[0].arguments, json::object());
  EXPECT_EQ(*claude[1].arguments, json::parse("[1]"));
  EXPECT_FALSE(claude[0].provider_metadata);

  auto gemini = llm::extract_tool_calls(reply("gemini", R"({"candidates":[{"content":{"parts":[{"text":"t"},
      {"functionCall":{"name":"x"}},{"functionCall":{"name":"y","id":"c1","args":{"a":1}},"thoughtSignature":"s"},
      {"functionCall":{"name":"z"},"thoughtSignature":"s2"}]}}]})"));
  ASSERT_EQ(gemini.size(), 3u);
  EXPECT_EQ(gemini[0].id, "gemini:x:1");
  EXPECT_FALSE(gemini[0].provider_metadata);
  EXPECT_EQ(gemini[1].id, "c1");
  EXPECT_EQ(**gemini[1].provider_metadata, json::parse(R"({"gemini":{"id":"c1","thoughtSignature":"s"}})"));
  EXPECT_EQ(**gemini[2].provider_metadata, json::parse(R"({"gemini":{"thoughtSignature":"s2"}})"));
}

TEST(ExtractToolCalls, ResponsesCallsCarryTheItemsBeforeThem) {
  auto calls = llm::extract_tool_calls(reply("openai", R"({"output":[{"type":"reasoning","id":"R1"},
      {"type":"function_call","call_id":"F1","name":"a","arguments":"{\"q\":1}"},{"type":"message","id":"M"},
      {"type":"reasoning","id":"R2"},{"type":"function_call","id":"F2","name":"b","arguments":"nope"},
      {"type":"function_call","call_id":7,"id":"F3","name":"c"},{"type":"reasoning","id":"R3"}]})"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "F1");
  EXPECT_EQ(*calls[0].arguments, json::parse(R"({"q":1})"));
  EXPECT_EQ((**calls[0].provider_metadata)["openai"]["response_items"].size(), 2u);
  EXPECT_EQ((**calls[1].provider_metadata)["openai"]["response_items"][0]["id"], "M");
  EXPECT_EQ((**calls[1].provider_metadata)["openai"]["response_items"].size(), 3u);
  EXPECT_EQ(*calls[1].arguments, json::object());
  EXPECT_TRUE(calls[1].argument_error);
}

TEST(ExtractUsage, ReadsNonNegativeIntegersOnly) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  const std::tuple<const char*, const char*, P> cases[] = {
      {"openai", R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", {10, 5}},
      {"openai", R"({"usage":{"input_tokens":null,"prompt_tokens":10}})", {0, 0}},
      {"custom", R"({"usage":{"prompt_tokens":7.0,"completion_tokens":-1}})", {0, 0}},
      {"claude", R"({"usage":{"input_tokens":3,"output_tokens":4}})", {3, 4}},
      {"anthropic", R"({"usage":{"input_tokens":3,"prompt_tokens":8}})", {8, 0}},
      {"gemini", R"({"usageMetadata":{"promptTokenCount":2,"candidatesTokenCount":"3"}})", {2, 0}},
      {"gemini", R"("text")", {0, 0}},
  };
  for (const auto& [provider, body, expected] : cases) {
    EXPECT_EQ(llm::extract_usage(reply(provider, body)), expected) << provider << " " << body;
  }
}

TEST(ReplyUsage, CountsTokensCacheAndCredits) {
  types::SessionUsage usage;
  llm::add_reply_to_usage(usage, reply("plinva_member", R"({"usage":{"prompt_tokens":10,"completion_tokens":4,
      "prompt_tokens_details":{"cached_tokens":6},"credits":1.5}})"));
  llm::add_reply_to_usage(usage, reply("claude", R"({"usage":{"input_tokens":3,"output_tokens":2,
      "cache_read_input_tokens":-1,"prompt_tokens_details":{"cached_tokens":50}}})"));
  llm::add_reply_to_usage(usage, reply("gemini", R"({"usageMetadata":{"promptTokenCount":1,"cachedContentTokenCount":2}})"));
  EXPECT_EQ(usage.llm_calls, 3u);
  EXPECT_EQ(usage.input_tokens, 14u);
  EXPECT_EQ(usage.output_tokens, 6u);
  EXPECT_EQ(usage.cache_read_tokens, 8u);  // the first path found counts, even when it is no count
  EXPECT_EQ(usage.credits, 1.5);
  EXPECT_EQ(usage.retries, 0u);
}

// A service that reports counts near the top of the range must not wrap the
// run's totals round to small numbers.
TEST(ReplyUsage, TotalsStopAtTheirLargestValue) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  types::SessionUsage usage;
  usage.input_tokens = kMax;
  usage.output_tokens = kMax - 5;
  usage.cache_read_tokens = kMax - 1;
  usage.llm_calls = std::numeric_limits<std::uint32_t>::max();
  llm::add_reply_to_usage(usage, reply("plinva_member", R"({"usage":{"prompt_tokens":10,"completion_tokens":10,
      "prompt_tokens_details":{"cached_tokens":10}}})"));
  EXPECT_EQ(usage.input_tokens, kMax);
  EXPECT_EQ(usage.output_tokens, kMax);
  EXPECT_EQ(usage.cache_read_tokens, kMax);
  EXPECT_EQ(usage.llm_calls, std::numeric_limits<std::uint32_t>::max());
}

// Each provider's error answers as they arrive: the kind comes from the
// provider's code (or, where it documents none, its message), then from the
// status; never from words elsewhere in the body.
TEST(ErrorAnswers, AreToldApartByCodeAndStatus) {
  using K = llm::FailureKind;
  struct Case {
    const char* provider;
    std::uint16_t status;
    const char* body;
    K kind;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      // Limits on the answer's length or a parameter are bad requests, whatever their words.
      {"custom", 400, R"({"error":{"message":"max_tokens must be less than or equal to 8192","type":"invalid_request_error"}})",
       K::BadRequest, "invalid_request_error"},
      {"custom", 400, R"({"error":{"message":"Invalid value for 'timeout'"}})", K::BadRequest, std::nullopt},
      {"custom", 400, R"({"error":{"message":"'temperature' must be between 0 and 2; got 5000"}})", K::BadRequest,
       std::nullopt},
      {"custom", 400, "limit is 1500 tokens, request timed out, connect", K::BadRequest, std::nullopt},
      {"custom", 401, R"({"error":{"message":"Please connect a valid API key","code":"invalid_api_key"}})", K::Auth,
       "invalid_api_key"},
      {"custom", 403, R"({"error":{"message":"Your plan does not include this model"}})", K::Denied, std::nullopt},
      {"custom", 404, R"({"error":{"message":"model 'x' does not exist","code":"model_not_found"}})",
       K::ModelNotFound, "model_not_found"},
      {"custom", 408, "", K::TimedOut, std::nullopt},
      {"custom", 429, R"({"error":{"message":"Rate limit reached","code":"rate_limit_exceeded"}})", K::RateLimited,
       "rate_limit_exceeded"},
      {"openai", 429, R"({"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}})",
       K::Quota, "insufficient_quota"},
      {"custom", 502, "<html>BAD GATEWAY</html>", K::Server, std::nullopt},
      {"claude", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", K::Server,
       "overloaded_error"},
      // Context overflows, one row per provider's table.
      {"openai", 400,
       R"({"error":{"message":"Your input exceeds the context window of this model.","code":"context_length_exceeded"}})",
       K::ContextOverflow, "context_length_exceeded"},
      {"openai", 400, R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})", K::BadRequest,
       std::nullopt},
      {"deepseek", 400,
       R"({"error":{"message":"This model's MAXIMUM CONTEXT LENGTH is 65536 tokens.","type":"invalid_request_error"}})",
       K::ContextOverflow, "invalid_request_error"},
      {"claude", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 210000 tokens > 200000 maximum"}})",
       K::ContextOverflow, "invalid_request_error"},
      {"claude", 400,
       R"({"type":"error","error":{"type":"invalid_request_error","message":"input length and `max_tokens` exceed context limit: 198000 + 21333 > 200000, decrease input length or `max_tokens` and try again"}})",
       K::ContextOverflow, "invalid_request_error"},
      {"claude", 413, R"({"type":"error","error":{"type":"request_too_large","message":"Request exceeds the maximum size"}})",
       K::BadRequest, "request_too_large"},
      {"gemini", 400,
       R"({"error":{"code":400,"message":"The input token count (1200000) exceeds the maximum number of tokens allowed (1048576).","status":"INVALID_ARGUMENT"}})",
       K::ContextOverflow, "INVALID_ARGUMENT"},
      {"gemini", 429, R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})",
       K::RateLimited, "RESOURCE_EXHAUSTED"},
      {"gemini", 403, R"({"error":{"code":403,"message":"denied","status":"PERMISSION_DENIED"}})", K::Denied,
       "PERMISSION_DENIED"},
      {"kimi", 400,
       R"({"error":{"message":"Invalid request: Your request exceeded model token limit: 262144","type":"invalid_request_error"}})",
       K::ContextOverflow, "invalid_request_error"},
      {"kimi", 400, R"({"error":{"message":"The request was rejected","type":"content_filter"}})", K::ContentRefused,
       "content_filter"},
      {"qwen", 400, R"({"error":{"message":"Range of input length should be [1, 129024]","code":"invalid_parameter_error"}})",
       K::ContextOverflow, "invalid_parameter_error"},
      {"qwen", 400, R"({"error":{"message":"Input data may contain inappropriate content.","code":"data_inspection_failed"}})",
       K::ContentRefused, "data_inspection_failed"},
      {"zhipu", 400, R"({"error":{"code":"1261","message":"Prompt 超长"}})", K::ContextOverflow, "1261"},
      {"zhipu", 400, R"({"error":{"code":"1301","message":"敏感内容"}})", K::ContentRefused, "1301"},
      {"volcengine", 400, R"({"error":{"code":"InputTextSensitiveContentDetected","message":"sensitive"}})",
       K::ContentRefused, "InputTextSensitiveContentDetected"},
      // A code decides over the status.
      {"custom", 500, R"({"error":{"message":"too long","code":"context_length_exceeded"}})", K::ContextOverflow,
       "context_length_exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status) + " " + c.body);
    auto failure = llm::classify_error_answer(c.provider, c.status, c.body, std::chrono::seconds(3));
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.provider_code, c.code);
    EXPECT_EQ(failure.status, c.status);
    EXPECT_EQ(failure.retry_after, std::chrono::seconds(3));
  }
  const std::pair<K, bool> retried[] = {
      {K::RateLimited, true}, {K::Server, true},        {K::Transport, true},    {K::TimedOut, true},
      {K::Auth, false},       {K::Denied, false},       {K::BadRequest, false},  {K::ModelNotFound, false},
      {K::Quota, false},      {K::ContextOverflow, false}, {K::ContentRefused, false}, {K::CutBody, false},
      {K::BadReply, false},   {K::Cancelled, false},
  };
  for (auto [kind, expected] : retried) EXPECT_EQ(llm::worth_retrying(kind), expected) << static_cast<int>(kind);
}

TEST(RetryAfterHeader, IsAPlainNumberOfSeconds) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"5", 5},           {"120", 120},         {"0", 0},
      {"+7", 7},          {" 5", std::nullopt}, {"", std::nullopt},
      {"5s", std::nullopt}, {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(llm::parse_retry_after_seconds(text), expected) << text;
}

TEST(SanitizeErrorText, CutsAndMasksKeys) {
  EXPECT_EQ(llm::sanitize_error_text(std::string(600, 'a')), std::string(500, 'a') + "...(truncated)");
  EXPECT_EQ(llm::sanitize_error_text(std::string(500, 'a')), std::string(500, 'a'));
  std::string spanning = std::string(499, 'a') + "é";
  EXPECT_EQ(llm::sanitize_error_text(spanning + "zz"), std::string(499, 'a') + "...(truncated)");
  EXPECT_EQ(llm::sanitize_error_text("bad key sk-abc123, try again"), "bad key sk-*** try again");
  EXPECT_EQ(llm::sanitize_error_text(R"({"key":"sk-abc"} sk-def)"), R"({"key":"sk-***"} sk-***)");
  EXPECT_EQ(llm::sanitize_error_text("xai-AAA and gsk_BBB"), "xai-*** and gsk_***");
  EXPECT_EQ(llm::sanitize_error_text("nothing here"), "nothing here");
}

// The mark of a cut body is never eaten by the key mask, and an invalid byte
// early in the body is one replaced character, not the end of the text.
TEST(SanitizeErrorText, KeepsTheCutMarkAndReadsPastAnInvalidByte) {
  const std::string key_at_cut = std::string(495, 'a') + " sk-0123456789abcdef";
  EXPECT_EQ(llm::sanitize_error_text(key_at_cut), std::string(495, 'a') + " sk-***...(truncated)");
  const std::string invalid = "error \xff " + std::string(600, 'b');
  const std::string expected = "error \uFFFD " + std::string(500 - 10, 'b') + "...(truncated)";
  EXPECT_EQ(llm::sanitize_error_text(invalid), expected);
  EXPECT_EQ(llm::sanitize_error_text("bad \xc3"), "bad \uFFFD");
}

TEST(TraceResponseBody, KeepsJsonAndWrapsOtherText) {
  EXPECT_EQ(llm::trace_response_body_from_text("  \n"), std::nullopt);
  EXPECT_EQ(*llm::trace_response_body_from_text(R"({"a":1})"), json::parse(R"({"a":1})"));
  EXPECT_EQ(*llm::trace_response_body_from_text("<html>Bearer abcdefghijkl </html>"),
            json::parse(R"({"raw":"<html>Bearer ***REDACTED*** </html>"})"));
}

TEST(PushLlmTrace, WithoutAContextRecordsNothingAndOtherwiseRedacts) {
  llm::push_llm_trace(nullptr, "p", "m", "u", json::object(), 200, 1, std::nullopt, std::nullopt, std::nullopt);
  std::vector<types::LlmCallTrace> calls;
  llm::LlmTraceContext context{2, "agent_loop", &calls, 3};
  json body = json::parse(R"({"api_key":"sk-secret-value","messages":[]})");
  llm::push_llm_trace(&context, "custom", "m", "https://h/x?key=abc&q=1", body, 429, 12, std::nullopt,
                      std::string("API error 429: Bearer sk-zzz"), 3000);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].iteration, 2u);
  EXPECT_EQ(calls[0].attempt, 3u);
  EXPECT_EQ(calls[0].url_redacted.find("abc"), std::string::npos);
  EXPECT_EQ(types::compact_json(*calls[0].request_body).find("sk-secret"), std::string::npos);
  EXPECT_EQ(calls[0].error->find("sk-zzz"), std::string::npos);
  EXPECT_EQ(calls[0].retry_after_ms, 3000u);
  EXPECT_EQ(body["api_key"], "sk-secret-value");  // the request itself is unchanged
}

}  // namespace

#include "support/net_scopes.hpp"

namespace {

TEST(PushLlmTrace, NamesTheProxyModeInForce) {
  net_test::ModeScope none(net_test::network("none"));
  std::vector<agent::types::LlmCallTrace> calls;
  agent::llm_client::LlmTraceContext context{1, "agent_loop_context_retry", &calls, 1};
  agent::llm_client::push_llm_trace(&context, "custom", "m", "https://h/x", nlohmann::json::object(), std::nullopt, 0,
                                    std::nullopt, std::string("Agent LLM request failed: x"), std::nullopt);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].proxy_mode, "none");
  EXPECT_EQ(calls[0].http_route, "direct");
  EXPECT_EQ(calls[0].phase, "agent_loop_context_retry");
  EXPECT_FALSE(calls[0].status);
}

}  // namespace
