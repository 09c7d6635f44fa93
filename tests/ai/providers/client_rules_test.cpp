// The per-client rules beside the shared cycle: URL rules, body switches by
// model, the Claude and Gemini answer readers, MiniMax's status record, the
// maker's signed requests and service codes, and the member refinement
// client against the loopback server.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/corrector.hpp"
#include "ai/providers/claude.hpp"
#include "ai/providers/clients.hpp"
#include "ai/providers/cycle.hpp"
#include "ai/providers/gemini.hpp"
#include "ai/providers/ollama.hpp"
#include "ai/providers/openai_compatible.hpp"
#include "ai/providers/quenlark.hpp"
#include "ai/providers/quenlark_member.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/asr_config.hpp"
#include "config/store/ai_presets.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"

namespace {

using ai::corrector::CorrectionRequest;
using ai::corrector::CorrectorConfig;
using ai::corrector::CorrectorProvider;
using ai::providers::ClientRow;
using nlohmann::json;
using test_support::HttpServer;
using P = CorrectorProvider;

const ClientRow& row(P::Value kind) { return *ai::providers::builtin_client_row({kind}); }

CorrectorConfig settings(std::string model, std::optional<std::string> endpoint = std::nullopt,
                         std::optional<std::string> api_version = std::nullopt) {
  CorrectorConfig s;
  s.model = std::move(model);
  s.endpoint = std::move(endpoint);
  s.api_key = "k";
  s.api_version = std::move(api_version);
  return s;
}

TEST(ProviderRules, RequestUrls) {
  struct Case {
    P::Value kind;
    CorrectorConfig settings;
    std::string url;
  } cases[] = {
      {P::OpenAICompatible, settings("m"), "https://api.example.com/v1/chat/completions"},
      {P::OpenAICompatible, settings("m", "https://h/v1//"), "https://h/v1/chat/completions"},
      {P::OpenAICompatible, settings("m", "https://h/v1/chat/completions/"), "https://h/v1/chat/completions"},
      {P::CustomApi, settings("m", "https://h/v1"), "https://h/v1"},
      {P::CustomApi, settings("m", "///"), ""},
      {P::OpenRouter, settings("m"), std::string(config::ai_correction::kOpenRouterBase) + "/chat/completions"},
      {P::OpenRouter, settings("m", "https://h/chat/completions"), "https://h/chat/completions/chat/completions"},
      {P::Siliconflow, settings("m", "https://h/v1/"), "https://h/v1//chat/completions"},
      {P::AzureOpenAI, settings("d", "https://r//"),
       "https://r/openai/deployments/d/chat/completions?api-version=2024-12-01-preview"},
      {P::AzureOpenAI, settings("d", "https://r", ""), "https://r/openai/deployments/d/chat/completions?api-version="},
      {P::AzureOpenAI, settings("a/b c", "https://r", "1&x=2#"),
       "https://r/openai/deployments/a%2Fb%20c/chat/completions?api-version=1%26x%3D2%23"},
      {P::Quenlark, settings("m", "https://elsewhere"), std::string(edition::kMakerApiBaseUrl) + "/v1/chat/completions"},
      {P::Kimi, settings("m", "https://h/v1/chat/completions"), "https://h/v1/chat/completions/chat/completions"},
      {P::Mimo, settings("m"), std::string(config::kMimoApiBase) + "/chat/completions"},
      // The token plan's own host, where its keys are good (the preset's).
      {P::MimoTokenPlan, settings("m"), std::string(config::kMimoTokenPlanBase) + "/chat/completions"},
      {P::Qwen, settings("m", "https://h/"), "https://h//chat/completions"},
      {P::Zhipu, settings("m"), std::string(config::ai_correction::kZhipuBase) + "/chat/completions"},
      {P::Claude, settings("m", "https://h/"), "https://h//messages"},
      {P::Gemini, settings("models/x y"), std::string(config::ai_correction::kGeminiBase) +
                                              "/models/models%2Fx%20y:generateContent"},
      {P::Ollama, settings("m"), "http://localhost:11434/api/chat"},
      {P::LmStudio, settings("m"), "http://localhost:1234/v1/chat/completions"},
      {P::Minimax, settings("m", "https://h/v1/chat/completions//"), "https://h/v1/chat/completions"},
      {P::MinimaxTokenPlan, settings("m", "https://h/v1/"), "https://h/v1/chat/completions"},
      {P::DeepSeek, settings("m", "https://h/chat/completions"), "https://h/chat/completions/chat/completions"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai::providers::request_url(row(c.kind), c.settings), c.url) << P{c.kind}.as_str();
  }
  using ai::providers::openai_compatible::proxy_provider_for_endpoint;
  EXPECT_EQ(proxy_provider_for_endpoint(std::string(config::ai_correction::kArkCodingBase) + "/chat/completions/"),
            "ark_coding");
  EXPECT_EQ(proxy_provider_for_endpoint(std::string(config::kStepFunApiBase) + "/"), "stepfun");
  EXPECT_EQ(proxy_provider_for_endpoint("https://h/v1"), "openai_compatible");
}

TEST(ProviderRules, RequiredSettingsComeFirst) {
  CorrectorConfig none;
  none.model = "m";
  CorrectorConfig key_only = none;
  key_only.api_key = "";  // an empty key counts as present
  struct Case {
    P::Value kind;
    const CorrectorConfig& settings;
    std::string error;
  } cases[] = {
      {P::CustomApi, none, "Missing Custom API URL"},
      {P::AzureOpenAI, none, "Missing Azure OpenAI API Key"},
      {P::AzureOpenAI, key_only, "Missing Azure OpenAI Endpoint"},
  };
  for (const auto& c : cases) {
    auto result = ai::providers::run_client(row(c.kind), CorrectionRequest{{c.kind}, c.settings, "s", "t", 0.1f, 4096, 10, false, {}},
                                             *net_test::test_network());
    EXPECT_EQ(result.error().message, c.error);
  }
}

json body_of(P::Value kind, CorrectorConfig s, float temperature = 0.1f, std::uint32_t max_tokens = 4096) {
  return ai::providers::request_body(row(kind), CorrectionRequest{{kind}, s, "s", "t", temperature, max_tokens, 10, false, {}});
}

TEST(ProviderRules, BodySwitchesByModel) {
  // Kimi: only the lower-case names get the fixed temperature and no thinking.
  EXPECT_EQ(body_of(P::Kimi, settings("x-k2.5-y")).at("temperature"), static_cast<double>(0.6f));
  json capital = body_of(P::Kimi, settings("Kimi-K2.6"));
  EXPECT_EQ(capital.at("temperature"), static_cast<double>(0.1f));
  EXPECT_FALSE(capital.contains("thinking"));
  // Qwen: "qwen3" anywhere, case-sensitive.
  EXPECT_FALSE(body_of(P::Qwen, settings("Qwen3-max")).contains("enable_thinking"));
  EXPECT_FALSE(body_of(P::Qwen, settings("qwen-plus")).contains("enable_thinking"));
  // Zhipu: one decimal place from the 32-bit value, ties to even; no limit.
  struct Rounding {
    float in;
    json out;
  } roundings[] = {{0.1f, 0.1}, {0.25f, 0.2}, {0.35f, 0.3}, {1.0f, 1.0}, {std::nanf(""), nullptr}};
  for (const auto& r : roundings) {
    json body = body_of(P::Zhipu, settings("glm-5"), r.in, 77);
    EXPECT_EQ(body.at("temperature"), r.out) << r.in;
    EXPECT_FALSE(body.contains("max_tokens"));
  }
  // MiniMax: the limit renamed, the temperature held to 0-2, thinking off
  // for exactly "minimax-m3".
  json hot = body_of(P::Minimax, settings("  minimax-m3 "), 2.5f);
  EXPECT_EQ(hot.at("temperature"), 2.0);
  EXPECT_EQ(hot.at("thinking"), json::parse(R"({"type":"disabled"})"));
  EXPECT_FALSE(hot.contains("max_tokens"));
  EXPECT_FALSE(body_of(P::Minimax, settings("minimax-m3-pro")).contains("thinking"));
  // OpenRouter: reasoning by the model's name before ':', and the route.
  EXPECT_EQ(body_of(P::OpenRouter, settings("x-ai/grok-4.5:beta")).at("reasoning"),
            json::parse(R"({"effort":"low","exclude":true})"));
  EXPECT_EQ(body_of(P::OpenRouter, settings("GOOGLE/gemini-3.5-flash")).at("reasoning"),
            json::parse(R"({"effort":"none"})"));
  CorrectorConfig routed = settings("m");
  routed.openrouter_route = ai::corrector::OpenRouterRoutePreference{"prefer", "T"};
  EXPECT_EQ(body_of(P::OpenRouter, routed).at("provider"), json::parse(R"({"allow_fallbacks":true,"order":["T"]})"));
  EXPECT_FALSE(body_of(P::OpenRouter, settings("m")).contains("provider"));
  // OpenAI-compatible: an empty effort is not sent.
  CorrectorConfig empty_effort = settings("m");
  empty_effort.reasoning_effort = "";
  EXPECT_FALSE(body_of(P::OpenAICompatible, empty_effort).contains("reasoning_effort"));
  // Gemini: the model families shape the generation settings.
  struct Family {
    std::string model;
    std::uint32_t max_tokens;
    json config;
  } families[] = {
      {"Gemini-3-Pro-preview", 4096,
       json::parse(R"({"maxOutputTokens":32768,"temperature":1.0,
                        "thinkingConfig":{"includeThoughts":false,"thinkingLevel":"LOW"}})")},
      {"gemini-3-pro", 40000,
       json::parse(R"({"maxOutputTokens":40000,"temperature":1.0,
                        "thinkingConfig":{"includeThoughts":false,"thinkingLevel":"LOW"}})")},
      {"gemini-3.5-flash", 4096,
       {{"maxOutputTokens", 8192}, {"temperature", 0.1f},
        {"thinkingConfig", {{"includeThoughts", false}, {"thinkingLevel", "MINIMAL"}}}}},
      {"gemini-2.5-pro", 4096,
       {{"maxOutputTokens", 4096}, {"temperature", 0.1f}, {"thinkingConfig", {{"includeThoughts", false}}}}},
  };
  for (const auto& f : families) {
    EXPECT_EQ(body_of(P::Gemini, settings(f.model), 0.1f, f.max_tokens).at("generationConfig"), f.config) << f.model;
  }
}

// One answer, what the reader finds in it.
struct ReadingCase {
  std::string answer;
  bool function_call;
  std::optional<std::string> text;
  std::vector<std::string> signals;
  bool filtered = false;
};

template <std::size_t N>
void check_reading(const ReadingCase (&cases)[N],
                   ai::providers::ProviderExtraction (*read)(const json& answer, bool function_call)) {
  for (const auto& c : cases) {
    auto out = read(json::parse(c.answer), c.function_call);
    EXPECT_EQ(out.text, c.text) << c.answer;
    EXPECT_EQ(std::vector<std::string>(out.signals.begin(), out.signals.end()), c.signals) << c.answer;
    EXPECT_EQ(out.filtered, c.filtered) << c.answer;
  }
}

TEST(ProviderRules, ClaudeReading) {
  using ai::providers::claude::ClaudeProvider;
  const ReadingCase cases[] = {
      {R"({"content":[{"type":"text","text":" a "},{"type":"text","text":"b"}]})", false, "a", {}},
      {R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"ok","text":" b "}}]})", false,
       std::nullopt, {}},
      {R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"ok","text":" b "}}]})", true,
       " b ", {}},
      {R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"ok"}},
                      {"type":"text","text":"c"}]})", true, "c", {}},
      {R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"Filtered","text":"d"}}]})",
       true, "d", {}},
      {R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered"}}]})", true,
       std::nullopt, {}, true},
      {R"({"stop_reason":"max_tokens","content":[{"type":"tool_use","name":"return_correction",
           "input":{"status":"filtered","reason":"p"}}]})", true, std::nullopt, {"output_truncated", "p"}, true},
      {R"({"content":"none"})", false, std::nullopt, {}},
  };
  check_reading(cases, ClaudeProvider::extract_text_from_response);
  auto usage = ClaudeProvider::extract_usage(json::parse(R"({"usage":{"input_tokens":12,"output_tokens":5}})"));
  EXPECT_EQ(usage->total_tokens, 17u);
  auto odd = ClaudeProvider::extract_usage(json::parse(R"({"usage":{"input_tokens":12.0,"output_tokens":-3}})"));
  EXPECT_EQ(odd->total_tokens, 0u);
  EXPECT_TRUE(ClaudeProvider::extract_usage(json::parse(R"({"usage":{}})")));
  EXPECT_FALSE(ClaudeProvider::extract_usage(json::parse("{}")));
}

