// Every provider client the corrector dispatches to, against the loopback
// HTTP server, from one table: the URL, headers and exact body it sends with
// and without the correction tool, how it reads a success, a refusal and the
// shared failures (missing key, HTTP errors, unparsable answers, error
// members, empty answers, the time limit, a refused connection), and logs
// that hold neither the dictated text nor the prompt nor the key.
#include "base/edition.hpp"
#include "ai/providers/clients.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/corrector.hpp"
#include "ai/providers/cycle.hpp"
#include "ai/providers/quenlark.hpp"
#include "base/logging.hpp"
#include "net/http_errors.hpp"
#include "support/http_server.hpp"
#include "support/net_scopes.hpp"

namespace {

using namespace std::chrono_literals;
using ai::corrector::AttemptResult;
using ai::corrector::CorrectionRequest;
using ai::corrector::CorrectorConfig;
using ai::corrector::CorrectorProvider;
using ai::providers::ClientRow;
using nlohmann::json;
using test_support::HttpExchange;
using test_support::HttpServer;
using P = CorrectorProvider;

constexpr std::string_view kKey = "sk-secret-key-0001";
constexpr std::string_view kPrompt = "S: secret prompt Zebrafoo";
constexpr std::string_view kText = "T: dictated private words";
const std::string kSigningKey(32, '\x42');

// The answer forms the clients read.
enum class Reply { Chat, Maker, Claude, Gemini, Ollama, Responses };
// The forms of the correction tool in a body.
enum class Tool { ChatForced, ChatAuto, Maker, Claude, Gemini, None };

struct ProviderCase {
  P::Value kind;
  std::string model;
  std::string endpoint_suffix;  // after the server's base
  std::string path;
  std::string query;
  std::string key_header;  // empty: no key header at all
  std::string key_value;
  std::string missing_key;  // empty: the key is optional
  std::string api;          // "Kimi API"
  std::string name;         // "Kimi"
  Reply reply;
  Tool tool;
  bool parts_with_tool;  // one-part contents with the tool
  json body;             // without the tool; null: checked elsewhere
  bool error_member = true;
};

json messages(bool parts) {
  auto content = [&](std::string_view text) -> json {
    if (!parts) return text;
    return json::array({{{"text", text}, {"type", "text"}}});
  };
  return json::array({{{"content", content(kPrompt)}, {"role", "system"}}, {{"content", content(kText)}, {"role", "user"}}});
}

json chat(std::string model, json extra = json::object()) {
  json body = {{"max_tokens", 4096}, {"messages", messages(false)}, {"model", model}, {"temperature", 0.1f}};
  body.merge_patch(extra);
  return body;
}

const json kParameters = json::parse(R"({
  "properties": {
    "reason": {"description": "Optional explanation when status is filtered. Leave empty otherwise.", "type": "string"},
    "status": {"description": "Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the original text must be kept.",
               "enum": ["ok", "filtered"], "type": "string"},
    "text": {"description": "The corrected transcription text, or the original text when status is filtered or no change is required.",
             "type": "string"}},
  "required": ["status", "text"],
  "type": "object"})");
constexpr std::string_view kToolDescription = "Return the correction result for the transcription as structured data.";

json chat_tool() {
  return {{"function", {{"description", kToolDescription}, {"name", "return_correction"}, {"parameters", kParameters}}},
          {"type", "function"}};
}

json with_tool(const ProviderCase& c) {
  json body = c.body;
  if (c.parts_with_tool) body["messages"] = messages(true);
  switch (c.tool) {
    case Tool::ChatForced:
      body["tools"] = json::array({chat_tool()});
      body["tool_choice"] = {{"function", {{"name", "return_correction"}}}, {"type", "function"}};
      break;
    case Tool::ChatAuto:
      body["tools"] = json::array({chat_tool()});
      body["tool_choice"] = "auto";
      break;
    case Tool::Maker:
      body["tool_choice"] = {{"function", {{"name", "text_correction"}}}, {"type", "function"}};
      body["tools"] = json::array({ai::providers::quenlark::text_correction_tool()});
      break;
    case Tool::Claude:
      body["tool_choice"] = {{"name", "return_correction"}, {"type", "tool"}};
      body["tools"] = json::array(
          {{{"description", kToolDescription}, {"input_schema", kParameters}, {"name", "return_correction"}}});
      break;
    case Tool::Gemini:
      body["toolConfig"] = {{"functionCallingConfig", {{"allowedFunctionNames", {"return_correction"}}, {"mode", "ANY"}}}};
      body["tools"] = json::array({{{"functionDeclarations", json::array({{{"description", kToolDescription},
                                                                           {"name", "return_correction"},
                                                                           {"parameters", kParameters}}})}}});
      break;
    case Tool::None: break;
  }
  return body;
}

