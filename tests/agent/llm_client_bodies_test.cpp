#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/llm_client.hpp"
#include "net/http_client.hpp"

namespace {

using nlohmann::json;
namespace llm = agent::llm_client;

std::vector<json> conv(const char* text) {
  std::vector<json> out;
  for (auto& m : json::parse(text)) out.push_back(m);
  return out;
}

const char* kTool = R"({"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object"}}})";
const char* kPng = "data:image/png;base64,iVBOR";

struct BodyCase {
  const char* name;
  std::string provider;
  std::string model;
  std::string messages;
  std::vector<std::string> tools;
  std::string expected;  // compact JSON of the whole body
};

void run_cases(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    std::vector<json> tools;
    for (const auto& t : c.tools) tools.push_back(json::parse(t));
    json body = llm::build_request_body(conv(c.messages.c_str()), tools, c.model, c.provider, std::nullopt, std::nullopt);
    EXPECT_EQ(body.dump(), json::parse(c.expected).dump()) << c.name;
  }
}

TEST(DefaultMaxTokens, FollowsProviderAndModelSubstrings) {
  const std::tuple<const char*, const char*, std::uint32_t> cases[] = {
      {"custom", "gpt-4o-mini", 16384}, {"custom", "GPT-4O-MINI", 16384}, {"custom", "gpt-5.4", 8192},
      {"claude", "claude-3-5", 16384},  {"claude", "claude-3", 8192},     {"claude", "sonnet-4", 8192},
      {"custom", "po3x", 16384},        {"gemini", "gemini-3-pro", 32768}, {"gemini", "gemini-2.5-flash", 8192},
  };
  for (auto [provider, model, expected] : cases) {
    EXPECT_EQ(llm::default_max_tokens(provider, model), expected) << provider << " " << model;
  }
}

TEST(ResponsesBody, ConvertsTheConversationIntoInputItems) {
  run_cases({
      {"instructions joined, user parts in order, roles developer and function dropped", "openai", "gpt-4.1",
       R"([{"role":"system","content":"A"},{"role":"system","content":"  "},{"role":"system","content":"B"},
           {"role":"developer","content":"x"},{"role":"function","content":"y"},
           {"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AA"}},
                                     {"type":"text","text":"hi"},{"type":"other"},{"type":"other","text":"t"},
                                     {"type":"text"}]}])",
       {},
       R"({"input":[{"content":[{"detail":"auto","image_url":"data:image/jpeg;base64,AA","type":"input_image"},
           {"text":"hi","type":"input_text"},{"text":"t","type":"input_text"},{"text":"","type":"input_text"}],
           "role":"user","type":"message"}],"instructions":"A\n\nB","max_output_tokens":16384,"model":"gpt-4.1",
           "store":false,"temperature":0.5})"},
      {"assistant text then calls; a call without id dropped, missing arguments are {}", "openai", "gpt-4.1",
       R"([{"role":"user"},{"role":"assistant","content":"Sure","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"a"}},
            {"type":"function","function":{"name":"b","arguments":"{}"}},
            {"id":"c3","type":"function","function":{"name":"c","arguments":"{\"x\":1}"}}]}])",
       {},
       R"({"input":[{"content":[{"text":"","type":"input_text"}],"role":"user","type":"message"},
           {"content":[{"text":"Sure","type":"output_text"}],"role":"assistant","type":"message"},
           {"arguments":"{}","call_id":"c1","name":"a","type":"function_call"},
           {"arguments":"{\"x\":1}","call_id":"c3","name":"c","type":"function_call"}],
           "max_output_tokens":16384,"model":"gpt-4.1","store":false,"temperature":0.5})"},
      {"replayed items replace the assistant message", "openai", "gpt-5.4",
       R"([{"role":"assistant","content":"Sure","tool_calls":[
            {"id":"c1","type":"function","function":{"name":"a","arguments":"{}"}},
            {"id":"c2","type":"function","function":{"name":"b","arguments":"{}"},
             "provider_metadata":{"openai":{"response_items":[{"type":"reasoning","id":"r"},{"type":"function_call","call_id":"c2"}]}}}]}])",
       {kTool},
       R"({"include":["reasoning.encrypted_content"],"input":[
           {"arguments":"{}","call_id":"c1","name":"a","type":"function_call"},
           {"id":"r","type":"reasoning"},{"call_id":"c2","type":"function_call"}],
           "max_output_tokens":8192,"model":"gpt-5.4","reasoning":{"effort":"none"},"store":false,
           "text":{"verbosity":"low"},
           "tools":[{"description":"Read","name":"read_file","parameters":{"type":"object"},"type":"function"}]})"},
      {"tool results; images follow in a user message, never as base64 text in the output", "openai", "gpt-5",
       std::string(R"([{"role":"tool","content":"x"},{"role":"tool","tool_call_id":"c0","content":"ok"},
           {"role":"tool","tool_call_id":"c1","tool_name":"read_file","content":[{"type":"text","text":"saved"},
             {"type":"image_url","image_url":{"url":")") + kPng + R"("}}]},
           {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"  "},
             {"type":"image_url","image_url":{"url":")" + kPng + R"("}}]}])",
       {R"({"type":"function"})"},
       std::string(R"({"input":[{"call_id":"c0","output":"ok","type":"function_call_output"},
           {"call_id":"c1","output":"saved","type":"function_call_output"},
           {"content":[{"text":"Tool read_file returned visual attachment(s) for call c1.","type":"input_text"},
             {"detail":"auto","image_url":")") + kPng + R"(","type":"input_image"}],"role":"user","type":"message"},
           {"call_id":"c2","output":"[1 image(s) attached below]","type":"function_call_output"},
           {"content":[{"text":"Tool tool returned visual attachment(s) for call c2.","type":"input_text"},
             {"detail":"auto","image_url":")" + kPng + R"(","type":"input_image"}],"role":"user","type":"message"}],
           "max_output_tokens":8192,"model":"gpt-5","reasoning":{"effort":"minimal"},"store":false,
           "text":{"verbosity":"low"}})"},
  });
}