TEST(ProviderRules, GeminiReading) {
  using ai::providers::gemini::GeminiProvider;
  const std::string text_part = R"({"content":{"parts":[{"text":" t "},{"text":"u"}]}})";
  const ReadingCase cases[] = {
      {R"({"promptFeedback":{"blockReason":null},"candidates":[)" + text_part + "]}", false, std::nullopt, {}, true},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", false, std::nullopt, {"finishReason=SAFETY"}, true},
      {R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":" t "}]}}]})", false, "t", {}},
      {R"({"candidates":[{"safetyRatings":[{"category":"B","probability":"HIGH","blocked":true},
          {"category":"A","probability":"MEDIUM","blocked":true},{"category":"A","probability":"HIGH","blocked":true}]}]})",
       false, std::nullopt, {"safety=A", "safety=B"}, true},
      {R"({"candidates":[{"safetyRatings":[{"category":"B","probability":"HIGH","blocked":false},
          {"category":"A","probability":"LOW","blocked":true}],"content":{"parts":[{"text":"t"}]}}]})", false, "t", {}},
      {R"({"candidates":[)" + text_part + R"(,{"finishReason":"SAFETY"}]})", false, "t", {}},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction",
          "args":{"status":"ok","text":" v "}}}]}}]})", true, " v ", {}},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction",
          "args":{"status":"filtered","reason":"r"}}},{"text":"x"}]}}]})", true, std::nullopt, {"r"}, true},
      {R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction",
          "args":{"status":"filtered","reason":"r"}}},{"text":"x"}]}}]})", false, "x", {}},
  };
  check_reading(cases, GeminiProvider::extract_text_from_response);
  auto given = GeminiProvider::extract_usage(
      json::parse(R"({"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":4,"totalTokenCount":30}})"));
  EXPECT_EQ(given->total_tokens, 30u);
  auto summed =
      GeminiProvider::extract_usage(json::parse(R"({"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":4}})"));
  EXPECT_EQ(summed->total_tokens, 14u);
  EXPECT_FALSE(GeminiProvider::extract_usage(json::parse("{}")));
}

