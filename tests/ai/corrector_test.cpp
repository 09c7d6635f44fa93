// The text corrector against the loopback HTTP server: the provider ids, the
// OpenAI and Volcengine Ark requests as sent, one table of answers and HTTP
// errors with what `correct` makes of them, the single transport retry, the
// time limit on the injectable clock, the fallbacks, and logs that hold no
// dictated text, prompt or key.
#include "base/edition.hpp"
#include "ai/corrector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/providers/openai.hpp"
#include "base/logging.hpp"
#include "fake_clients.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using ai::corrector::CorrectorConfig;
using ai::corrector::CorrectorProvider;
using ai::corrector::TextCorrector;
using nlohmann::json;
using test_support::HttpExchange;
using test_support::HttpServer;
using ai_test::ClientScope;
using ai_test::TestCore;

constexpr std::string_view kKey = "sk-test-secret-key";
constexpr std::string_view kDictated = "dictated words that stay private";

// The path each provider's client posts to under the base "<server>/api".
std::string request_path(CorrectorProvider provider) {
  return provider == CorrectorProvider::OpenAI ? "/api/responses" : "/api/chat/completions";
}

// The program's correction core: every built-in client, on a test's network.
std::shared_ptr<const ai::corrector::Corrector> builtin_core(std::shared_ptr<net::Network> network = nullptr) {
  if (!network) network = net_test::test_network();
  return std::make_shared<const ai::corrector::Corrector>(ai::providers::builtin_correction_clients(network), network);
}

TextCorrector corrector_for(CorrectorProvider provider, const HttpServer& server, bool function_call = false,
                            std::string model = "gpt-4o-mini", std::shared_ptr<net::Network> network = nullptr) {
  CorrectorConfig config;
  config.model = std::move(model);
  config.endpoint = server.base_url() + "/api";
  config.api_key = std::string(kKey);
  return TextCorrector(builtin_core(std::move(network)), provider, std::move(config), function_call);
}

std::string chat_answer(std::string_view content, bool with_usage = true) {
  json answer = {{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}};
  if (with_usage) answer["usage"] = {{"prompt_tokens", 12}, {"completion_tokens", 3}};
  return answer.dump();
}

