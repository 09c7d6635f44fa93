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
  EXPECT_EQ(format_localized("中 {}", "a {} b {}", "3"), std::string(edition::text("中 3", "a 3 b {}")));
  EXPECT_EQ(format_localized("中", std::string(edition::text("中", "plain")), "3"), std::string(edition::text("中", "plain")));
}

TEST(Localized, ErrorTextsBecomeOneSentenceOfTheirClass) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"   ", "fallback"},
      {" connection refused ", "connection refused"},
      {"  连接超时  ", std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))},
      {"QUOTA_EXCEEDED:本月额度已用完", std::string(edition::text("QUOTA_EXCEEDED: 已达用量上限，请查看用量或套餐", "QUOTA_EXCEEDED: Usage limit reached. Check your usage or plan"))},
      {"MEMBER_ERROR:奇怪的事情", std::string(edition::text("MEMBER_ERROR: 奇怪的事情", "MEMBER_ERROR: fallback"))},
      {"AUTH_EXPIRED:", "AUTH_EXPIRED:"},
      {"服务 TIMEOUT", std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))},
      {"服务 API KEY 错", std::string(edition::text("服务 API KEY 错", "fallback"))},
      {"会员连接失败", std::string(edition::text("请登录并确认会员有效", "Please sign in and make sure your membership is active"))},
      {"服务 auth expired", std::string(edition::text("请登录并确认会员有效", "Please sign in and make sure your membership is active"))},
      // A cloud service refusing its key is no matter of the membership.
      {"OpenAI Realtime ASR 连接失败: HTTP 401 Unauthorized", std::string(edition::text("没有权限，请检查凭据和访问权限", "Permission denied. Check your credentials and access"))},
      {"服务 Authentication failed", std::string(edition::text("服务 Authentication failed", "fallback"))},
      // A proxy's refusal of the tunnel stays the proxy's, not a refusal of access.
      {"代理服务器拒绝了连接（HTTP 403），请检查代理设置",
       std::string(edition::text("代理服务器拒绝了连接，请检查代理设置", "The proxy refused the connection. Check your proxy settings"))},
      {"代理服务器要求身份验证（HTTP 407），请检查代理设置中的用户名和密码",
       std::string(edition::text("代理服务器要求身份验证，请检查代理设置中的用户名和密码",
                                 "The proxy asks for its user name and password. Check them in your proxy settings"))},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_error_message(c.raw, "fallback"), c.expected) << c.raw;
  // A Chinese text no sentence fits: an English-only fallback would put English
  // before a Chinese user, so that edition keeps the text; a fallback in the
  // user's language stands in as usual.
  EXPECT_EQ(localize_error_message(" 奇怪的事情 ", "Something failed"), edition::text("奇怪的事情", "Something failed"));
  EXPECT_EQ(localize_error_message("奇怪的事情", "出错了"), "出错了");
  EXPECT_EQ(localize_asr_error_message("奇怪"), std::string(localized::kAsrFailedFallback));
}

TEST(Localized, SpeechFailuresBecomeShortUserMessages) {
  struct Case {
    std::string raw;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"Timeout and 403", std::string(edition::text("连接超时，请检查网络", "Connection timed out. Check your network"))},
      {"401 Unauthorized", std::string(edition::text("API Key 无效", "Invalid API key"))},
      {"HTTP 403", std::string(edition::text("没有权限", "Permission denied"))},
      {"Internal server error timeout", std::string(edition::text("服务器错误，请稍后重试", "Server error. Please try again later"))},
      {"Connection refused", std::string(edition::text("无法连接服务器", "Could not connect to the server"))},
      {"failed to resolve host", std::string(edition::text("域名解析失败，请检查网络", "DNS resolution failed. Check your network"))},
      {"os error 10054", std::string(edition::text("连接中断，请检查网络后重试", "Connection interrupted. Check your network and try again"))},
      {"UTF-8 encoding error", std::string(edition::text("鉴权失败，请检查 App ID 和 Access Token", "Authentication failed. Check your App ID and access token"))},
      {"奇怪的事情", std::string(localized::kAsrFailedFallback)},
      {"something else", "something else"},
  };
  for (const auto& c : cases) EXPECT_EQ(simplify_asr_error(c.raw), c.expected) << c.raw;
}

}  // namespace
