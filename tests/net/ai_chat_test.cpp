#include "net/ai_chat.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/build_info.hpp"

namespace {

using nlohmann::json;

TEST(ChatUrl, OneUrlPerProviderFromItsBase) {
  struct Case {
    const char* base;
    const char* provider;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.deepseek.com/v1/", "deepseek", "https://api.deepseek.com/v1/chat/completions"},
      {"https://x/v1/chat/completions/", "deepseek", "https://x/v1/chat/completions"},
      {"https://x/v1///", "openai", "https://x/v1/responses"},
      {"https://x/v1/chat/completions", "openai", "https://x/v1/responses"},
      {"https://x/v1/responses/", "openai", "https://x/v1/responses"},
      {"https://x/v1", "OpenAI", "https://x/v1/chat/completions"},
      {"http://localhost:11434/v1", "ollama", "http://localhost:11434/v1/v1/chat/completions"},
      {"https://x/v1", "claude", "https://x/v1/messages"},
      {"https://x/v1beta", "gemini", "https://x/v1beta/models/m:generateContent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ai_chat::build_chat_url(c.base, c.provider, "m"), c.url) << c.provider << " " << c.base;
  }
}

TEST(ChatKeyHeaders, TheKeyTravelsAsTheWireFamilyTakesIt) {
  auto names = [](const net::HttpHeaders& headers) {
    std::vector<std::string> out;
    for (const auto& h : headers) {
      out.push_back(h.name + "=" + h.value + (h.sensitive ? " (secret)" : ""));
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(ai_chat::key_headers("claude", "k")), (V{"x-api-key=k (secret)", "anthropic-version=2023-06-01"}));
  EXPECT_EQ(names(ai_chat::key_headers("gemini", "k")), (V{"x-goog-api-key=k (secret)"}));
  for (const char* provider : {"openai", "deepseek", "plinva_member", "custom_provider_1", "nobody"}) {
    EXPECT_EQ(names(ai_chat::key_headers(provider, "k")), (V{"Authorization=Bearer k (secret)"})) << provider;
  }
  EXPECT_TRUE(ai_chat::key_headers("claude", std::nullopt).empty());
  EXPECT_TRUE(ai_chat::key_headers("openai", " ").empty());
}

TEST(ChatUrl, TheMemberAgentEndpoint) {
  EXPECT_EQ(ai_chat::member_agent_completions_url("  ", false),
            std::string(build_info::account_api_base()) + "/v1/member/agent/completions");
  EXPECT_EQ(ai_chat::member_agent_completions_url("https://m/v1/member/agent/completions", true),
            "https://m/v1/member/agent/total-recall/completions");
  EXPECT_EQ(ai_chat::member_agent_completions_url("https://m/v1/member/agent/total-recall/completions", false),
            "https://m/v1/member/agent/total-recall/completions");
  EXPECT_EQ(ai_chat::build_chat_url("https://m/", "plinva_member", "x"), "https://m/v1/member/agent/completions");
}

TEST(ChatReasoningSwitches, ThinkingOffOrLowestPerProvider) {
  auto apply = [](const char* provider, const char* model, json body = json{{"temperature", 0.7}}) {
    ai_chat::apply_reasoning_controls(body, provider, model);
    return body;
  };
  EXPECT_EQ(apply("kimi", "kimi-k2-turbo"), (json{{"temperature", 0.7}}));
  EXPECT_EQ(apply("kimi", "kimi-k2.6"), (json{{"temperature", 0.6}, {"thinking", {{"type", "disabled"}}}}));
  EXPECT_EQ(apply("qwen", "qwen-plus"), (json{{"temperature", 0.7}}));
  EXPECT_EQ(apply("qwen", "qwen3.6-flash")["enable_thinking"], false);
  EXPECT_FALSE(apply("qwen", "Qwen3.6-flash").contains("enable_thinking"));
  EXPECT_EQ(apply("zhipu", "glm", json{{"thinking", {{"type", "enabled"}, {"x", 1}}}})["thinking"],
            (json{{"type", "disabled"}}));
  EXPECT_EQ(apply("lm_studio", "m")["think"], false);
  EXPECT_EQ(apply("volcengine", "m", json{{"max_tokens", 9}}),
            (json{{"max_output_tokens", 9}, {"reasoning_effort", "minimal"}}));
  EXPECT_EQ(apply("volcengine", "m", json::object()), (json{{"reasoning_effort", "minimal"}}));
  EXPECT_EQ(apply("custom_api", "m"), (json{{"temperature", 0.7}}));

  json body = json::object();
  ai_chat::apply_volcengine_service_tier(body, "volcengine", std::string(" fast "));
  EXPECT_EQ(body["service_tier"], "fast");
  json untouched = json::object();
  ai_chat::apply_volcengine_service_tier(untouched, "volcengine", std::string("FAST"));
  ai_chat::apply_volcengine_service_tier(untouched, "openai", std::string("fast"));
  ai_chat::apply_volcengine_service_tier(untouched, "volcengine", std::nullopt);
  EXPECT_EQ(untouched, json::object());
}

}  // namespace