TEST(CorrectorProvider, IdsAliasesAndUnknownIds) {
  struct Case {
    std::string id;
    std::optional<std::string_view> canonical;
  } cases[] = {
      {"volcengine", "volcengine"},
      {"OpenAI", "openai"},
      {"XAI", "openai_compatible"},
      {"StepFun", "openai_compatible"},
      {"ark_CODING", "openai_compatible"},
      {"custom_provider_", "openai_compatible"},
      {"Custom_Provider_abc", "openai_compatible"},
      {"CODEX_OAUTH", "local_codex"},
      {"codex", "local_codex"},
      {"quenlark_member", "plinva_member"},
      {"plinva_member", "plinva_member"},
      {"\u212Aimi", "kimi"},  // KELVIN SIGN lower-cases to k
      {"minimax_token_plan", "minimax_token_plan"},
      {"custom_provider", std::nullopt},
      {" openai", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = CorrectorProvider::from_str(c.id);
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << c.id;
    if (parsed) {
      EXPECT_EQ(parsed->as_str(), *c.canonical);
    } else {
      EXPECT_EQ(parsed.error(), "Unknown corrector provider: " + c.id);
    }
  }
}

TEST(TextCorrector, ConstructionPicksThePromptAndSettlesTheRoute) {
  CorrectorConfig config;
  config.model = "m";
  TextCorrector formatter(nullptr, CorrectorProvider{CorrectorProvider::OpenAI}, config, false);
  TextCorrector tool(nullptr, CorrectorProvider{CorrectorProvider::OpenAI}, config, true);
  EXPECT_EQ(formatter.system_prompt.size(), 1465u);
  EXPECT_EQ(tool.system_prompt.size(), 931u);
  EXPECT_NE(tool.system_prompt.find("return_correction"), std::string::npos);
  EXPECT_EQ(tool.timeout_secs, 10u);
  EXPECT_FLOAT_EQ(tool.temperature, 0.1f);
  EXPECT_EQ(tool.max_tokens, 4096u);

  struct Case {
    CorrectorProvider::Value provider;
    std::optional<ai::corrector::OpenRouterRoutePreference> route;
    std::optional<ai::corrector::OpenRouterRoutePreference> settled;
  } cases[] = {
      {CorrectorProvider::OpenRouter, {{" Prefer ", " tag "}}, {{"prefer", "tag"}}},
      {CorrectorProvider::OpenRouter, {{"ONLY", "tag"}}, {{"only", "tag"}}},
      {CorrectorProvider::OpenRouter, {{"auto", "tag"}}, std::nullopt},
      {CorrectorProvider::OpenRouter, {{"only", " "}}, std::nullopt},
      {CorrectorProvider::OpenAI, {{"only", "tag"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    config.openrouter_route = c.route;
    EXPECT_EQ(TextCorrector(nullptr, CorrectorProvider{c.provider}, config, false).config.openrouter_route, c.settled);
  }
}

TEST(TextCorrector, OpenAiRequestAsSent) {
  HttpServer server;
  server.answer("/api/responses", 200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"ok"}]}]})");
  for (bool function_call : {false, true}) {
    auto corrector = corrector_for(CorrectorProvider{CorrectorProvider::OpenAI}, server, function_call);
    auto result = corrector.correct("hello");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->text, "ok");
    EXPECT_TRUE(result->corrected);
  }
  auto requests = server.requests("/api/responses");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-test-secret-key");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  json plain = json::parse(requests[0].body);
  EXPECT_EQ(plain.at("model"), "gpt-4o-mini");
  EXPECT_EQ(plain.at("instructions").get<std::string>().size(), 1465u);
  EXPECT_EQ(plain.at("input"), json::parse(R"([{"type":"message","role":"user","content":[{"type":"input_text","text":"hello"}]}])"));
  EXPECT_EQ(plain.at("max_output_tokens"), 4096);
  EXPECT_EQ(plain.at("store"), false);
  EXPECT_FALSE(plain.contains("tools"));
  EXPECT_FALSE(plain.contains("tool_choice"));
  EXPECT_NE(requests[0].body.find(R"("temperature":0.10000000149011612)"), std::string::npos);
  // Members go out in ascending key order.
  EXPECT_LT(requests[0].body.find("\"input\""), requests[0].body.find("\"instructions\""));
  json tool = json::parse(requests[1].body);
  EXPECT_EQ(tool.at("tool_choice"), json::parse(R"({"type":"function","name":"return_correction"})"));
  EXPECT_EQ(tool.at("tools").at(0).at("name"), "return_correction");
  EXPECT_EQ(tool.at("tools").at(0).at("parameters").at("required"), json::parse(R"(["status","text"])"));
  EXPECT_EQ(tool.at("tools").at(0).at("parameters").at("properties").at("status").at("enum"),
            json::parse(R"(["ok","filtered"])"));

  auto reasoning = corrector_for(CorrectorProvider{CorrectorProvider::OpenAI}, server, false, "gpt-5.4-mini");
  ASSERT_TRUE(reasoning.correct("hello"));
  json body = json::parse(server.requests("/api/responses").back().body);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_EQ(body.at("reasoning"), json::parse(R"({"effort":"none"})"));
  EXPECT_EQ(body.at("text"), json::parse(R"({"verbosity":"low"})"));
}

