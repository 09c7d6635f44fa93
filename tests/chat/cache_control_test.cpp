#include "chat/cache_control.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace chat::cache_control;
using nlohmann::json;

TEST(ChatCacheMarks, Families) {
  EXPECT_EQ(family_from_provider(" Claude "), ProviderFamily::Anthropic);
  EXPECT_EQ(family_from_provider("quenlark_member_x"), ProviderFamily::Anthropic);
  EXPECT_EQ(family_from_provider("GOOGLE"), ProviderFamily::Gemini);
  EXPECT_EQ(family_from_provider("gemini-proxy"), ProviderFamily::OpenAiCompatible);
  EXPECT_EQ(family_from_provider(""), ProviderFamily::OpenAiCompatible);
}

TEST(ChatCacheMarks, OpenAiGetsTheKeyOnce) {
  json body = json::object();
  apply("openrouter", "s1", body);
  EXPECT_EQ(body["prompt_cache_key"], "s1");
  apply("openrouter", "s2", body);
  EXPECT_EQ(body["prompt_cache_key"], "s1");
  json not_object = json::array();
  apply("openrouter", "s1", not_object);
  EXPECT_EQ(not_object, json::array());
}

TEST(ChatCacheMarks, AnthropicMarksThreePlaces) {
  json body = json::parse(R"({"tools":[{"name":"a"},{"name":"b"}],"system":"be brief",
    "messages":[{"role":"user","content":"first"},{"role":"user","content":[{"type":"text","text":"q"}]},
                {"role":"assistant","content":"a"}]})");
  apply("claude", "k", body);
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_EQ(body["tools"][1]["cache_control"], json({{"type", "ephemeral"}}));
  EXPECT_EQ(body["system"], json::parse(R"([{"type":"text","text":"be brief","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_EQ(body["messages"][0]["content"], "first");
  EXPECT_EQ(body["messages"][1]["content"][0]["cache_control"], json({{"type", "ephemeral"}}));
  EXPECT_FALSE(body.contains("prompt_cache_key"));

  json plain = json::parse(R"({"messages":[{"role":"user","content":[1]},{"role":"user","content":"x"}]})");
  apply("anthropic", "k", plain);
  EXPECT_EQ(plain["messages"][1]["content"][0]["text"], "x");
  json last_not_object = json::parse(R"({"messages":[{"role":"user","content":"x"},{"role":"user","content":[1]}]})");
  const json before = last_not_object;
  apply("anthropic", "k", last_not_object);
  EXPECT_EQ(last_not_object, before);
}

TEST(ChatCacheMarks, GeminiBodyIsSentAsBuilt) {
  json body = json::parse(R"({"contents":[{"role":"user"}]})");
  const json before = body;
  apply("gemini", "k", body);
  EXPECT_EQ(body, before);
}

}  // namespace