const json kPlain = messages(false);

std::vector<ProviderCase> cases() {
  const json off = {{"type", "disabled"}};
  return {
      {P::OpenAICompatible, "m", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001", "",
       "OpenAI Compatible API", "OpenAI Compatible", Reply::Chat, Tool::ChatForced, true,
       chat("m", {{"reasoning_effort", "low"}})},
      {P::CustomApi, "m", "/api/chat/completions//", "/api/chat/completions", "", "authorization",
       "Bearer sk-secret-key-0001", "", "Custom API", "Custom API", Reply::Chat, Tool::ChatForced, true, chat("m")},
      {P::OpenRouter, "m", "/api//", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing OpenRouter API Key", "OpenRouter API", "OpenRouter", Reply::Chat, Tool::ChatForced, true,
       chat("m", {{"reasoning", {{"effort", "none"}}}})},
      {P::Siliconflow, "m", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001", "",
       "SiliconFlow API", "SiliconFlow", Reply::Chat, Tool::ChatForced, true, chat("m", {{"enable_thinking", false}})},
      {P::AzureOpenAI, "dep", "/api/", "/api/openai/deployments/dep/chat/completions",
       "api-version=2024-12-01-preview", "api-key", "sk-secret-key-0001", "Missing Azure OpenAI API Key",
       "Azure OpenAI API", "Azure OpenAI", Reply::Chat, Tool::ChatForced, true,
       json{{"max_tokens", 4096}, {"messages", kPlain}, {"temperature", 0.1f}}},
      {P::Quenlark, "m", "/api", "/api/v1/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       std::string(ai::providers::quenlark::kMissingKey), "Quenlark API", "Quenlark", Reply::Maker, Tool::Maker, false,
       json{{"max_output_tokens", 4096}, {"messages", kPlain}, {"temperature", 0.1f}}, false},
      {P::Kimi, "kimi-k2.6", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing Kimi API Key", "Kimi API", "Kimi", Reply::Chat, Tool::ChatForced, true,
       chat("kimi-k2.6", {{"temperature", 0.6f}, {"thinking", off}})},
      {P::Mimo, "mimo-v2.5", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing MiMo API Key", "MiMo API", "MiMo", Reply::Chat, Tool::ChatAuto, false,
       chat("mimo-v2.5", {{"thinking", off}})},
      {P::MimoTokenPlan, "mimo-v2.5", "/api", "/api/chat/completions", "", "authorization",
       "Bearer sk-secret-key-0001", "Missing MiMo API Key", "MiMo API", "MiMo", Reply::Chat, Tool::ChatAuto, false,
       chat("mimo-v2.5", {{"thinking", off}})},
      {P::Qwen, "qwen3.6-flash", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing Qwen API Key", "Qwen API", "Qwen", Reply::Chat, Tool::ChatForced, true,
       chat("qwen3.6-flash", {{"enable_thinking", false}})},
      {P::Zhipu, "glm-5", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing Zhipu API Key", "Zhipu API", "Zhipu", Reply::Chat, Tool::ChatAuto, false,
       json{{"messages", kPlain}, {"model", "glm-5"}, {"temperature", 0.1}, {"thinking", off}}},
      {P::Claude, "claude-x", "/api", "/api/messages", "", "x-api-key", "sk-secret-key-0001", "Missing Claude API Key",
       "Claude API", "Claude", Reply::Claude, Tool::Claude, false,
       json{{"max_tokens", 4096},
            {"messages", json::array({{{"content", kText}, {"role", "user"}}})},
            {"model", "claude-x"},
            {"system", kPrompt},
            {"temperature", 0.1f}}},
      {P::Gemini, "gemini-2.0-flash", "/api", "/api/models/gemini-2.0-flash:generateContent", "", "x-goog-api-key",
       "sk-secret-key-0001", "Missing Gemini API Key", "Gemini API", "Gemini", Reply::Gemini, Tool::Gemini, false,
       json{{"contents", json::array({{{"parts", json::array({{{"text", kText}}})}, {"role", "user"}}})},
            {"generationConfig",
             {{"maxOutputTokens", 4096},
              {"temperature", 0.1f},
              {"thinkingConfig", {{"includeThoughts", false}, {"thinkingBudget", 0}}}}},
            {"systemInstruction", {{"parts", json::array({{{"text", kPrompt}}})}}}}},
      {P::Ollama, "llama3", "/api", "/api/api/chat", "", "", "", "", "Ollama API", "Ollama", Reply::Ollama,
       Tool::ChatForced, false,
       json{{"messages", kPlain},
            {"model", "llama3"},
            {"options", {{"num_predict", 4096}, {"temperature", 0.1f}}},
            {"stream", false},
            {"think", false}}},
      {P::LmStudio, "m", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001", "",
       "LM Studio API", "LM Studio", Reply::Chat, Tool::ChatForced, true, chat("m", {{"think", false}})},
      {P::Minimax, "MiniMax-M3", "/api//", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing MiniMax API Key", "MiniMax API", "MiniMax", Reply::Chat, Tool::ChatForced, true,
       json{{"max_completion_tokens", 4096},
            {"messages", kPlain},
            {"model", "MiniMax-M3"},
            {"temperature", 0.1f},
            {"thinking", off}}},
      {P::MinimaxTokenPlan, "minimax-m2.7", "/api", "/api/chat/completions", "", "authorization",
       "Bearer sk-secret-key-0001", "Missing MiniMax API Key", "MiniMax API", "MiniMax", Reply::Chat,
       Tool::ChatForced, true,
       json{{"max_completion_tokens", 4096}, {"messages", kPlain}, {"model", "minimax-m2.7"}, {"temperature", 0.1f}}},
      {P::DeepSeek, "deepseek-chat", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing DeepSeek API Key", "DeepSeek API", "DeepSeek", Reply::Chat, Tool::ChatForced, true,
       chat("deepseek-chat", {{"thinking", off}})},
      {P::OpenAI, "gpt-4o-mini", "/api", "/api/responses", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing OpenAI API Key", "OpenAI API", "OpenAI", Reply::Responses, Tool::None, false, nullptr},
      {P::Volcengine, "doubao", "/api", "/api/chat/completions", "", "authorization", "Bearer sk-secret-key-0001",
       "Missing Volcengine API Key", "Volcengine API", "Volcengine", Reply::Chat, Tool::None, false, nullptr},
  };
}

// A success in the case's form: " fixed " with 3 prompt and 4 completion tokens.
json success(Reply reply) {
  const json chat_answer = {{"choices", json::array({{{"message", {{"content", " fixed "}, {"role", "assistant"}}}}})},
                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}};
  switch (reply) {
    case Reply::Chat: return chat_answer;
    case Reply::Maker: return {{"code", 0}, {"data", {{"choices", chat_answer.at("choices")}}}, {"usage", chat_answer.at("usage")}};
    case Reply::Claude:
      return {{"content", json::array({{{"type", "text"}, {"text", " fixed "}}})},
              {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}};
    case Reply::Gemini:
      return {{"candidates", json::array({{{"content", {{"parts", json::array({{{"text", " fixed "}}})}}}}})},
              {"usageMetadata", {{"promptTokenCount", 3}, {"candidatesTokenCount", 4}}}};
    case Reply::Ollama: return {{"message", {{"content", " fixed "}}}, {"prompt_eval_count", 3}, {"eval_count", 4}};
    case Reply::Responses: return {{"output_text", " fixed "}, {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}};
  }
  return nullptr;
}