TEST(TextCorrector, VolcengineRequestAsSent) {
  HttpServer server;
  server.answer("/api/chat/completions", 200, chat_answer("ok"));
  auto plain = corrector_for(CorrectorProvider{CorrectorProvider::Volcengine}, server, false, "doubao");
  plain.config.service_tier = " fast\n";
  plain.config.reasoning_effort = "high";
  ASSERT_TRUE(plain.correct("hello"));
  auto tool = corrector_for(CorrectorProvider{CorrectorProvider::Volcengine}, server, true, "doubao");
  tool.config.service_tier = "Fast";
  ASSERT_TRUE(tool.correct("hello"));
  auto requests = server.requests("/api/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  json a = json::parse(requests[0].body);
  EXPECT_EQ(a.at("messages").at(0).at("content"), plain.system_prompt);
  EXPECT_EQ(a.at("messages").at(1), json::parse(R"({"role":"user","content":"hello"})"));
  EXPECT_EQ(a.at("service_tier"), "fast");
  EXPECT_EQ(a.at("reasoning_effort"), "minimal");
  EXPECT_EQ(a.at("max_output_tokens"), 4096);
  EXPECT_FALSE(a.contains("tools"));
  json b = json::parse(requests[1].body);
  EXPECT_FALSE(b.contains("service_tier"));
  EXPECT_EQ(b.at("messages").at(1), json::parse(R"({"role":"user","content":[{"type":"text","text":"hello"}]})"));
  EXPECT_EQ(b.at("tool_choice"), json::parse(R"({"type":"function","function":{"name":"return_correction"}})"));
  EXPECT_EQ(b.at("tools").at(0).at("function").at("description"),
            "Return the correction result for the transcription as structured data.");

  // The base is used as configured: a trailing slash gives a double slash.
  EXPECT_EQ(ai::providers::openai::responses_url("https://h/v1/chat/completions//"), "https://h/v1/responses");
  EXPECT_EQ(ai::providers::openai::responses_url("https://h/v1/responses/"), "https://h/v1/responses");
  EXPECT_EQ(ai::providers::openai::responses_url("https://h/v1//"), "https://h/v1/responses");
  EXPECT_EQ(ai::providers::openai::responses_url(""), "/responses");
  auto slash = corrector_for(CorrectorProvider{CorrectorProvider::Volcengine}, server);
  slash.config.endpoint = server.base_url() + "/api/";
  server.answer("/api//chat/completions", 200, chat_answer("ok"));
  ASSERT_TRUE(slash.correct("x"));
  EXPECT_EQ(server.requests("/api//chat/completions").size(), 1u);
}

// What `correct` returns for one answer of each provider.
struct Outcome {
  std::string text;  // the result's text, or the error's message
  bool ok = true;
  bool corrected = true;
};

TEST(TextCorrector, AnswersAndHttpErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Outcome openai;
    std::optional<Outcome> volcengine = {};  // when Volcengine's differs
  } cases[] = {
      {"401 empty", 401, "", {std::string(edition::text("鉴权失败，请检查 API Key", "Authentication failed; check your API key")), false}},
      {"401 own message", 401, R"({"error":{"message":"Incorrect API key provided"}})",
       {"Incorrect API key provided", false}},
      {"400 empty top-level message", 400, R"({"message":"","error":{"message":"bad"}})", {std::string(edition::text("请求失败 (400)", "Request failed (400)")), false}},
      {"400 in Chinese", 400, R"({"message":"请求参数错误"})", {std::string(edition::text("请求参数错误", "Request failed; please try again later")), false}},
      {"403", 403, "",
       {std::string(edition::text(
            "模型服务拒绝访问，请检查 API Key、模型权限、服务开通情况或账户状态",
            "Model service access denied; check your API key, model permissions, service activation, or account status")),
        false}},
      {"404", 404, "<html>", {std::string(edition::text("接口地址不存在，请检查配置", "Endpoint not found; check your configuration")), false}},
      {"429", 429, "", {std::string(edition::text("请求过于频繁，请稍后重试", "Too many requests; try again later")), false}},
      {"503 not JSON", 503, "oops", {std::string(edition::text("服务器错误，请稍后重试", "Server error; try again later")), false}},
      {"418", 418, "", {std::string(edition::text("请求失败 (418)", "Request failed (418)")), false}},
      {"2xx not JSON", 200, "<html>", {"Failed to parse OpenAI response JSON: ", false},
       Outcome{"Failed to parse Volcengine response JSON: ", false}},
      {"answer nested past the limit", 200, std::string(100000, '['),
       {"Failed to parse OpenAI response JSON: recursion limit exceeded at line 1 column 128", false},
       Outcome{"Failed to parse Volcengine response JSON: recursion limit exceeded at line 1 column 128", false}},
      {"error member", 200, R"({"error":{"code":"x"}})", {"OpenAI API returned error: {\"code\":\"x\"}", false},
       Outcome{"Volcengine API returned error: {\"code\":\"x\"}", false}},
      {"error null is no error", 200, R"({"error":null,"output_text":" fine "})", {"fine"}},
      {"no text", 200, R"({"choices":[{"message":{"content":"  "}}]})", {"OpenAI API did not return valid text", false},
       Outcome{"Volcengine API did not return valid text", false}},
      {"content filter keeps the input", 200,
       R"({"choices":[{"finish_reason":"content_filter","message":{"content":""}}]})", {"the input", true, false}},
      {"filtered tool status keeps the input", 200,
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":{"status":"filtered","text":"other"}}}]}}]})",
       {"the input", true, false}},
      {"thinking block only: empty answer keeps the input (Volcengine strips it)", 200,
       chat_answer("<think>hmm</think>"), {"<think>hmm</think>"}, Outcome{"the input", true, false}},
  };
  HttpServer server;
  for (const auto& c : cases) {
    for (auto kind : {CorrectorProvider::OpenAI, CorrectorProvider::Volcengine}) {
      CorrectorProvider provider{kind};
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(provider.as_str()));
      server.answer(request_path(provider), c.status, c.body);
      const Outcome& want = kind == CorrectorProvider::Volcengine && c.volcengine ? *c.volcengine : c.openai;
      auto result = corrector_for(provider, server).correct("the input");
      ASSERT_EQ(result.has_value(), want.ok) << (result ? result->text : result.error().message);
      if (!result) {
        EXPECT_TRUE(result.error().message.starts_with(want.text)) << result.error().message;
        continue;
      }
      EXPECT_EQ(result->text, want.text);
      EXPECT_EQ(result->corrected, want.corrected);
      if (!want.corrected) {
        EXPECT_TRUE(result->fallback_reason.has_value());
      }
    }
  }
  auto keyless = corrector_for(CorrectorProvider{CorrectorProvider::OpenAI}, server);
  keyless.config.api_key.reset();
  EXPECT_EQ(keyless.correct("x").error().message, "Missing OpenAI API Key");
  keyless.provider = CorrectorProvider{CorrectorProvider::Volcengine};
  EXPECT_EQ(keyless.correct("x").error().message, "Missing Volcengine API Key");
}

