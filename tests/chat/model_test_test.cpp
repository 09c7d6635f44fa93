#include "chat/model_test.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "account/member_gates.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/store/provider_accessors.hpp"
#include "config/store/ai_presets.hpp"
#include "net/ai_chat.hpp"
#include "rt/clock.hpp"
#include "support/model_server.hpp"

namespace {

using nlohmann::json;
using test_support::ModelReply;
using test_support::ModelServer;
using test_support::ScriptedUsage;

config::AppConfig assistant_on(std::optional<config::ai_correction::AiProviderConfig> config::ai_correction::AiProviders::*slot,
                               const char* provider, const std::string& endpoint) {
  auto c = config::default_config();
  c.ai->input_assistant = config::ai_correction::InputAssistantSettings{};
  c.ai->input_assistant->provider = provider;
  auto& p = c.ai->providers.value().*slot;
  if (!p) p.emplace();
  p->enabled = true;
  p->endpoint = endpoint;
  p->api_key = "sk-test";
  p->model = "kimi-k2.6";
  return c;
}

TEST(ChatModelTest, AsksOnceWithTheAssistantsPromptAndReportsAnswerTimeAndTokens) {
  ModelServer server;
  server.script({ModelReply::with_text("  pong  ", ScriptedUsage{11, 2})});
  auto c = assistant_on(&config::ai_correction::AiProviders::kimi, "kimi", server.base_url());
  rt::ManualClock clock;
  auto report = chat::model_test::test_ai_chat(c, std::nullopt, {}, "", "ping", &clock);
  ASSERT_TRUE(report) << report.error();
  EXPECT_NE(report->find(std::string(edition::text("AI 回复：pong", "AI reply: pong"))), std::string::npos) << *report;
  EXPECT_NE(report->find(std::string(edition::text("上下文：(无)", "Context: (none)"))), std::string::npos);
  EXPECT_NE(report->find("(0ms)"), std::string::npos);
  EXPECT_EQ(report->find("📊"), std::string::npos) << "no usage line without all three counts";
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  const json& body = calls[0].body;
  EXPECT_EQ(body["messages"][1]["content"], "ping") << "an empty context sends the question alone";
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
      "You are a voice assistant running in the user's desktop application."));
  EXPECT_EQ(body["temperature"], 0.6);
  EXPECT_EQ(body["thinking"]["type"], "disabled");
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer sk-test");
}

// The test asks the way the assistant's run does: the tier and the route the
// settings give reach the body only where the provider takes them.
TEST(ChatModelTest, TheRequestCarriesTheTierAndTheRouteTheSettingsGive) {
  using config::ai_correction::AiProviders;
  using config::ai_correction::OpenRouterRoutePreference;
  struct Case {
    std::optional<config::ai_correction::AiProviderConfig> AiProviders::*slot;
    const char* provider;
    const char* model;
    const char* routed_model;
    json tier;   // null: none in the body
    json route;  // null: none in the body
  };
  const Case cases[] = {
      {&AiProviders::volcengine, "volcengine", "doubao-seed-2-0-lite-260428", "doubao-seed-2-0-lite-260428", "fast",
       nullptr},
      {&AiProviders::openrouter, "openrouter", "openai/gpt-4o", "openai/gpt-4o", nullptr,
       {{"only", json::array({"azure"})}, {"allow_fallbacks", false}}},
      {&AiProviders::openrouter, "openrouter", "openai/gpt-4o", "anthropic/claude-sonnet-4", nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.provider) + " " + k.routed_model);
    ModelServer server;
    server.script({ModelReply::with_text("pong")});
    auto c = assistant_on(k.slot, k.provider, server.base_url());
    auto& p = c.ai->providers.value().*k.slot;
    p->model = k.model;
    p->service_tier = "fast";
    p->openrouter_routes = std::map<std::string, OpenRouterRoutePreference>{{k.routed_model, {"only", "azure"}}};
    rt::ManualClock clock;
    auto report = chat::model_test::test_ai_chat(c, std::nullopt, {}, "", "ping", &clock);
    ASSERT_TRUE(report) << report.error();
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    const json& body = calls[0].body;
    EXPECT_EQ(body.value("service_tier", json()), k.tier);
    EXPECT_EQ(body.value("provider", json()), k.route);
  }
}

TEST(ChatModelTest, RefusalsBeforeAnyRequest) {
  ModelServer server;
  auto c = assistant_on(&config::ai_correction::AiProviders::kimi, "kimi", server.base_url());
  c.ai->providers->kimi->api_key.reset();
  auto no_key = chat::model_test::test_ai_chat(c, std::nullopt, {}, "", "ping");
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().find("Kimi"), std::string::npos);
  c.ai->input_assistant->provider = "plinva_member";
  auto member = chat::model_test::test_ai_chat(c, std::nullopt, {}, "", "ping");
  ASSERT_FALSE(member);
  EXPECT_TRUE(server.calls().empty());
}

