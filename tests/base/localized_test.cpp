// The message helpers: placeholders, the localisation of Chinese error texts
// with the member prefixes, and the user sentences of speech failures.
#include <gtest/gtest.h>

#include <string>

#include "base/localized.hpp"

using localized::format_localized;
using localized::localize_asr_error_message;
using localized::localize_error_message;
using localized::simplify_asr_error;

namespace {

TEST(Localized, OnlyTheFirstPlaceholderIsFilled) {
  EXPECT_EQ(format_localized("中 {}", "a {} b {}", "3"), "a 3 b {}");
  EXPECT_EQ(format_localized("中", "plain", "3"), "plain");
}

TEST(Localized, ErrorTextsBecomeOneSentenceOfTheirClass) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"   ", "fallback"},
      {" connection refused ", "connection refused"},
      {"  连接超时  ", "Request timed out. Check your network and try again"},
      {"QUOTA_EXCEEDED:本月额度已用完", "QUOTA_EXCEEDED: Usage limit reached. Check your usage or plan"},
      {"MEMBER_ERROR:奇怪的事情", "MEMBER_ERROR: fallback"},
      {"AUTH_EXPIRED:", "AUTH_EXPIRED:"},
      {"服务 TIMEOUT", "Request timed out. Check your network and try again"},
      {"服务 API KEY 错", "fallback"},
      {"会员连接失败", "Please sign in and make sure your membership is active"},
      {"服务 auth expired", "Please sign in and make sure your membership is active"},
      // A cloud service refusing its key is no matter of the membership.
      {"OpenAI Realtime ASR 连接失败: HTTP 401 Unauthorized", "Permission denied. Check your credentials and access"},
      {"服务 Authentication failed", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_error_message(c.raw, "fallback"), c.expected) << c.raw;
  EXPECT_EQ(localize_asr_error_message("奇怪"), "Speech recognition failed. Please try again");
}

TEST(Localized, SpeechFailuresBecomeShortUserMessages) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"Timeout and 403", "Connection timed out. Check your network"},
      {"401 Unauthorized", "Invalid API key"},
      {"HTTP 403", "Permission denied"},
      {"Internal server error timeout", "Server error. Please try again later"},
      {"Connection refused", "Could not connect to the server"},
      {"failed to resolve host", "DNS resolution failed. Check your network"},
      {"os error 10054", "Connection interrupted. Check your network and try again"},
      {"UTF-8 encoding error", "Authentication failed. Check your App ID and access token"},
      {"奇怪的事情", "Speech recognition failed. Please try again"},
      {"something else", "something else"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_asr_error(c.raw), c.expected) << c.raw;
}

}  // namespace