TEST(TextCorrector, FilteredAnswerIsReportedWithItsSignals) {
  HttpServer server;
  server.answer("/api/responses", 200,
                R"({"output":[{"type":"function_call","name":"return_correction",
                    "arguments":"{\"status\":\"filtered\",\"reason\":\"R\",\"text\":\"t\"}"}]})");
  auto corrector = corrector_for(CorrectorProvider{CorrectorProvider::OpenAI}, server, true);
  auto attempt = corrector.correct_with_provider("x");
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().message, "OpenAI content filtered (R; status=filtered; tool_reason=R)");
  auto result = corrector.correct("x");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->fallback_reason, attempt.error().message);
  auto fallback = corrector.correct_or_fallback_with_usage("x");
  EXPECT_EQ(fallback.text, "x");
  EXPECT_FALSE(fallback.corrected);
}

// What the client read decides whether the text is kept and whether a second
// request goes out: the provider's code of a refusal, a broken connection;
// never a word of the failure's text ("safety", "connect").
TEST(TextCorrector, ARefusalIsKeptAndARetryMadeByWhatFailedNotByItsWords) {
  using K = ai::corrector::FailureKind;
  struct Case {
    const char* name;
    int status;  // 0: the connection is reset
    std::string body;
    bool kept;  // the dictated text comes back as it was
    K kind;     // when it fails
    std::size_t requests;
  } cases[] = {
      {"a refusal by its code", 400, R"({"error":{"code":"content_policy_violation","message":"no"}})", true, K::BadReply, 1},
      {"a refusal in a success", 200, R"({"error":{"code":"content_filter"}})", true, K::BadReply, 1},
      {"the words of a refusal without its code", 400,
       R"({"error":{"message":"rejected by the safety system: policy violation"}})", false, K::BadRequest, 1},
      {"a server fault that speaks of connecting", 502,
       R"({"error":{"message":"upstream connect error or disconnect/reset before headers"}})", false, K::Server, 1},
      {"a key refused", 401, R"({"error":{"code":"invalid_api_key","message":"connect a valid key"}})", false, K::Auth, 1},
      {"a model that does not exist", 404, "", false, K::ModelNotFound, 1},
      {"a broken connection", 0, "", false, K::Transport, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    if (c.status == 0) {
      server.on("/api/responses", [](HttpExchange& ex) { ex.reset(); });
    } else {
      server.answer("/api/responses", c.status, c.body);
    }
    auto result = corrector_for(CorrectorProvider{CorrectorProvider::OpenAI}, server).correct("x");
    EXPECT_EQ(server.requests("/api/responses").size(), c.requests);
    if (c.kept) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->text, "x");
      EXPECT_FALSE(result->corrected);
      EXPECT_TRUE(result->refused);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure, c.kind) << result.error().message;
  }
}

