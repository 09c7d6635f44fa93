#include "agent/security.hpp"

#include <gtest/gtest.h>

namespace {

using agent::security::RateLimiter;

TEST(RateLimiter, RefusesTheCallAfterTheLimitUntilTheOldestLeavesTheWindow) {
  auto clock = std::make_shared<rt::ManualClock>();
  RateLimiter limiter(50, 600, clock);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(limiter.check_and_record()) << i;
    clock->advance(std::chrono::seconds(1));
  }
  auto refused = limiter.check_and_record();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Rate limit: 50 tool calls in 600 seconds (max 50). Please slow down.");
  // Refusals are not recorded: the first call leaves the window at 600 s.
  clock->advance(std::chrono::seconds(549));
  EXPECT_FALSE(limiter.check_and_record());
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(limiter.check_and_record());
  EXPECT_FALSE(limiter.check_and_record());
}

TEST(PathSecurity, RefusesNulBytesFirstThenAnyTwoDots) {
  using agent::security::validate_path_security;
  EXPECT_EQ(validate_path_security(std::string("a\0..b", 5)).error(), "Path contains null byte");
  EXPECT_EQ(validate_path_security("notes..md").error(), "Path traversal (..) not allowed");
  EXPECT_EQ(validate_path_security("../x").error(), "Path traversal (..) not allowed");
  EXPECT_TRUE(validate_path_security("a.b/c"));
}

}  // namespace
