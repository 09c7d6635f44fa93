// The texts of Aliyun's speech failures.
#include "asr/cloud/aliyun_errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace asr::cloud::aliyun_qwen_asr;

TEST(AliyunErrors, ConnectTexts) {
  struct Case {
    const char* raw;
    const char* text;
  } cases[] = {
      {"port 4011", "Aliyun ASR authentication failed. Check your API key"},
      {"403 timeout", "Aliyun ASR access was denied. Check your API key, model permissions, or service status"},
      {"HTTP error: 429 Too Many Requests", "Aliyun ASR is rate limited. Please try again later"},
      {"connection Timeout", "Aliyun ASR connection timed out. Check your network"},
      {"operation timed out", "Aliyun ASR connection failed. Check your network and try again"},
      {"dns error", "Aliyun ASR connection failed. Check your network and try again"},
      {"cannot resolve", "Aliyun ASR DNS lookup failed. Check your network"},
      {"Server error: x", "Aliyun ASR returned a service error. Check model permissions or try again later"},
      {"", "Aliyun ASR connection failed. Check your network and try again"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_aliyun_qwen_error_for_user(c.raw), c.text) << c.raw;
}

}  // namespace
