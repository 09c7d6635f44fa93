// The shared pieces of the cloud clients: the user sentence of a raw failure,
// the built-in addresses and URL helpers, audio durations and the time limits
// they give.
#include "base/edition.hpp"
#include "asr/cloud/client_common.hpp"

#include <gtest/gtest.h>

#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "audio_format/audio_utils.hpp"

namespace {

using namespace asr::cloud;

TEST(CloudErrors, RawTextsBecomeOneUserSentence) {
  struct Case {
    std::string raw, fallback, expected;
  } cases[] = {
      {"Soniox ASR 连接超时，请检查网络", "Soniox ASR connection timed out",
       std::string(edition::text("请求超时，请检查网络后重试", "Request timed out. Check your network and try again"))},
      {"阶跃星辰 ASR 识别失败: 内部问题", "StepFun ASR failed. Please try again", std::string(edition::text("阶跃星辰 ASR 识别失败: 内部问题", "StepFun ASR failed. Please try again"))},
      {" \t\n", "Soniox ASR connection failed", "Soniox ASR connection failed"},
      {"  tls handshake eof: connection reset  ", "Soniox ASR connection failed", "tls handshake eof: connection reset"},
      {"QUOTA_EXCEEDED: 本月额度已用完", "Usage limit reached",
       std::string(edition::text("QUOTA_EXCEEDED: 已达用量上限，请查看用量或套餐", "QUOTA_EXCEEDED: Usage limit reached. Check your usage or plan"))},
      {"AUTH_EXPIRED:登录已过期", "x", std::string(edition::text("AUTH_EXPIRED: 请登录并确认会员有效", "AUTH_EXPIRED: Please sign in and make sure your membership is active"))},
      {"QUOTA_EXCEEDED:plain English stays", "x", "QUOTA_EXCEEDED:plain English stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simplified_error(c.raw, c.fallback).error(), c.expected) << c.raw;
    EXPECT_EQ(simplified_error_or(c.raw, c.fallback).error(), c.expected) << c.raw;
  }
  EXPECT_EQ(simplified_error(MessagePair{"Soniox ASR 连接失败: {}", "Soniox ASR connection failed"}, "x").error(),
            edition::text("连接失败，请检查网络后重试", "Connection failed. Check your network and try again"));
}

TEST(CloudEndpoints, EveryBuiltInAddressIsEncrypted) {
  auto e = ServiceEndpoints::defaults();
  for (const auto& url : {e.soniox_realtime_ws, e.elevenlabs_realtime_ws, e.elevenlabs_http, e.openai_realtime_ws,
                          e.stepfun_api_base, e.dashscope_http_base, e.volcengine_ws_base, e.dashscope_ws_base,
                          e.member_api_base}) {
    EXPECT_TRUE(check_secure_endpoint(url)) << url;
  }
  EXPECT_EQ(to_websocket_schemes("https://a/x?u=http://b"), "wss://a/x?u=ws://b");
  EXPECT_EQ(to_http_schemes("wss://a/ws://b"), "https://a/http://b");
  EXPECT_EQ(trim_trailing_slashes(" https://a/v1// "), "https://a/v1");
  EXPECT_EQ(trimmed_or("  ", "stt-rt-v5"), "stt-rt-v5");
  EXPECT_EQ(trimmed_or(" m ", "stt-rt-v5"), "m");
}

TEST(CloudAudio, DurationsAndTimeLimits) {
  std::vector<std::int16_t> three_secs(48000, 5);
  auto wav = audio_utils::pcm16_to_wav(three_secs, 16000).value();
  ASSERT_EQ(wav.size(), 96044u);
  EXPECT_DOUBLE_EQ(estimate_wav_or_pcm16_duration_secs(wav), 3.0);
  std::vector<std::uint8_t> headless(wav.begin(), wav.end());
  headless[0] = 'X';
  EXPECT_DOUBLE_EQ(estimate_wav_or_pcm16_duration_secs(headless), 96044.0 / 32000.0);
  std::vector<std::uint8_t> no_channels = wav;
  no_channels[22] = 0;  // the "fmt " chunk's channel count
  EXPECT_DOUBLE_EQ(estimate_wav_or_pcm16_duration_secs(no_channels), 96044.0 / 32000.0);
  // A chunk before "data" with an odd size is followed by a pad byte.
  std::vector<std::uint8_t> padded(wav.begin(), wav.begin() + 36);
  for (char c : std::string("LIST\x03\x00\x00\x00" "abc\x00", 12)) padded.push_back(static_cast<std::uint8_t>(c));
  padded.insert(padded.end(), wav.begin() + 36, wav.end());
  EXPECT_DOUBLE_EQ(estimate_wav_or_pcm16_duration_secs(padded), 3.0);

  struct Case {
    double secs;
    std::uint64_t limit;
  } cases[] = {{0, 30}, {4, 30}, {7.5, 30}, {8, 31}, {60, 135}, {300, 615}};
  for (const auto& c : cases) EXPECT_EQ(transcription_time_limit_secs(c.secs), c.limit) << c.secs;
}

}  // namespace
