#include "chat/pricing.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using chat::pricing::estimate_cost;

struct CostCase {
  const char* provider;
  const char* model;
  std::uint64_t input, output;
  std::optional<std::uint64_t> cache_read, cache_write;
  std::optional<double> expected;
};

class ChatPricing : public ::testing::TestWithParam<CostCase> {};

TEST_P(ChatPricing, Estimates) {
  const auto& c = GetParam();
  auto cost = estimate_cost(c.provider, c.model, c.input, c.output, c.cache_read, c.cache_write);
  ASSERT_EQ(cost.has_value(), c.expected.has_value()) << c.provider << " " << c.model;
  if (cost) {
    EXPECT_NEAR(*cost, *c.expected, 1e-9) << c.provider << " " << c.model;
  }
}

constexpr std::uint64_t M = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Table, ChatPricing,
    ::testing::Values(
        CostCase{"  Claude ", "Claude-OPUS-4", M, M, {}, {}, 90.0},
        // Anthropic counts cache reads and writes apart from the input.
        CostCase{"anthropic", "claude-sonnet", M, 0, M, M, 3 + 0.3 + 3.75},
        CostCase{"quenlark_member_cn", "claude-haiku", M, 0, {}, {}, 0.8},
        CostCase{"plinva_member", "x", 0, M, {}, {}, 15.0},
        CostCase{"openai", "gpt-4o-mini", M, 0, {}, {}, 0.15},
        CostCase{"openai", "gpt-4o", M, 0, {}, {}, 2.5},
        CostCase{"openai", "o3-mini", 0, M, {}, {}, 60.0},
        CostCase{"openai", "gpt-5", M, M, {}, {}, std::nullopt},
        // OpenAI's input count already holds the cached part: it is priced
        // once, at the cache price.
        CostCase{"openai", "gpt-4o", M, 0, M / 2, {}, 0.5 * 2.5 + 0.5 * 1.25},
        CostCase{"google", "gemini-pro-flash", M, 0, {}, {}, 0.075},
        CostCase{"gemini", "gemini-1.5-pro", M, 0, M, {}, 0.3125},
        CostCase{"gemini", "gemma", M, 0, {}, {}, std::nullopt},
        CostCase{"ark", "doubao-seed", M, M, {}, {}, 1.5},
        CostCase{"tongyi", "qwen-max", M, M, {}, {}, 2.0},
        CostCase{"deepseek", "deepseek-chat", M, M, {}, {}, std::nullopt},
        CostCase{"", "opus", M, M, {}, {}, std::nullopt},
        CostCase{"claude", "opus", 0, 0, {}, {}, 0.0},
        CostCase{"claude", "opus", M, 0, 0, 0, 15.0},
        // A cache count above the input never makes the input negative.
        CostCase{"openai", "gpt-4o", 10, 0, 2 * M, {}, 2.5}));

}  // namespace
