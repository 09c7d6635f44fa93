#include "agent/compaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/llm_catalog.hpp"
#include "support/model_server.hpp"

namespace {

using nlohmann::json;
namespace compaction = agent::compaction;

json msg(const char* role, json content) { return {{"role", role}, {"content", std::move(content)}}; }
json image() { return {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,AA"}}}}; }

TEST(ContextWindows, FirstMatchingRuleWins) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"GPT-4o-2024-08-06", 128000}, {"my-model", 32000},      {"moonshot-8k", 128000},  {"xk2y", 128000},
      {"gpt-5.5-mini", 400000},      {"gpt-4.1-mini", 1000000}, {"gpt-4o-mini", 128000}, {"claude-opus-4-6", 1000000},
      {"claude-3-5-haiku", 200000},  {"gpt-4", 8192},           {"deepseek-v4", 1024000}, {"quenlark-pro", 256000},
  };
  std::size_t windows = 0;
  for (const auto& family : config::llm_catalog::model_families()) windows += family.windows.size();
  EXPECT_EQ(windows, 29u);
  for (auto [model, window] : cases) EXPECT_EQ(compaction::resolve_model_capabilities(model), window) << model;
}

// One name each rule answers first, and the names at the edges of the
// overlaps, so that a change of the table's form keeps every answer.
TEST(ContextWindows, EveryRuleAnswersItsModelsInTableOrder) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"gpt-5.5-mini", 400000},       {"GPT-5.4-Mini-2026", 400000},   {"gpt-5.4", 1000000},
      {"gpt-5.5-pro", 1000000},       {"gpt-4.1", 1000000},            {"gpt-5", 400000},
      {"gpt-5-mini", 400000},         {"gpt-4o", 128000},              {"gpt-4-turbo", 8192},
      {"gpt-3.5-turbo", 16385},       {"claude-opus-4-8", 1000000},    {"claude-opus-4.7", 1000000},
      {"claude-sonnet-4.6", 1000000}, {"opus-4-6", 32000},             {"claude-3-opus", 200000},
      {"claude-4-haiku", 200000},     {"claude-sonnet-4-5", 100000},   {"claude-2", 100000},
      {"gemini-3.5-flash", 1000000},  {"grok-4.5", 500000},            {"grok-4", 32000},
      {"deepseek-v4-flash", 1024000}, {"deepseek-chat", 128000},       {"qwen3.6-flash", 1000000},
      {"qwen-plus", 1000000},         {"qwen-turbo-latest", 1000000},  {"qwen3-max", 131072},
      {"kimi-k2.6", 256000},          {"kimi-k2-thinking", 256000},    {"kimi-latest", 128000},
      {"moonshot-v1-8k", 128000},     {"glm-5", 200000},               {"glm-4.6", 200000},
      {"glm-4.5-air", 128000},        {"glm-4-plus", 128000},          {"glm-4-flash", 32000},
      {"doubao-seed-2-0-lite-260428", 256000}, {"doubao-seed-1.6", 256000}, {"doubao-pro-32k", 128000},
      {"MiniMax-M3", 1000000},        {"minimax-m2.5", 200000},        {"minimax-text-01", 128000},
      {"mimo-v2.5", 1000000},         {"step-3.7-flash", 256000},      {"step-3-7", 256000},
      {"step-2", 32000},              {"plinva-advanced", 1000000},    {"plinva-fast", 1000000},
      {"quenlark_member", 256000},    {"quenlark-flash", 256000},      {"llama3.2", 32000},
      {"", 32000},                    {"MIMO-V2.5-Ünicode", 1000000},
  };
  for (auto [model, window] : cases) EXPECT_EQ(compaction::resolve_model_capabilities(model), window) << model;
}

TEST(TokenEstimate, WeighsCharacterClassesAndImages) {
  EXPECT_EQ(compaction::estimate_text_tokens(""), 0u);
  EXPECT_EQ(compaction::estimate_text_tokens("abc"), 1u);
  EXPECT_EQ(compaction::estimate_text_tokens("你好"), 2u);
  EXPECT_EQ(compaction::estimate_text_tokens("héllo"), 2u);
  EXPECT_EQ(compaction::estimate_tokens({msg("user", json::array({image(), image(), {{"type", "text"}, {"text", "hi"}}}))}),
            3001u);
  EXPECT_EQ(compaction::estimate_tokens({msg("user", nullptr)}), 1u);
  EXPECT_EQ(compaction::estimate_tokens({json{{"role", "user"}}}), 0u);
}

// A conversation of `n` messages (system first) large enough for a 32000
// token window.
std::vector<json> big_conversation(std::size_t n) {
  std::vector<json> messages = {msg("system", "sys")};
  std::string filler(80000, 'a');  // 20000 tokens
  for (std::size_t i = 1; i < n; ++i) messages.push_back(msg(i % 2 ? "user" : "assistant", i == 1 ? filler : "m" + std::to_string(i)));
  return messages;
}

TEST(Compaction, StartsAtSixtyPercentOfTheWindow) {
  std::vector<json> under = {msg("system", std::string(4 * 19199, 'a'))};  // 19199 tokens, 60 % is 19200
  for (int i = 0; i < 8; ++i) under.push_back(msg("user", ""));
  EXPECT_FALSE(compaction::compact_if_needed("unknown-model", std::nullopt, under));
  under[0]["content"] = std::string(4 * 19200, 'a');
  EXPECT_TRUE(compaction::compact_if_needed("unknown-model", std::nullopt, under));
}

