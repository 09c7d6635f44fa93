// Reading model answers: one table of answer shapes with what each yields
// (text, tool status and reason, filtering and its markers), the usage
// counts, and the detail of a filtered answer.
#include "net/model_response.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using net::content_filter_detail;
using net::extract_text_from_response;
using net::extract_usage_from_response;
using Strings = std::vector<std::string>;

struct Shape {
  const char* name;
  const char* answer;
  std::optional<std::string> text;
  bool filtered = false;
  Strings markers = {};
  std::optional<std::string> status = {};
  std::optional<std::string> reason = {};
};

TEST(ModelResponse, AnswerShapes) {
  const Shape shapes[] = {
      {"chat content, trimmed", R"({"choices":[{"message":{"content":"  Hello.\n"}}]})", "Hello."},
      {"content filter with empty content",
       R"({"choices":[{"finish_reason":"content_filter","message":{"content":""}}]})", std::nullopt, true,
       {"finish_reason=content_filter"}},
      {"length is no signal", R"({"choices":[{"finish_reason":"length","message":{"content":"x"}}]})", "x"},
      {"filter reason in mixed case keeps its case",
       R"({"choices":[{"finish_reason":"Content_Filter","message":{"content":"x"}}]})", "x", true,
       {"finish_reason=Content_Filter"}},
      {"tool arguments as JSON text",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":"{\"status\":\"ok\",\"text\":\" fixed \"}"}}]}}]})",
       "fixed", false, {"status=ok"}, "ok"},
      {"Filtered status keeps its capital, marker lower-cased",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":{"status":"Filtered","reason":"unsafe","text":"t"}}}]}}]})",
       "t", true, {"status=filtered", "tool_reason=unsafe"}, "Filtered", "unsafe"},
      {"second tool call gives the text and its status wins",
       R"({"choices":[{"message":{"tool_calls":[
           {"function":{"name":"return_correction","arguments":{"status":"first"}}},
           {"function":{"name":"return_correction","arguments":{"status":"ok","text":"two"}}}]}}]})",
       "two", false, {"status=first", "status=ok"}, "ok"},
      {"other tool and unparsable arguments are skipped",
       R"({"choices":[{"message":{"content":"plain","tool_calls":[
           {"function":{"name":"other","arguments":{"text":"no"}}},
           {"function":{"name":"return_correction","arguments":"{not json"}}]}}]})",
       "plain"},
      {"blank tool text falls back to the message content",
       R"({"choices":[{"message":{"content":"content","tool_calls":[
           {"function":{"name":"return_correction","arguments":{"status":"ok","text":"  "}}}]}}]})",
       "content", false, {"status=ok"}, "ok"},
      {"responses output text with a refusal part",
       R"({"output":[{"type":"message","content":[{"type":"output_text","text":"out"},
           {"type":"refusal","refusal":"cannot"}]}]})",
       "out", true, {"cannot"}},
      {"responses function call", R"({"output":[{"type":"function_call","name":"return_correction",
           "arguments":"{\"status\":\"ok\",\"text\":\"fc\"}"}]})",
       "fc", false, {"status=ok"}, "ok"},
      {"nested content filter result", R"({"choices":[{"content_filter_results":{"hate":{"filtered":true},
           "sexual":{"filtered":false}},"message":{"content":"x"}}]})",
       "x", true, {"filtered=true"}},
      {"blank content, message text", R"({"choices":[{"message":{"content":"   ","text":"word"}}]})", "word"},
      {"choice output_text", R"({"choices":[{"output_text":"choice"}]})", "choice"},
      {"content parts joined", R"({"choices":[{"message":{"content":[{"text":"a"},{"x":1},{"text":"b"}]}}]})", "ab"},
      {"need_block, refusal and detail", R"({"choices":[{"need_block":true,"finish_reason_detail":"Sensitive words",
           "message":{"content":"x","refusal":" no "}}]})",
       "x", true,
       {"finish_reason_detail=Sensitive words", "message.refusal", "need_block=true"}},
      {"top-level message object", R"({"message":{"content":[{"text":"top"}]}})", "top"},
      {"top-level output_text", R"({"output_text":"  bare  "})", "bare"},
      {"an error body has no text", R"({"message":"rate limited"})", std::nullopt},
      {"nothing at all", R"([])", std::nullopt},
  };
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.name);
    auto got = extract_text_from_response(nlohmann::json::parse(s.answer));
    EXPECT_EQ(got.text, s.text);
    EXPECT_EQ(got.content_filtered, s.filtered);
    EXPECT_EQ(got.safety_markers, s.markers);
    EXPECT_EQ(got.tool_status, s.status);
    EXPECT_EQ(got.tool_reason, s.reason);
  }
}

TEST(ModelResponse, MarkersAreSortedAndDistinctWhateverTheKeyOrder) {
  auto a = extract_text_from_response(nlohmann::json::parse(
      R"({"choices":[{"metadata":{"z_blocked":true,"a_safety":"violation","inner":[{"z_blocked":true}]},"message":{"content":"x"}}]})"));
  auto b = extract_text_from_response(nlohmann::json::parse(
      R"({"choices":[{"message":{"content":"x"},"metadata":{"inner":[{"z_blocked":true}],"a_safety":"violation","z_blocked":true}}]})"));
  EXPECT_EQ(a.safety_markers, (Strings{"a_safety=violation", "z_blocked=true"}));
  EXPECT_EQ(a.safety_markers, b.safety_markers);
}

TEST(ModelResponse, UsageCounts) {
  struct Case {
    const char* usage;
    std::optional<std::array<std::uint32_t, 3>> counts;
  } cases[] = {
      {R"({"usage":{"input_tokens":10,"output_tokens":5}})", {{10, 5, 15}}},
      {R"({"usage":{"prompt_tokens":null,"input_tokens":7,"completion_tokens":2}})", {{0, 2, 2}}},
      {R"({"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":-1}})", {{3, 4, 7}}},
      {R"({"usage":{"prompt_tokens":4294967295,"completion_tokens":4294967295}})", {{4294967295u, 4294967295u, 4294967295u}}},
      {R"({"usage":{"prompt_tokens":4294967297,"completion_tokens":0,"total_tokens":9}})", {{1, 0, 9}}},
      {R"({"usage":{"prompt_tokens":1.5,"completion_tokens":"3"}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    auto usage = extract_usage_from_response(nlohmann::json::parse(c.usage));
    ASSERT_EQ(usage.has_value(), c.counts.has_value());
    if (!usage) continue;
    EXPECT_EQ(usage->prompt_tokens, (*c.counts)[0]);
    EXPECT_EQ(usage->completion_tokens, (*c.counts)[1]);
    EXPECT_EQ(usage->total_tokens, (*c.counts)[2]);
    EXPECT_FALSE(usage->credits);
  }
}

TEST(ModelResponse, FilteredDetailIsSortedAndDistinct) {
  net::ExtractedResponse none;
  EXPECT_EQ(content_filter_detail(none), "unknown safety signal");
  auto tool = extract_text_from_response(nlohmann::json::parse(
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
          "arguments":{"status":"filtered","reason":"R"}}}]}}]})"));
  EXPECT_EQ(content_filter_detail(tool), "R; status=filtered; tool_reason=R");
}

}  // namespace