TEST(TextCorrector, OneTransportRetryAfterAConnectionReset) {
  for (int resets : {1, 2}) {
    SCOPED_TRACE(resets);
    HttpServer server;
    std::atomic<int> seen{0};
    server.on("/api/responses", [&](HttpExchange& ex) {
      if (seen++ < resets) return ex.reset();
      ex.respond(200, R"({"output_text":"recovered","usage":{"input_tokens":4,"output_tokens":1}})");
    });
    logging::Capture capture;
    auto result = corrector_for(CorrectorProvider{CorrectorProvider::OpenAI}, server).correct("x");
    EXPECT_EQ(server.requests("/api/responses").size(), 2u) << "never a third attempt";
    EXPECT_TRUE(capture.contains("[AI] transport_retry provider=openai proxy_mode="));
    if (resets == 1) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->text, "recovered");
      EXPECT_EQ(result->usage->total_tokens, 5u);
      EXPECT_TRUE(capture.contains("[AI] transport_recovered provider=openai"));
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().transport.has_value());
      EXPECT_TRUE(ai::corrector::is_retryable(result.error()));
    }
  }
}

TEST(TextCorrector, OneDeadlineOverHeadAndBodyOnTheInjectableClock) {
  net_test::ManualTime time;
  HttpServer server;
  // The head arrives at once, the body never ends.
  server.on("/api/responses", [](HttpExchange& ex) {
    ex.send_head(200, {{"Content-Length", "100"}});
    ex.send("{\"output_text\":");
    ex.hold();
  });
  std::optional<std::expected<ai::corrector::CorrectionResult, ai::corrector::CorrectionError>> result;
  logging::Capture capture;
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    result = corrector_for(CorrectorProvider{CorrectorProvider::OpenAI}, server, false, "gpt-4o-mini", time.network)
                 .correct("x");
    done.set_value();
  });
  ASSERT_TRUE(server.wait_for_held(1));
  ASSERT_TRUE(time.clock().wait_for_sleepers(1, 20s));
  time.clock().advance(10s);
  // A time-out is not retried: the text waits for the one limit only.
  if (finished.wait_for(test_support::kHangBound) != std::future_status::ready) {
    ADD_FAILURE() << "a second request after the time-out";
    time.clock().advance(10s);
  }
  worker.join();
  server.release();
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "OpenAI API timeout after 10s");
  EXPECT_EQ(server.requests("/api/responses").size(), 1u);
  EXPECT_FALSE(capture.contains("transport_retry"));
  EXPECT_FALSE(ai::corrector::is_retryable(result->error()));
}

TEST(TextCorrector, ThinkingBlocksTrimmingAndEmptyInput) {
  auto answer = [](std::string text) { return ai_test::answering(std::move(text), net::TokenUsage{1, 2, 3, {}}); };
  TestCore core;
  ClientScope deepseek(core, CorrectorProvider::DeepSeek, answer(" \n<think>a</think>Sentence.\n "));
  ClientScope ollama(core, CorrectorProvider::Ollama, answer(" \n<think>a</think>Sentence.\n "));
  auto empty = answer("<think>only</think>");
  ClientScope lm_studio(core, CorrectorProvider::LmStudio, empty);
  CorrectorConfig config;
  config.model = "m";
  auto run = [&](CorrectorProvider::Value kind, std::string_view text) {
    return TextCorrector(core.core(), CorrectorProvider{kind}, config, false).correct(text);
  };
  EXPECT_EQ(run(CorrectorProvider::DeepSeek, "in")->text, "<think>a</think>Sentence.");
  EXPECT_EQ(run(CorrectorProvider::Ollama, "in")->text, "Sentence.");
  auto fallback = run(CorrectorProvider::LmStudio, " in ");
  EXPECT_EQ(fallback->text, " in ");
  EXPECT_FALSE(fallback->corrected);
  EXPECT_EQ(fallback->fallback_reason, ai::corrector::kEmptyAnswerFallback);
  EXPECT_EQ(fallback->usage->total_tokens, 3u);

  auto nothing = run(CorrectorProvider::LmStudio, "");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->text, "");
  EXPECT_EQ(nothing->duration_ms, 0u);
  EXPECT_EQ(empty->calls, 1) << "an empty text makes no request";
}

