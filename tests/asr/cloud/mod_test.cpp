// The shared pieces of the cloud clients: the user sentence of a raw failure,
// the closing message, the rule that a key travels only encrypted, PCM bytes,
// audio durations and the time limits they give.
#include "asr/cloud/mod.hpp"

#include <gtest/gtest.h>

#include "audio/audio_utils.hpp"

namespace {

using namespace asr::cloud;

TEST(CloudErrors, RawTextsBecomeOneUserSentence) {
  struct Case {
    std::string raw, fallback, expected;
  } cases[] = {
      {"Soniox ASR 连接超时，请检查网络", "Soniox ASR connection timed out",
       "Request timed out. Check your network and try again"},
      {"阶跃星辰 ASR 识别失败: 内部问题", "StepFun ASR failed. Please try again", "StepFun ASR failed. Please try again"},
      {" \t\n", "Soniox ASR connection failed", "Soniox ASR connection failed"},
      {"  tls handshake eof: connection reset  ", "Soniox ASR connection failed", "tls handshake eof: connection reset"},
      {"QUOTA_EXCEEDED: 本月额度已用完", "Usage limit reached",
       "QUOTA_EXCEEDED: Usage limit reached. Check your usage or plan"},
      {"AUTH_EXPIRED:登录已过期", "x", "AUTH_EXPIRED: Please sign in and make sure your membership is active"},
      {"QUOTA_EXCEEDED:plain English stays", "x", "QUOTA_EXCEEDED:plain English stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simplified_error(c.raw, c.fallback).error(), c.expected) << c.raw;
    EXPECT_EQ(simplified_error_or(c.raw, c.fallback).error(), c.expected) << c.raw;
  }
  EXPECT_EQ(simplified_error(MessagePair{"Soniox ASR 连接失败: {}", "Soniox ASR connection failed"}, "x").error(),
            "Connection failed. Check your network and try again");
  EXPECT_EQ(closed_before_final("Soniox ASR"),
            "Soniox ASR connection closed before transcription completed. Please try again");
}

TEST(CloudEndpoints, KeysTravelOnlyEncryptedOrToThisComputer) {
  EXPECT_TRUE(require_secure_endpoint("wss://stt.example.com/x", "Soniox ASR"));
  EXPECT_TRUE(require_secure_endpoint("http://127.0.0.1:9/x", "Soniox ASR"));
  auto refused = require_secure_endpoint("ws://stt.example.com/x", "Soniox ASR");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Soniox ASR endpoint must use https:// or wss:// so that the API key is never sent unencrypted");
  ServiceHosts defaults = ServiceHosts::defaults();
  for (const auto& url : {defaults.soniox_realtime, defaults.elevenlabs_realtime, defaults.elevenlabs_batch,
                          defaults.openai_realtime, defaults.stepfun_api_base, defaults.aliyun_flash}) {
    EXPECT_TRUE(require_secure_endpoint(url, "x")) << url;
  }
}

TEST(CloudAudio, PcmBytesDurationsAndTimeLimits) {
  std::vector<std::int16_t> samples{1, -2, 0x1234};
  EXPECT_EQ(pcm16_le_bytes(samples), std::string("\x01\x00\xfe\xff\x34\x12", 6));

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