TEST(ResponsesBody, ChoosesTheLowestEffortByModel) {
  EXPECT_EQ(llm::build_openai_responses_body({}, {}, "gpt-5-pro-2")["reasoning"]["effort"], "high");
  json plain = llm::build_openai_responses_body({}, {json::parse(kTool)}, "gpt-4.1");
  EXPECT_FALSE(plain.contains("include"));
  EXPECT_FALSE(plain.contains("reasoning"));
  json without_tools = llm::build_openai_responses_body({}, {}, "o3-mini");
  EXPECT_FALSE(without_tools.contains("include"));
  EXPECT_EQ(without_tools["max_output_tokens"], 16384);
}

TEST(ChatCompletionsBody, AppliesTheProviderSwitches) {
  std::vector<json> messages =
      conv(R"([{"role":"tool","tool_call_id":"c","tool_name":"t","provider_metadata":{"gemini":{}},"content":[]}])");
  struct Case {
    const char* provider;
    const char* model;
    std::optional<std::string> tier;
    std::optional<llm::OpenRouterRoutePreference> route;
    const char* expected;
  };
  const Case cases[] = {
      {"volcengine", "doubao-seed-2-0-lite-260428", std::string(" fast "), std::nullopt,
       R"({"max_output_tokens":8192,"model":"doubao-seed-2-0-lite-260428","reasoning_effort":"minimal","service_tier":"fast","temperature":0.5})"},
      {"volcengine", "doubao", std::string("slow"), std::nullopt,
       R"({"max_output_tokens":8192,"model":"doubao","reasoning_effort":"minimal","temperature":0.5})"},
      {"kimi", "kimi-k2.5", std::nullopt, std::nullopt,
       R"({"max_tokens":8192,"model":"kimi-k2.5","temperature":0.6,"thinking":{"type":"disabled"}})"},
      {"kimi", "Kimi-K2.5", std::nullopt, std::nullopt, R"({"max_tokens":8192,"model":"Kimi-K2.5","temperature":0.5})"},
      {"qwen", "qwen-plus", std::nullopt, std::nullopt, R"({"max_tokens":8192,"model":"qwen-plus","temperature":0.5})"},
      {"qwen", "qwen3.7-plus", std::nullopt, std::nullopt,
       R"({"enable_thinking":false,"max_tokens":8192,"model":"qwen3.7-plus","temperature":0.5})"},
      {"openrouter", "m", std::nullopt, llm::OpenRouterRoutePreference{std::string("only"), std::string("groq")},
       R"({"max_tokens":8192,"model":"m","provider":{"allow_fallbacks":false,"only":["groq"]},"reasoning":{"effort":"none"},"temperature":0.5})"},
      {"siliconflow", "m", std::string("fast"), std::nullopt, R"({"max_tokens":8192,"model":"m","temperature":0.5})"},
  };
  for (const auto& c : cases) {
    json body = llm::build_openai_body_with_service_tier(messages, {}, c.model, c.provider, c.tier, c.route);
    EXPECT_EQ(body["messages"], json(messages)) << c.provider;
    body.erase("messages");
    EXPECT_EQ(body.dump(), json::parse(c.expected).dump()) << c.provider << " " << c.model;
  }
  json responses = llm::build_openai_body_with_service_tier(
      {}, {}, "gpt-4.1", "openai", std::string("fast"), llm::OpenRouterRoutePreference{std::string("only"), std::string("x")});
  EXPECT_TRUE(responses.contains("input"));
  EXPECT_FALSE(responses.contains("service_tier"));
  EXPECT_FALSE(responses.contains("provider"));
  json with_tools = llm::build_openai_body_with_service_tier({}, {json::parse(kTool)}, "m", "custom", {}, {});
  EXPECT_EQ(with_tools["tools"].size(), 1u);
  EXPECT_EQ(with_tools["messages"], json::array());
}