TEST(TextCorrector, ProvidersWithoutAClientAndTheSignInExpiryNotice) {
  CorrectorConfig config;
  config.model = "m";
  auto codex = TextCorrector(builtin_core(), CorrectorProvider{CorrectorProvider::LocalCodex}, config, false).correct("x");
  EXPECT_EQ(codex.error().message, ai::corrector::kLocalCodexNotSupported);

  auto network = net_test::test_network();
  auto without_zhipu = ai::providers::builtin_correction_clients(network);
  without_zhipu[CorrectorProvider::Zhipu] = nullptr;
  for (auto core : {std::make_shared<const ai::corrector::Corrector>(without_zhipu, network),
                    std::shared_ptr<const ai::corrector::Corrector>()}) {
    TextCorrector zhipu(core, CorrectorProvider{CorrectorProvider::Zhipu}, config, false);
    EXPECT_EQ(zhipu.correct("x").error().message, "The correction provider zhipu is not available in this version");
    auto kept = zhipu.correct_or_fallback_with_usage("keep me");
    EXPECT_EQ(kept.text, "keep me");
    EXPECT_FALSE(kept.corrected);
  }

  TestCore core;
  auto member = ai_test::session_expired("AUTH_EXPIRED: session expired");
  ClientScope member_scope(core, CorrectorProvider::QuenlarkMember, member);
  logging::Capture capture;
  auto expired = TextCorrector(core.core(), CorrectorProvider{CorrectorProvider::QuenlarkMember}, config, false)
                     .correct_or_fallback_with_usage("dictated");
  EXPECT_EQ(expired.text, "dictated");
  EXPECT_FALSE(expired.corrected);
  EXPECT_FALSE(expired.usage);
  EXPECT_EQ(core.events(), std::vector<std::string>{"auth-expired"});
  EXPECT_EQ(member->calls, 1) << "an expired session is no transport failure";
  EXPECT_TRUE(capture.contains("[AI] Failed: AUTH_EXPIRED: session expired, using original text"));
}

TEST(TextCorrector, OnlyTheMemberServicesExpiredSessionAsksForASignIn) {
  // Another service's answer may hold the member service's code word; the
  // member session is fine then, and the page must not ask to sign in again.
  CorrectorConfig config;
  config.model = "m";
  TestCore core;
  ClientScope kimi(core, CorrectorProvider::Kimi,
                   ai_test::failing(R"(Kimi API returned error: {"code":"AUTH_EXPIRED"})"));
  auto kept = TextCorrector(core.core(), CorrectorProvider{CorrectorProvider::Kimi}, config, false)
                  .correct_or_fallback_with_usage("x");
  EXPECT_EQ(kept.text, "x");
  EXPECT_FALSE(kept.corrected);
  EXPECT_TRUE(core.events().empty());
}

TEST(TextCorrector, LogsHoldNoDictatedTextPromptOrKey) {
  HttpServer server;
  server.answer("/api/responses", 200,
                json{{"output_text", "corrected private words"}, {"usage", {{"input_tokens", 1}}}}.dump());
  server.answer("/api/chat/completions", 200, chat_answer("corrected private words"));
  logging::Capture capture(logging::Level::Trace);
  for (auto kind : {CorrectorProvider::OpenAI, CorrectorProvider::Volcengine}) {
    auto corrector = corrector_for(CorrectorProvider{kind}, server, true);
    corrector.system_prompt = "Secret dictionary entry: Zebrafoo";
    ASSERT_TRUE(corrector.correct(kDictated));
  }
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_TRUE(capture.contains("[AI] Result: *** (23 chars)"));
  for (const auto& line : capture.messages()) {
    for (std::string_view secret : {kDictated, std::string_view("Zebrafoo"), kKey, std::string_view("private words")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