// A refusal in the case's form (asked with the tool), and the detail of its
// "content filtered" text.
std::pair<json, std::string> refusal(Reply reply) {
  const json chat_refusal = {
      {"choices", json::array({{{"finish_reason", "content_filter"}, {"message", {{"content", "x"}}}}})}};
  switch (reply) {
    case Reply::Maker: return {{{"data", chat_refusal}}, "finish_reason=content_filter"};
    case Reply::Claude:
      return {{{"content", json::array({{{"type", "tool_use"},
                                         {"name", "return_correction"},
                                         {"input", {{"status", "filtered"}, {"reason", "policy R"}}}}})},
               {"stop_reason", "max_tokens"}},
              "output_truncated; policy R"};
    case Reply::Gemini: return {{{"promptFeedback", {{"blockReason", "SAFETY"}}}}, "blockReason=SAFETY"};
    case Reply::Ollama:
      return {{{"message",
                {{"tool_calls", json::array({{{"function",
                                               {{"name", "return_correction"},
                                                {"arguments", {{"status", "filtered"}, {"reason", "R"}}}}}}})}}}},
              "R; status=filtered; tool_reason=R"};
    default: return {chat_refusal, "finish_reason=content_filter"};
  }
}

Result<net::HttpHeaders> test_signed_headers(const CorrectorConfig& settings, std::string_view body) {
  return ai::providers::quenlark::signed_headers(
      settings.api_key.value_or(""), body,
      [](std::string_view method, std::string_view path, std::string_view key, std::string_view timestamp,
         std::string_view nonce, std::string_view text) {
        return ai::providers::quenlark::sign_request(kSigningKey, method, path, key, timestamp, nonce, text);
      });
}