TEST(ProviderRules, OllamaUsageAndMiniMaxStatusRecord) {
  using ai::providers::ollama::usage_of;
  EXPECT_EQ(usage_of(json::parse(R"({"eval_count":5})"))->total_tokens, 5u);
  EXPECT_FALSE(usage_of(json::parse(R"({"prompt_eval_count":12.0,"eval_count":-3})")));
  EXPECT_EQ(usage_of(json::parse(R"({"usage":{"prompt_tokens":2,"completion_tokens":1}})"))->total_tokens, 3u);

  const auto check = row(P::Minimax).check_answer;
  using K = ai::corrector::FailureKind;
  struct Case {
    std::string answer;
    std::optional<std::string> error;
    K kind = K::BadReply;
  } cases[] = {
      {R"({"base_resp":{"status_code":0,"status_msg":"ok"}})", std::nullopt},
      {R"({"base_resp":{"status_code":1001,"status_msg":"busy"}})", "MiniMax API error (code 1001): busy"},
      {R"({"base_resp":{"status_code":-2}})", "MiniMax API error (code -2): unknown error"},
      {R"({"base_resp":{"status_code":"7"}})", std::nullopt},
      {R"({"base_resp":{"status_code":1.5}})", std::nullopt},
      {R"({"base_resp":{"status_code":18446744073709551615}})", std::nullopt},
      {R"({"output_sensitive":true,"choices":[{"message":{"content":"x"}}]})",
       "MiniMax content filtered (output_sensitive)", K::ContentRefused},
      {R"({"output_sensitive":false})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto refused = check(json::parse(c.answer));
    ASSERT_EQ(refused.has_value(), c.error.has_value()) << c.answer;
    if (!refused) continue;
    EXPECT_EQ(refused->message, *c.error);
    EXPECT_EQ(refused->failure, c.kind) << c.answer;
  }
}

// --- the maker's API ---

const std::string kSigningKey(32, '\x17');

Result<net::HttpHeaders> test_headers(const CorrectorConfig& s, std::string_view body) {
  return ai::providers::quenlark::signed_headers(
      s.api_key.value_or(""), body,
      [](std::string_view method, std::string_view path, std::string_view key, std::string_view timestamp,
         std::string_view nonce, std::string_view text) {
        return ai::providers::quenlark::sign_request(kSigningKey, method, path, key, timestamp, nonce, text);
      });
}

TEST(ProviderRules, MakersApiSignsEachRequestAndReadsItsCodes) {
  HttpServer server;
  static std::string base;
  base = server.base_url();
  ClientRow maker = row(P::Quenlark);
  maker.default_base = base;
  maker.headers = test_headers;
  CorrectorConfig s = settings("m");
  auto network = net_test::test_network();
  auto run = [&](std::string answer, bool function_call = false) {
    server.answer("/v1/chat/completions", 200, std::move(answer));
    return ai::providers::run_client(maker, CorrectionRequest{{P::Quenlark}, s, "s", "t", 0.1f, 4096, 10, function_call, {}},
                                     *network);
  };
  ASSERT_TRUE(run(R"({"choices":[{"message":{"content":"a"}}]})"));
  ASSERT_TRUE(run(R"({"choices":[{"message":{"content":"a"}}]})"));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("authorization"), "Bearer k");
    auto expected = ai::providers::quenlark::sign_request(kSigningKey, "POST", "/v1/chat/completions", "k",
                                                          r.header("x-timestamp"), r.header("x-nonce"), r.body);
    EXPECT_EQ(r.header("x-signature"), expected.value());
    EXPECT_EQ(r.header("x-nonce").size(), 32u);
  }
  EXPECT_NE(requests[0].header("x-nonce"), requests[1].header("x-nonce"));

  EXPECT_EQ(run(R"({"code":401004,"message":"x"})").error().message, edition::text("API Key 无效", "Invalid API key"));
  EXPECT_EQ(run(R"({"code":5,"message":"busy"})").error().message, "busy");
  EXPECT_EQ(run(R"({"code":5})").error().message, "Unknown error");
  auto data = run(R"({"code":0,"data":{"choices":[{"message":{"content":" d "}}]},"usage":{"prompt_tokens":1}})");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text, "d");
  EXPECT_EQ(data->usage->prompt_tokens, 1u);

  auto call = [](std::string arguments) {
    return json{{"choices", json::array({{{"message",
                                           {{"content", "content"},
                                            {"tool_calls", json::array({{{"function",
                                                                          {{"name", "text_correction"},
                                                                           {"arguments", arguments}}}}})}}}}})}}
        .dump();
  };
  EXPECT_EQ(run(call(R"({"corrected_text":"  w  ","errors":[]})"), true)->text, "w");
  EXPECT_EQ(run(call(R"({"corrected_text":"   "})"), true)->text, "content");
  EXPECT_EQ(run(call("not json"), true)->text, "content");
}