TEST(ClaudeBody, ConvertsMessagesAndPlacesCacheMarks) {
  run_cases({
      {"tool results of one turn travel together; the first user image gets the mark", "claude", "claude-3-5-sonnet",
       std::string(R"([{"role":"system","content":"one"},{"role":"system","content":"two"},
           {"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":")") + kPng +
           R"("}},{"type":"image_url","image_url":{"url":"https://x/y.png"}}]},
           {"role":"assistant","content":"","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"k\":1}"}},
             {"id":"b","function":{"name":"g","arguments":"not json"}},{"id":"c","function":{"name":"h"}}]},
           {"role":"tool","tool_call_id":"a","content":"r1"},{"role":"tool","tool_call_id":"b","content":"r2"},
           {"role":"tool","content":"r3"},{"role":"assistant"},
           {"role":"user","content":[{"type":"image_url","image_url":{"url":"ab;base64,QQ"}}]},
           {"role":"user"},{"role":"user","content":null}])",
       {kTool, R"({"function":{"name":"x"}})"},
       std::string(R"({"max_tokens":16384,"messages":[
           {"content":[{"text":"look","type":"text"},{"cache_control":{"type":"ephemeral"},"source":{"data":"iVBOR",
             "media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},
           {"content":[{"id":"a","input":{"k":1},"name":"f","type":"tool_use"},{"id":"b","input":{},"name":"g","type":"tool_use"},
             {"id":"c","input":{},"name":"h","type":"tool_use"}],"role":"assistant"},
           {"content":[{"content":"r1","tool_use_id":"a","type":"tool_result"},{"content":"r2","tool_use_id":"b","type":"tool_result"},
             {"content":"r3","tool_use_id":"","type":"tool_result"}],"role":"user"},
           {"content":[{"source":{"data":"QQ","media_type":"image/jpeg","type":"base64"},"type":"image"}],"role":"user"},
           {"content":"","role":"user"},{"content":null,"role":"user"}],
           "model":"claude-3-5-sonnet","system":[{"cache_control":{"type":"ephemeral"},"text":"two","type":"text"}],
           "temperature":0.5,"tools":[{"description":"Read","input_schema":{"type":"object"},"name":"read_file"},
           {"cache_control":{"type":"ephemeral"},"description":"","input_schema":{"type":"object"},"name":"x"}]})")},
      {"no system text, a tool after a user text starts a new message, a skipped last tool has no mark", "claude",
       "claude-3", R"([{"role":"user","content":"hi"},{"role":"tool","tool_call_id":"a","content":"r"}])",
       {kTool, R"({"type":"function"})"},
       R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"},
           {"content":[{"content":"r","tool_use_id":"a","type":"tool_result"}],"role":"user"}],"model":"claude-3",
           "system":[],"temperature":0.5,"tools":[{"description":"Read","input_schema":{"type":"object"},"name":"read_file"}]})"},
  });
}

