// The texts of Aliyun's speech failures.
#include "asr/cloud/aliyun_errors.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace asr::cloud::aliyun_qwen_asr;
using asr::cloud::ws_proxy::ConnectError;
using asr::cloud::ws_proxy::HandshakeRejection;

// The sentence follows what the connect read, never digits or words that
// happen to stand in its message.
TEST(AliyunErrors, ConnectTextsFollowWhatTheConnectRead) {
  const std::string failed = "Aliyun ASR connection failed. Check your network and try again";
  const std::string dns = "Aliyun ASR DNS lookup failed. Check your network";
  struct Case {
    std::string message;
    std::optional<std::uint16_t> status;
    bool timed_out;
    std::string text;
    bool name_not_resolved = false;
  } cases[] = {
      {"HTTP error: 401 Unauthorized", 401, false, "Aliyun ASR authentication failed. Check your API key"},
      {"HTTP error: 403 Forbidden", 403, false,
       "Aliyun ASR access was denied. Check your API key, model permissions, or service status"},
      {"HTTP error: 429 Too Many Requests", 429, false, "Aliyun ASR is rate limited. Please try again later"},
      {"HTTP error: 502 Server error: x", 502, false, failed},
      {"HTTP error: 404 Not Found timeout", 404, false, failed},
      {"", std::nullopt, true, "Aliyun ASR connection timed out. Check your network"},
      {"connect error: Connection refused to port 4011", std::nullopt, false, failed},
      {"WebSocket 直连连接失败: 403 Timeout Server error: x", std::nullopt, false, failed},
      // A failed name lookup is what the connect read, not a word of its text.
      {"proxy connect error: failed to resolve proxy.example", std::nullopt, false, failed},
      {"connect error: Host not found (authoritative)", std::nullopt, false, dns, true},
      {"连接失败: Host not found (authoritative)", std::nullopt, false, dns, true},
      {"", std::nullopt, false, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ConnectError error{c.message};
    if (c.status) error.rejected = HandshakeRejection{*c.status, "", {}, {}};
    error.timed_out = c.timed_out;
    error.name_not_resolved = c.name_not_resolved;
    EXPECT_EQ(format_aliyun_qwen_error_for_user(error), c.text);
  }
}

}  // namespace
