#include "asr/recognition_session.hpp"

#include <gtest/gtest.h>

#include "base/unicode_text.hpp"

namespace {

// The least a session implements; everything else keeps the interface default.
class MinimalStream final : public asr::AsrStream {
 public:
  Status send_audio(std::span<const std::int16_t>) override { return {}; }
  Status flush() override { return {}; }
  Result<asr::AsrEvent> next_event(std::stop_token) override { return asr::AsrEvent::final_text(""); }
  Status close() override { return {}; }
};

TEST(RecognitionSession, DefaultsSendNothingAndHoldNoExtras) {
  MinimalStream s;
  for (auto idle : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::hours(1))}) {
    EXPECT_TRUE(s.keepalive_if_idle(idle));
  }
  EXPECT_FALSE(s.take_server_timing());
  EXPECT_FALSE(s.take_ai_correction_texts());
  EXPECT_FALSE(s.session_id());
}

TEST(RecognitionSession, CommittedCharactersCountScalarValuesNotBytes) {
  auto partial = asr::AsrEvent::partial("你好世界", unicode_text::count_chars("你好"));
  ASSERT_TRUE(partial.as_partial());
  EXPECT_EQ(partial.as_partial()->committed_chars, 2u);
  EXPECT_FALSE(partial.is_final());
}

TEST(RecognitionSession, LocalEngineConfigurationDefaults) {
  auto c = asr::create_asr_config(std::string("zh"), "sensevoice-small");
  EXPECT_EQ(c.provider, "local");
  EXPECT_EQ(c.engine, "local-onnx");
  EXPECT_EQ(c.model_path, "sensevoice-small");
  EXPECT_EQ(c.model, "sensevoice-small");
  EXPECT_EQ(c.language, "zh");
  EXPECT_EQ(c.sample_rate, 48000u);
  EXPECT_EQ(c.intra_threads, 4u);
  EXPECT_EQ(c.use_coreml, true);
  EXPECT_FALSE(c.keep_emotion_tags || c.keep_event_tags || c.api_key || c.endpoint);
}

}  // namespace