// --- the member refinement ---

using ai::providers::quenlark_member::QuenlarkMemberProvider;
using ai::providers::quenlark_member::VoiceInputRequest;

TEST(MemberRefinement, RequestAsSentAndAnswersRead) {
  HttpServer server;
  server.answer("/model/voice-input-organize", 200,
                R"({"text":" refined ","usage":{"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3}})");
  QuenlarkMemberProvider provider{"tok", "plinva-fast", server.base_url(), net_test::test_network()};
  VoiceInputRequest r;
  r.text = " spoken ";
  r.dictionary = "  - entry";
  r.personal_preference = " \n ";
  r.skills = "skill";
  r.screenshot = " ";
  r.trace_id = "  trace-1 ";
  logging::Capture capture;
  auto result = provider.correct_with_context_and_trace(r);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, " refined ");
  EXPECT_EQ(result->usage->prompt_tokens, 0u);
  EXPECT_EQ(result->usage->completion_tokens, 2u);
  auto sent = server.requests("/model/voice-input-organize");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"dictionary":"  - entry","screenshot":" ","skills":"skill","text":" spoken "})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(sent[0].header("voice-input-revision"), "1.4");
  EXPECT_EQ(sent[0].header("x-trace-id"), "trace-1");
  EXPECT_TRUE(capture.contains("has_dict=true, has_pref=false, has_mem=false, has_skills=true, has_screenshot=true, "
                               "token_len=3"));
  EXPECT_TRUE(capture.contains("organize_level=unset"));
  EXPECT_TRUE(capture.contains("[AI] QuenlarkMember voice-input: 8 chars \u2192 9 chars"));

  r.trace_id = "   ";
  r.organize_level = "strong";
  server.answer("/model/voice-input-organize", 200, R"({"text":"","usage":null})");
  auto empty = provider.correct_with_context_and_trace(r);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->usage->total_tokens, 0u);
  EXPECT_EQ(server.requests().back().header("x-trace-id"), "");
  EXPECT_NE(server.requests().back().body.find(R"("organize_level":"strong")"), std::string::npos);
}

