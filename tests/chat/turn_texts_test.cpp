#include "chat/turn_texts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"

namespace {

using namespace chat::runner;
using nlohmann::json;

struct TitleCase {
  const char* tool;
  std::string arguments;
  std::string title;
};

class ChatToolTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(ChatToolTitle, ByToolName) {
  const auto& c = GetParam();
  EXPECT_EQ(build_chat_tool_title(c.tool, agent::types::JsonValue(json::parse(c.arguments))), c.title);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChatToolTitle,
    ::testing::Values(
        TitleCase{"shell", R"({"command":"ls"})", "$ ls"},
        TitleCase{"shell", R"({"command":")" + std::string(61, 'a') + R"("})", "$ " + std::string(60, 'a') + "..."},
        TitleCase{"shell", "{}", "$ ..."},
        TitleCase{"respond", "null", "mode: paste_at_cursor"},
        TitleCase{"keyboard", R"({"action":"press"})", "press"},
        TitleCase{"delete_file", R"({"path":"/tmp/x"})", "/tmp/x"},
        TitleCase{"list_files", R"({"path":3})", "ls ."},
        TitleCase{"http_request", R"({"url":")" + std::string(51, 'u') + R"("})", "GET " + std::string(50, 'u') + "..."},
        TitleCase{"http_request", R"({"method":"POST","url":"http://a"})", "POST http://a"},
        TitleCase{"search_transcriptions", "{}", "search_transcriptions"},
        TitleCase{"", "{}", ""}));

TEST(ChatTurnTexts, SummaryCutsAtTwoHundredCharacters) {
  std::string exact;
  for (int i = 0; i < 200; ++i) exact += "字";
  EXPECT_EQ(truncate_for_summary(exact), exact);
  EXPECT_EQ(truncate_for_summary(exact + "x"), exact + "\u2026");
}

TEST(ChatTurnTexts, PlanFromTheToolsMetadata) {
  agent::types::ToolResult result;
  EXPECT_TRUE(plan_update_event(result).steps.empty());
  result.metadata = agent::types::JsonValue(
      json::parse(R"({"plan_steps":[{"step":"read","status":"whatever"}],"plan_explanation":"why"})"));
  auto plan = plan_update_event(result);
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].status, "whatever");
  EXPECT_EQ(plan.explanation, "why");
  result.metadata = agent::types::JsonValue(json::parse(R"({"plan_steps":[{"step":"a"}],"plan_explanation":null})"));
  plan = plan_update_event(result);
  EXPECT_TRUE(plan.steps.empty());
  EXPECT_FALSE(plan.explanation);
  result.metadata = agent::types::JsonValue(json::parse(R"({"plan_steps":"a"})"));
  EXPECT_TRUE(plan_update_event(result).steps.empty());
}

TEST(ChatTurnTexts, AModelFailureIsToldByItsKind) {
  using K = agent::llm_client::FailureKind;
  const std::pair<K, std::string_view> cases[] = {
      {K::RateLimited, edition::text("请求频率过高，请稍后再试", "Too many requests. Please try again later")},
      {K::Auth, edition::text("高级大模型 API Key 验证失败，请检查配置",
                              "The model's API key was rejected. Please check the settings")},
      {K::ModelNotFound, edition::text("请求的模型不存在，请检查模型配置",
                                       "The requested model does not exist. Please check the model settings")},
      {K::TimedOut, edition::text("请求超时，请检查网络或稍后再试",
                                  "The request timed out. Please check the network or try again later")},
      {K::BadRequest, edition::text("AI 调用失败，请稍后再试", "The AI call failed. Please try again later")},
      {K::Server, edition::text("AI 调用失败，请稍后再试", "The AI call failed. Please try again later")},
  };
  for (auto [kind, told] : cases) EXPECT_EQ(friendly_llm_error(kind), told) << static_cast<int>(kind);
}

}  // namespace
