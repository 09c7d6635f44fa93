// What every correction client puts on the wire, byte for byte: the method,
// the target, each header in order and the body, for every client row and
// the settings that change a body, against the scripted model server. The
// recorded form is tests/fixtures/ai/correction_requests.txt; a client that
// moves onto another sender must leave it unchanged.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ai/providers/clients.hpp"
#include "ai/providers/cycle.hpp"
#include "ai/providers/quenlark.hpp"
#include "support/model_server.hpp"
#include "support/net_scopes.hpp"

// Named, so that the test's helpers keep apart from its neighbours' in one
// translation unit.
namespace correction_wire {
namespace {

using ai::corrector::CorrectionRequest;
using ai::corrector::CorrectorConfig;
using ai::corrector::CorrectorProvider;
using P = CorrectorProvider;

constexpr std::string_view kFixture = "/ai/correction_requests.txt";
const std::string kSigningKey(32, '\x42');

// A success in every client's form at once: each reads its own members.
const char* const kEveryFormAnswer = R"({
  "code": 0,
  "data": {"choices": [{"message": {"content": "fixed"}}]},
  "choices": [{"message": {"content": "fixed"}}],
  "content": [{"type": "text", "text": "fixed"}],
  "candidates": [{"content": {"parts": [{"text": "fixed"}]}}],
  "message": {"content": "fixed"},
  "output_text": "fixed"
})";

struct WireCase {
  const char* name;
  P::Value kind;
  const char* model;
  // Settings beyond the model, the endpoint and the key.
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<std::string> api_version;
  std::optional<config::ai_correction::OpenRouterRoutePreference> route;
  bool with_key = true;
};

std::vector<WireCase> cases() {
  using Route = config::ai_correction::OpenRouterRoutePreference;
  return {
      {"openai_compatible", P::OpenAICompatible, "llama-3.3-70b-versatile", "low"},
      {"openai_compatible without effort", P::OpenAICompatible, "m"},
      {"custom_api", P::CustomApi, "m"},
      {"openrouter", P::OpenRouter, "openai/gpt-4o-mini"},
      {"openrouter routed", P::OpenRouter, "openai/gpt-4o-mini", {}, {}, {}, Route{"only", "azure"}},
      {"siliconflow", P::Siliconflow, "deepseek-ai/DeepSeek-V3.2"},
      {"azure_openai", P::AzureOpenAI, "my deployment"},
      {"azure_openai versioned", P::AzureOpenAI, "dep", {}, {}, "2025-01-01-preview"},
      {"quenlark", P::Quenlark, "m"},
      {"kimi k2.6", P::Kimi, "kimi-k2.6"},
      {"kimi other", P::Kimi, "moonshot-v1-8k"},
      {"mimo", P::Mimo, "mimo-v2.5"},
      {"mimo_token_plan", P::MimoTokenPlan, "mimo-v2.5"},
      {"qwen3", P::Qwen, "qwen3.6-flash"},
      {"qwen other", P::Qwen, "qwen-plus"},
      {"zhipu", P::Zhipu, "glm-5"},
      {"claude", P::Claude, "claude-sonnet-4-6"},
      {"gemini 3.5", P::Gemini, "gemini-3.5-flash"},
      {"gemini 2.0", P::Gemini, "gemini-2.0-flash"},
      {"ollama", P::Ollama, "llama3.2", {}, {}, {}, {}, false},
      {"lm_studio", P::LmStudio, "qwen3-8b", {}, {}, {}, {}, false},
      {"minimax m3", P::Minimax, "MiniMax-M3"},
      {"minimax m2.7", P::MinimaxTokenPlan, "minimax-m2.7"},
      {"deepseek", P::DeepSeek, "deepseek-v4-flash"},
      {"openai reasoning", P::OpenAI, "gpt-5.4-mini"},
      {"openai", P::OpenAI, "gpt-4o-mini"},
      {"volcengine", P::Volcengine, "doubao-seed-2-0-lite-260428"},
      {"volcengine fast", P::Volcengine, "doubao-seed-2-0-lite-260428", {}, "fast"},
  };
}