TEST(GeminiBody, ConvertsMessagesWithSignaturesAndFunctionResponses) {
  run_cases({
      {"calls carry their signatures; the responses of one turn share one user entry", "gemini", "gemini-2.5-flash",
       std::string(R"([{"role":"user","content":5},
           {"role":"assistant","content":"x","tool_calls":[
             {"id":"c1","function":{"name":"read_file","arguments":"{}"},"provider_metadata":{"gemini":{"id":"c1","thoughtSignature":"s"}}},
             {"id":"call_2","function":{"name":"other","arguments":"oops"}}]},
           {"role":"tool","tool_call_id":"gemini:read_file:0","content":"{\"a\":1}"},
           {"role":"tool","tool_call_id":"gemini_list_files_3","content":"plain"},
           {"role":"tool","tool_call_id":"call_abc","content":"42"},
           {"role":"tool","tool_call_id":"x","tool_name":"shot","provider_metadata":{"gemini":{"id":"g9"}},"content":[
             {"type":"text","text":"A"},{"type":"image_url","image_url":{"url":")") + kPng + R"("}},
             {"type":"text","text":"B"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,JJ"}}]},
           {"role":"user","content":[{"type":"image_url","image_url":{"url":"https://web/x.png"}}]},
           {"role":"tool","content":""},{"role":"assistant","content":""}])",
       {kTool, R"({"function":{}})"},
       std::string(R"({"contents":[{"parts":[{"text":"5"}],"role":"user"},
           {"parts":[{"text":"x"},{"functionCall":{"args":{},"id":"c1","name":"read_file"},"thoughtSignature":"s"},
             {"functionCall":{"args":{},"name":"other"},"thoughtSignature":"skip_thought_signature_validator"}],"role":"model"},
           {"parts":[{"functionResponse":{"name":"read_file","response":{"a":1}}},
             {"functionResponse":{"name":"list_files","response":{"result":"plain"}}},
             {"functionResponse":{"name":"unknown","response":{"result":42}}},
             {"functionResponse":{"id":"g9","name":"shot","parts":[
               {"inlineData":{"data":"iVBOR","displayName":"tool-image-1.png","mimeType":"image/png"}},
               {"inlineData":{"data":"JJ","displayName":"tool-image-2.jpg","mimeType":"image/jpeg"}}],
               "response":{"attachments":[{"$ref":"tool-image-1.png"},{"$ref":"tool-image-2.jpg"}],"result":"A\nB"}}}],"role":"user"},
           {"parts":[{"text":""}],"role":"user"},
           {"parts":[{"functionResponse":{"name":"unknown","response":{"result":""}}}],"role":"user"}],
           "generationConfig":{"maxOutputTokens":8192,"temperature":0.5,"thinkingConfig":{"includeThoughts":true,"thinkingBudget":0}},
           "systemInstruction":{"parts":[{"text":""}]},
           "tools":[{"functionDeclarations":[{"description":"Read","name":"read_file","parameters":{"type":"object"}}]}]})")},
  });
}

TEST(GeminiBody, PicksGenerationSettingsByModel) {
  const std::tuple<const char*, double, int, const char*> cases[] = {
      {"Gemini-3-Pro-Preview", 1.0, 32768, R"({"includeThoughts":true,"thinkingLevel":"LOW"})"},
      {"gemini-3-flash", 0.5, 8192, R"({"includeThoughts":true,"thinkingLevel":"MINIMAL"})"},
      {"gemini-2.5-pro", 0.5, 8192, R"({"includeThoughts":true})"},
  };
  for (auto [model, temperature, tokens, thinking] : cases) {
    json config = llm::build_gemini_body({}, {}, model)["generationConfig"];
    EXPECT_EQ(config["temperature"], temperature) << model;
    EXPECT_EQ(config["maxOutputTokens"], tokens) << model;
    EXPECT_EQ(config["thinkingConfig"], json::parse(thinking)) << model;
  }
  EXPECT_FALSE(llm::build_gemini_body({}, {json::parse(R"({"type":"function"})")}, "g").contains("tools"));
}

TEST(MemberHeaders, OnlyTheMemberServiceGetsThem) {
  net::HttpRequest member;
  llm::apply_member_observability_headers(member, "plinva_member", std::string("  t-1 "), 3);
  ASSERT_EQ(member.headers.size(), 2u);
  EXPECT_EQ(member.headers[0].name, "X-Trace-ID");
  EXPECT_EQ(member.headers[0].value, "t-1");
  EXPECT_EQ(member.headers[1].name, "X-Agent-Round");
  EXPECT_EQ(member.headers[1].value, "3");
  net::HttpRequest blank;
  llm::apply_member_observability_headers(blank, "plinva_member", std::string("   "), std::nullopt);
  EXPECT_TRUE(blank.headers.empty());
  net::HttpRequest other;
  llm::apply_member_observability_headers(other, "openrouter", std::string("t"), 1);
  EXPECT_TRUE(other.headers.empty());
}

}  // namespace