// A membership gate that refuses the test shows its card, besides answering
// with its text; nothing is sent.
TEST(ChatModelTest, AMembershipRefusalShowsItsCard) {
  ModelServer server;
  auto c = assistant_on(&config::ai_correction::AiProviders::kimi, "kimi", server.base_url());
  c.ai->input_assistant->provider = "plinva_member";
  c.auth.reset();
  std::vector<std::string> shown;
  auto refused = chat::model_test::test_ai_chat(c, std::nullopt, {}, "", "ping", nullptr,
                                                [&](std::string_view kind) { shown.emplace_back(kind); });
  ASSERT_FALSE(refused);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(refused.error(), member_gates::member_model_notification_message(shown[0]));
  EXPECT_TRUE(server.calls().empty());
}

// The debug log says what the page sent and what the test made of it,
// without the key.
TEST(ChatModelTest, TheDebugLogNamesTheProviderModelAndEndpoint) {
  ModelServer server;
  server.script({ModelReply::with_text("pong")});
  auto c = assistant_on(&config::ai_correction::AiProviders::kimi, "kimi", server.base_url());
  logging::Capture capture(logging::Level::Debug);
  ASSERT_TRUE(chat::model_test::test_ai_chat(c, std::nullopt, {}, "", "ping"));
  EXPECT_TRUE(capture.contains(std::string("[Test AI Chat] Provider: kimi (") +
                               config::get_provider_display_name("kimi") + ")"));
  EXPECT_TRUE(capture.contains("[Test AI Chat] config.ai is_some: true"));
  EXPECT_TRUE(capture.contains("[Test AI Chat] ai.providers is_some: true"));
  EXPECT_TRUE(capture.contains("[Test AI Chat] Model: kimi-k2.6, Endpoint: " + server.base_url() +
                               ", API Key exists: true"));
  for (const auto& line : capture.messages()) EXPECT_EQ(line.find("sk-test"), std::string::npos) << line;
}

TEST(ChatModelTest, AServiceErrorIsOneSentence) {
  ModelServer server;
  server.script({ModelReply::raw(500, R"({"error":{"message":"upstream"}})")});
  auto c = assistant_on(&config::ai_correction::AiProviders::deepseek, "deepseek", server.base_url());
  auto r = chat::model_test::test_ai_chat(c, std::nullopt, {}, "sel", "ping");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(server.calls()[0].body["messages"][1]["content"], "# Selected Text\nsel\n\n# User Command\nping");
}

TEST(ChatOneShotBodies, TheThreeFamiliesAndTheirReplies) {
  const std::optional<std::string> image = std::string("QUJD");
  json responses = ai_chat::build_openai_body("sys", "hi", image, 0.7, 100, "gpt-5.4", "openai", std::nullopt, std::nullopt);
  EXPECT_EQ(responses["store"], false);
  EXPECT_FALSE(responses.contains("messages"));
  EXPECT_EQ(responses["input"][0]["content"][1]["image_url"], "data:image/jpeg;base64,QUJD");
  EXPECT_EQ(responses["input"][0]["content"][1]["detail"], "auto");
  json deepseek = ai_chat::build_openai_body("sys", "hi", image, 0.7, 100, "d", "deepseek", std::nullopt, std::nullopt);
  EXPECT_EQ(deepseek["messages"][1]["content"], "hi") << "DeepSeek never gets the picture";
  json claude = ai_chat::build_claude_body("sys", "hi", std::string(), 0.7, 100, "c");
  EXPECT_EQ(claude["messages"][0]["content"], "hi") << "an empty picture is none";
  json gemini = ai_chat::build_gemini_body("sys", "hi", image, 0.7, 100, "gemini-3.5-flash");
  EXPECT_EQ(gemini["contents"][0]["parts"][1]["inlineData"]["data"], "QUJD");
  EXPECT_TRUE(gemini["generationConfig"].contains("thinkingConfig"));

  json r = {{"output_text", "   "},
            {"output", {{{"type", "message"},
                         {"content", {{{"type", "output_text"}, {"text", "Hel"}}, {{"type", "output_text"}, {"text", "lo"}}}}}}}};
  EXPECT_EQ(ai_chat::extract_content(r, "openai"), "Hello");
  EXPECT_EQ(ai_chat::extract_content(json{{"content", {{{"type", "tool_use"}}}}}, "claude"), std::nullopt);
  auto tokens = ai_chat::extract_tokens(json{{"usage", {{"input_tokens", 10}, {"output_tokens", -1}}}}, "claude");
  EXPECT_EQ(tokens, (ai_chat::TokenCounts{10, std::nullopt, std::nullopt}));
  EXPECT_EQ(ai_chat::extract_tokens(json{{"usage", {{"prompt_tokens", 1.5}}}}, "deepseek").prompt, std::nullopt);
}

}  // namespace