TEST(MemberRefinement, Failures) {
  HttpServer server;
  QuenlarkMemberProvider provider{"tok", "plinva-fast", server.base_url(), net_test::test_network()};
  VoiceInputRequest r;
  r.text = "x";
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {429, "{}", "QUOTA_EXCEEDED: Voice input refinement is temporarily unavailable. Please try again later"},
      {403, "{}", "MEMBER_ERROR: This member feature is unavailable"},
      {401, R"({"message":"whatever"})", "AUTH_EXPIRED: Your session has expired. Please sign in again"},
      // The Chinese edition's HTTP text is Chinese and matches no sentence, so
      // the member fallback stands in, in the same language.
      {500, "", edition::kChinese ? std::string(ai::providers::quenlark_member::kRequestFailedFallback)
                                  : std::string("Server error; try again later")},
      {502, R"({"message":" bad gateway "})", "bad gateway"},
      {200, "{}", "Response missing 'text' field"},
      {200, R"({"text":5})", "Response missing 'text' field"},
  };
  for (const auto& c : cases) {
    server.answer("/model/voice-input-organize", c.status, c.body);
    const auto error = provider.correct_with_context_and_trace(r).error();
    EXPECT_EQ(error.message, c.error) << c.status;
    // Only a refused session asks the user to sign in again.
    EXPECT_EQ(error.kind == ai::corrector::CorrectionError::Kind::SessionExpired, c.status == 401) << c.status;
  }
  server.answer("/model/voice-input-organize", 200, "not json");
  EXPECT_TRUE(provider.correct_with_context_and_trace(r).error().message.starts_with("Failed to parse response JSON: "));
  // Nested past the reader's limit: refused while it is read.
  server.answer("/model/voice-input-organize", 200,
                R"({"text":"t","usage":)" + std::string(300000, '[') + std::string(300000, ']') + "}");
  EXPECT_TRUE(provider.correct_with_context_and_trace(r).error().message.starts_with(
      "Failed to parse response JSON: recursion limit exceeded"));

  const std::size_t sent = server.requests().size();
  QuenlarkMemberProvider nobody{std::nullopt, "plinva-fast", server.base_url(), net_test::test_network()};
  EXPECT_EQ(nobody.correct_with_context_and_trace(r).error().message,
            "Please sign in and make sure your membership is active");
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(MemberRefinement, ATimeOutIsNotRepeated) {
  using namespace std::chrono_literals;
  net_test::ManualTime time;
  HttpServer server;
  server.on("/model/voice-input-organize", [](test_support::HttpExchange& ex) { ex.hold(); });
  QuenlarkMemberProvider provider{"tok", "plinva-fast", server.base_url(), time.network};
  VoiceInputRequest r;
  r.text = "x";
  logging::Capture capture;
  std::optional<ai::corrector::AttemptResult> result;
  std::thread worker([&] { result = provider.correct_with_context_and_trace(r); });
  ASSERT_TRUE(server.wait_for_held(1));
  ASSERT_TRUE(time.clock().wait_for_sleepers(1, 20s));
  time.clock().advance(10s);
  worker.join();
  server.release();
  EXPECT_EQ(result->error().message, "Request timed out. Please try again later");
  EXPECT_TRUE(capture.contains("[QuenlarkMemberVoiceInput] transport_retry provider=quenlark_api"));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(MemberRefinement, TheDispatchSendsTheTextWithTheSessionToken) {
  HttpServer server;
  server.answer("/model/voice-input-organize", 200, R"({"text":"refined"})");
  CorrectorConfig s = settings("plinva-fast");
  s.api_key.reset();
  CorrectionRequest request{{P::QuenlarkMember}, s, "prompt", "spoken", 0.1f, 4096, 10, true, {}};
  using ai::providers::quenlark_member::MemberCorrectionClient;
  const std::string kNotSignedIn = "Please sign in and make sure your membership is active";
  EXPECT_EQ(MemberCorrectionClient(net_test::test_network(), {}, server.base_url()).correct(request).error().message, kNotSignedIn);
  std::optional<std::string> signed_in;
  MemberCorrectionClient client(net_test::test_network(), [&] { return signed_in; }, server.base_url());
  EXPECT_EQ(client.correct(request).error().message, kNotSignedIn);
  EXPECT_TRUE(server.requests().empty());
  signed_in = "from-account";
  auto result = client.correct(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "refined");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer from-account");
  EXPECT_EQ(server.requests()[0].body, R"({"text":"spoken"})");
}

}  // namespace