// The client the corrector dispatches to; the maker's API, whose address is
// fixed, on the server and with a test signing key.
std::shared_ptr<const ai::corrector::CorrectionClient> client_for(const ProviderCase& c, const HttpServer& server,
                                                                  std::shared_ptr<net::Network> network = nullptr) {
  if (!network) network = net_test::test_network();
  if (c.kind != P::Quenlark) return ai::providers::builtin_correction_client({c.kind}, std::move(network));
  ClientRow row = *ai::providers::builtin_client_row({P::Quenlark});
  static std::string base;
  base = server.base_url() + "/api";
  row.default_base = base;
  row.headers = test_signed_headers;
  return std::make_shared<const ai::providers::TableClient>(row, std::move(network));
}

CorrectorConfig settings_for(const ProviderCase& c, const HttpServer& server, bool with_key = true) {
  CorrectorConfig s;
  s.model = c.model;
  s.endpoint = server.base_url() + c.endpoint_suffix;
  if (with_key) s.api_key = std::string(kKey);
  s.reasoning_effort = "low";
  return s;
}

AttemptResult call(const ProviderCase& c, const HttpServer& server, const CorrectorConfig& settings,
                   bool function_call = false, std::shared_ptr<net::Network> network = nullptr) {
  return client_for(c, server, std::move(network))->correct(
      CorrectionRequest{{c.kind}, settings, kPrompt, kText, 0.1f, 4096, 10, function_call, {}});
}

TEST(ProviderClients, EveryProviderKindButLocalCodexHasAClient) {
  for (std::size_t i = 0; i < P::kCount; ++i) {
    P kind{static_cast<P::Value>(i)};
    EXPECT_EQ(ai::providers::builtin_correction_clients(net_test::test_network())[i] != nullptr, kind != P::LocalCodex) << kind.as_str();
  }
  EXPECT_EQ(cases().size(), P::kCount - 2) << "a row per kind with a table client";
}

TEST(ProviderClients, RequestAsSentAndASuccessRead) {
  for (const ProviderCase& c : cases()) {
    SCOPED_TRACE(P{c.kind}.as_str());
    HttpServer server;
    server.answer(c.path, 200, success(c.reply).dump());
    const CorrectorConfig settings = settings_for(c, server);
    for (bool function_call : {false, true}) {
      AttemptResult result = call(c, server, settings, function_call);
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->text, "fixed");
      ASSERT_TRUE(result->usage);
      EXPECT_EQ(result->usage->prompt_tokens, 3u);
      EXPECT_EQ(result->usage->completion_tokens, 4u);
      EXPECT_EQ(result->usage->total_tokens, 7u);
      EXPECT_FALSE(result->usage->credits);
    }
    auto requests = server.requests(c.path);
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.query, c.query);
      EXPECT_EQ(request.header("content-type"), "application/json");
      if (!c.key_header.empty()) {
        EXPECT_EQ(request.header(c.key_header), c.key_value);
      }
      if (c.key_header != "authorization") {
        EXPECT_EQ(request.header("authorization"), "");
      }
      EXPECT_EQ(request.target.find(kKey), std::string::npos) << "the key never goes into the URL";
    }
    if (c.body.is_null()) continue;
    EXPECT_EQ(requests[0].body, c.body.dump());
    EXPECT_EQ(requests[1].body, with_tool(c).dump());
  }
}