Result<net::HttpHeaders> test_signed_headers(const CorrectorConfig& settings, std::string_view body) {
  return ai::providers::quenlark::signed_headers(
      settings.api_key.value_or(""), body,
      [](std::string_view method, std::string_view path, std::string_view key, std::string_view timestamp,
         std::string_view nonce, std::string_view text) {
        return ai::providers::quenlark::sign_request(kSigningKey, method, path, key, timestamp, nonce, text);
      });
}

// The maker's API has a fixed address: its row on the server, with a test
// signing key.
std::shared_ptr<const ai::corrector::CorrectionClient> client_for(P::Value kind, const std::string& maker_base) {
  if (kind != P::Quenlark) return ai::providers::builtin_correction_client({kind}, net_test::test_network());
  static std::string base;
  base = maker_base;
  ai::providers::ClientRow row = *ai::providers::builtin_client_row({P::Quenlark});
  row.default_base = base;
  row.headers = test_signed_headers;
  return std::make_shared<const ai::providers::TableClient>(row, net_test::test_network());
}

bool varies(std::string_view name) {
  // The signature's time, nonce and signature differ on every request, the
  // version with every release.
  for (std::string_view v : {"X-Timestamp", "X-Nonce", "X-Signature", "X-App-Version"}) {
    if (name == v) return true;
  }
  return false;
}

std::string replaced(std::string text, const std::string& from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One request as it left: the server's address as "{server}", the values
// that change on every request as "{varies}".
std::string recorded(const test_support::ModelCall& call, const std::string& host) {
  std::string out = call.method + " " + call.target + "\n";
  for (const auto& [name, value] : call.headers) {
    out += name + ": " + (varies(name) ? std::string("{varies}") : replaced(value, host, "{server}")) + "\n";
  }
  return out + call.body_text + "\n";
}

std::string fixture_path() { return std::string(PLINVA_TEST_FIXTURES_DIR) + std::string(kFixture); }

TEST(CorrectionWire, EveryClientSendsTheBytesItAlwaysSent) {
  test_support::ModelServer server;
  server.respond_with([](const nlohmann::json&) { return test_support::ModelReply::raw(200, kEveryFormAnswer); });
  const std::string base = server.base_url();  // "http://127.0.0.1:port/v1"
  const std::string host = base.substr(std::string("http://").size(), base.size() - 10);
  std::string actual;
  std::size_t sent = 0;
  for (const WireCase& c : cases()) {
    for (bool function_call : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (function_call ? " with the tool" : ""));
      CorrectorConfig settings;
      settings.model = c.model;
      settings.endpoint = base + "/api";
      if (c.with_key) settings.api_key = "sk-test-key-0001";
      settings.reasoning_effort = c.reasoning_effort;
      settings.service_tier = c.service_tier;
      settings.api_version = c.api_version;
      settings.openrouter_route = c.route;
      auto result = client_for(c.kind, base + "/api")
                        ->correct(CorrectionRequest{{c.kind}, settings, "Correct the text.", "helo wrld", 0.3f, 512,
                                                    10, function_call, {}});
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->text, "fixed");
      auto calls = server.calls();
      ASSERT_EQ(calls.size(), ++sent);
      actual += fmt::format("=== {}{}\n", c.name, function_call ? " +tool" : "");
      actual += recorded(calls.back(), host);
    }
  }
  std::ifstream in(fixture_path(), std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() != actual) {
    const auto written = std::filesystem::path(testing::TempDir()) / "correction_requests.txt";
    std::ofstream(written, std::ios::binary) << actual;
    ADD_FAILURE() << "the requests differ from " << fixture_path() << "; as sent now: " << written.string();
  }
}

}  // namespace
}  // namespace correction_wire