TEST(Compaction, SevenMessagesStayAndEightBecomeNine) {
  auto seven = big_conversation(7);
  EXPECT_FALSE(compaction::compact_if_needed("unknown-model", std::nullopt, seven));
  EXPECT_EQ(seven.size(), 7u);
  auto eight = big_conversation(8);
  auto tail = std::vector<json>(eight.end() - 6, eight.end());
  ASSERT_TRUE(compaction::compact_if_needed("unknown-model", std::nullopt, eight));
  ASSERT_EQ(eight.size(), 9u);
  EXPECT_EQ(eight[0], msg("system", "sys"));
  EXPECT_TRUE(eight[1]["content"].get<std::string>().starts_with("[Earlier conversation summary]\n- User: aaa"));
  EXPECT_TRUE(eight[1]["content"].get<std::string>().ends_with("...\n\n[Conversation continues below]"));
  EXPECT_EQ(eight[2]["role"], "assistant");
  EXPECT_EQ(std::vector<json>(eight.begin() + 3, eight.end()), tail);
}

TEST(Compaction, NeverKeepsAToolResultWithoutItsCall) {
  auto messages = big_conversation(6);
  json call = {{"role", "assistant"},
               {"tool_calls", json::array({{{"id", "a"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}},
                                           {{"id", "b"}, {"function", {{"name", "g"}, {"arguments", "{}"}}}}})}};
  messages.push_back(call);
  messages.push_back({{"role", "tool"}, {"tool_call_id", "a"}, {"content", "r1"}});
  messages.push_back({{"role", "tool"}, {"tool_call_id", "b"}, {"content", "r2"}});
  for (int i = 0; i < 4; ++i) messages.push_back(msg("user", "later"));
  // The last six would start at the second tool message: the cut moves back
  // to the assistant message that made both calls.
  ASSERT_TRUE(compaction::compact_if_needed("unknown-model", std::nullopt, messages));
  ASSERT_EQ(messages.size(), 3u + 7u);
  EXPECT_EQ(messages[3], call);
  EXPECT_EQ(messages[4]["tool_call_id"], "a");
}

TEST(Compaction, AsksTheModelAndFallsBackToTheDigest) {
  test_support::ModelServer server;
  server.script({test_support::ModelReply::with_text("- the summary"), test_support::ModelReply::with_text("   "),
                 test_support::ModelReply::unavailable()});
  compaction::ModelSettings settings{server.base_url(), "unknown-model", "custom", std::string("k"), std::nullopt};
  auto first = big_conversation(8);
  ASSERT_TRUE(compaction::compact_if_needed("unknown-model", settings, first));
  EXPECT_EQ(first[1]["content"], "[Earlier conversation summary]\n- the summary\n\n[Conversation continues below]");
  auto call = server.calls().at(0);
  EXPECT_EQ(call.body["messages"][0]["content"], std::string(compaction::kCompactionPrompt));
  EXPECT_EQ(call.body["messages"][1]["content"].get<std::string>().substr(0, 9), "User: aaa");
  EXPECT_FALSE(call.body.contains("tools"));
  EXPECT_EQ(compaction::kCompactionPrompt.size(), 770u);
  for (int i = 0; i < 2; ++i) {  // a blank summary, then a failed request
    auto messages = big_conversation(8);
    ASSERT_TRUE(compaction::compact_if_needed("unknown-model", settings, messages));
    EXPECT_TRUE(messages[1]["content"].get<std::string>().starts_with("[Earlier conversation summary]\n- User: "));
  }
}

TEST(Renderings, CutLongArgumentsAndResults) {
  std::vector<json> messages = {
      msg("user", "hello"),
      {{"role", "assistant"},
       {"content", "ok"},
       {"tool_calls", json::array({{{"function", {{"name", "f"}, {"arguments", std::string(250, 'x')}}}}, {{"function", 1}}})}},
      {{"role", "tool"}, {"tool_name", "shell"}, {"content", std::string(600, 'r')}},
      {{"role", "tool"}, {"content", "short"}},
  };
  EXPECT_EQ(compaction::build_conversation_for_llm(messages),
            "User: hello\n\nAssistant: ok\n\nAssistant called tool: f(" + std::string(200, 'x') +
                "...)\n\nAssistant called tool: ?({})\n\nTool result (shell): " + std::string(500, 'r') +
                "...(600chars total)\n\nTool result (tool): short");
  EXPECT_EQ(compaction::build_text_summary(messages),
            "- User: hello\n- Assistant: ok\n- Used tools: f\n  Result: " + std::string(200, 'r') + "...\n  Result: short");
}

TEST(ImagePruning, KeepsTheImagesOfTheLastThreeTurns) {
  auto turns = [](int n) {
    std::vector<json> messages = {msg("system", "s")};
    for (int i = 0; i < n; ++i) {
      messages.push_back(msg("user", json::array({image()})));
      messages.push_back(msg("assistant", json::array({image()})));
    }
    return messages;
  };
  auto three = turns(3);
  EXPECT_EQ(compaction::count_completed_turns(three), 3u);
  EXPECT_FALSE(compaction::prune_processed_images(three));
  auto four = turns(4);
  ASSERT_TRUE(compaction::prune_processed_images(four));
  EXPECT_EQ(four[1]["content"][0]["text"], std::string(compaction::kImageRemoved));
  EXPECT_EQ(four[2]["content"][0]["type"], "image_url");  // assistant images stay
  EXPECT_EQ(four[3]["content"][0]["type"], "image_url");  // the second-oldest turn's own images stay
  EXPECT_EQ(compaction::count_image_blocks(four), 7u);
}

}  // namespace