TEST(ProviderClients, SharedFailures) {
  for (const ProviderCase& c : cases()) {
    SCOPED_TRACE(P{c.kind}.as_str());
    HttpServer server;
    const CorrectorConfig settings = settings_for(c, server);
    auto answer_with = [&](int status, std::string body) {
      server.answer(c.path, status, std::move(body));
      return call(c, server, settings);
    };
    EXPECT_EQ(answer_with(500, R"({"error":{"message":"boom"}})").error().message, "boom");
    EXPECT_EQ(answer_with(401, "").error().message, edition::text("鉴权失败，请检查 API Key", "Authentication failed; check your API key"));
    AttemptResult unparsable = answer_with(200, "not json");
    EXPECT_TRUE(unparsable.error().message.starts_with("Failed to parse " + c.name + " response JSON: "))
        << unparsable.error().message;
    EXPECT_EQ(answer_with(200, "{}").error().message, c.api + " did not return valid text");
    AttemptResult errored = answer_with(200, R"({"error":{"code":"x"}})");
    EXPECT_EQ(errored.error().message,
              c.error_member ? c.api + R"( returned error: {"code":"x"})" : c.api + " did not return valid text");
    json null_error = success(c.reply);
    null_error["error"] = nullptr;
    AttemptResult passes = answer_with(200, null_error.dump());
    ASSERT_TRUE(passes) << "an error member of null is no error: " << passes.error().message;
    EXPECT_EQ(passes->text, "fixed");

    auto [refused_answer, detail] = refusal(c.reply);
    server.answer(c.path, 200, refused_answer.dump());
    AttemptResult refused = call(c, server, settings, true);
    EXPECT_EQ(refused.error().message, c.name + " content filtered (" + detail + ")");
    EXPECT_EQ(refused.error().failure, ai::corrector::FailureKind::ContentRefused);
    EXPECT_FALSE(refused.error().transport);

    const std::size_t sent = server.requests().size();
    if (!c.missing_key.empty()) {
      const CorrectorConfig keyless = settings_for(c, server, false);
      auto network = net_test::test_network();
      logging::Capture capture;
      EXPECT_EQ(call(c, server, keyless, false, network).error().message, c.missing_key);
      EXPECT_EQ(server.requests().size(), sent) << "nothing is sent without the key";
      EXPECT_TRUE(capture.messages().empty());
    }
  }
}

TEST(ProviderClients, ARefusedConnectionIsATransportFailure) {
  for (const ProviderCase& c : cases()) {
    SCOPED_TRACE(P{c.kind}.as_str());
    CorrectorConfig settings;
    AttemptResult result;
    {
      auto server = std::make_unique<HttpServer>();
      settings = settings_for(c, *server);
      if (c.kind == P::Quenlark) {
        auto client = client_for(c, *server);
        server.reset();
        result = client->correct(CorrectionRequest{{c.kind}, settings, kPrompt, kText, 0.1f, 4096, 10, false, {}});
      } else {
        server.reset();
        result = ai::providers::builtin_correction_client({c.kind}, net_test::test_network())->correct(
            CorrectionRequest{{c.kind}, settings, kPrompt, kText, 0.1f, 4096, 10, false, {}});
      }
    }
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().transport);
    EXPECT_TRUE(ai::corrector::is_retryable(result.error())) << result.error().message;
  }
}

TEST(ProviderClients, OneDeadlineOverHeadAndBodyOnTheInjectableClock) {
  for (bool head_first : {false, true}) {
    for (const ProviderCase& c : cases()) {
      SCOPED_TRACE(std::string(P{c.kind}.as_str()) + (head_first ? " (stalled body)" : " (no head)"));
      net_test::ManualTime time;
      HttpServer server;
      server.on(c.path, [&](HttpExchange& ex) {
        if (head_first) {
          ex.send_head(200, {{"Content-Length", "100"}});
          ex.send("{");
        }
        ex.hold();
      });
      const CorrectorConfig settings = settings_for(c, server);
      std::optional<AttemptResult> result;
      std::thread worker([&] { result = call(c, server, settings, false, time.network); });
      ASSERT_TRUE(server.wait_for_held(1));
      ASSERT_TRUE(time.clock().wait_for_sleepers(1, 20s));
      time.clock().advance(10s);
      worker.join();
      server.release();
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message, c.api + " timeout after 10s");
      // The limit is spent: the corrector does not try again.
      EXPECT_FALSE(ai::corrector::is_retryable(result->error()));
    }
  }
}

TEST(ProviderClients, LogsHoldSizesNeverTheTextsOrTheKey) {
  logging::Capture capture(logging::Level::Trace);
  for (const ProviderCase& c : cases()) {
    SCOPED_TRACE(P{c.kind}.as_str());
    HttpServer server;
    json answer = success(c.reply);
    server.answer(c.path, 200, answer.dump());
    ASSERT_TRUE(call(c, server, settings_for(c, server), true));
    const std::string_view log_name = ai::providers::builtin_client_row({c.kind})->names.log_name;
    EXPECT_TRUE(capture.contains(fmt::format("[AI] {} response received, status: 200 OK", log_name)));
  }
  EXPECT_TRUE(capture.contains("[AI] OpenAICompatible request to http://127.0.0.1:"));
  EXPECT_TRUE(capture.contains("[AI] Gemini request to http://127.0.0.1:"));
  EXPECT_TRUE(capture.contains("[AI] DeepSeek thinking mode disabled for model: deepseek-chat"));
  EXPECT_TRUE(capture.contains("with deployment dep, function_call=true"));
  EXPECT_TRUE(capture.contains("with model claude-x, tool_use=true"));
  for (const auto& line : capture.messages()) {
    for (std::string_view secret : {kText, kPrompt, kKey, std::string_view("fixed")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
