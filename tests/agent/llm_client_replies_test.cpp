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

TEST(RetryableErrors, AreRecognisedByTheirText) {
  const std::pair<const char*, bool> cases[] = {
      {"API error 503 Service Unavailable: {}", true},
      {"API error 529 : x", true},
      {"API error 401 Unauthorized: {\"error\":\"bad key\"}", false},
      {"API error 400 Bad Request: invalid value", false},
      {"Agent LLM request failed: error sending request: connect error", true},
      {"Response parse error: unexpected end of input", false},
      {"API error 400 Bad Request: unknown field read_timeout", true},
      {"API error 400 Bad Request: limit is 1500", true},
      {"API error 502: BAD GATEWAY", true},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(llm::is_retryable_error(text), expected) << text;
}

TEST(RetryAfterMarker, ReadsTheFirstMarkerOnly) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"x [retry-after:5]", 5000},    {"x [retry-after:120]", 60000}, {"x [retry-after:0]", 0},
      {"x [retry-after:+7]", 7000},   {"x [retry-after: 5]", std::nullopt}, {"x [retry-after:]", std::nullopt},
      {"x [retry-after:5s]", std::nullopt}, {"x [retry-after:5", std::nullopt}, {"x", std::nullopt},
      {"[retry-after:a] [retry-after:3]", std::nullopt},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(llm::extract_retry_after_ms(text), expected) << text;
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
