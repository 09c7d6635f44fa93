// Recognition as the running program assembles it: a finished recording of a
// cloud provider reaches that provider's service, not the build's refusal;
// the hotword document and the member correction options a speech service is
// told.
#include "processing/recognizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "config/store/ai_presets.hpp"
#include "platform/fake/shell.hpp"
#include "support/fake_records.hpp"
#include "support/net_scopes.hpp"

using recording::HistoryRecord;
using recording::ProcessAudioInputs;
using recording::RecordingApp;

namespace {

// The error records of failed recognitions, by their message.
struct ErrorRecords final : test_support::NoRecords {
  mutable std::vector<std::string> errors;
  Result<HistoryRecord> save_transcription_with_error(const std::vector<std::int16_t>&, const std::string& message,
                                                      std::optional<config::FocusInfo>) const override {
    errors.push_back(message);
    return HistoryRecord{"error-1", R"({"id":"error-1"})"};
  }
};

TEST(ProcessingWiring, ACloudRecordingReachesItsServiceByDefault) {
  net_test::EnvVars env;
  env.clear_proxies();
  const asr::cloud::CloudServices cloud{net_test::test_network()};
  net_test::ModeScope mode(*cloud.network, net_test::network("none"));
  auto shell = platform::fake::FakeShell::with_startup_windows();
  auto app = std::make_shared<RecordingApp>();
  app->state = config::AppState::create();
  app->shell = shell.get();
  auto records = std::make_shared<ErrorRecords>();
  app->records = records;
  const processing::Recognizer recognizer{std::weak_ptr<const post::PostApp>(), cloud};

  // A ready custom provider on a closed loopback port: whatever its service
  // answers, nothing leaves the machine.
  ProcessAudioInputs in;
  in.config.asr.provider = "custom_asr_provider_local";
  in.config.asr.custom_providers.push_back(config::CustomAsrProviderConfig{
      "custom_asr_provider_local", "Mine", true, std::string("http://127.0.0.1:1/v1"), std::string("sk-test"),
      std::string("whisper-1"), {}});
  in.samples.assign(48000, 100);
  in.trigger_source = "keyboard_presshold";
  ASSERT_TRUE(recognizer.process_audio_data(app, std::move(in), {}));
  const auto& errors = records->errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(std::string(edition::text("云端转写失败: ", "Cloud transcription failed: ")))) << errors[0];
  EXPECT_EQ(errors[0].find("not available in this build"), std::string::npos) << errors[0];
}

TEST(CloudSpeechWiring, DictionaryTermsBecomeTheHotwordDocument) {
  const processing::Recognizer recognizer{std::weak_ptr<const post::PostApp>(), {}};
  EXPECT_EQ(recognizer.terms_to_hotwords_json({" Plinva ", "Plinva"}), R"({"hotwords":[{"word":"Plinva"}]})");
  EXPECT_EQ(recognizer.terms_to_hotwords_json({" "}), "");
}

TEST(AiWiring, MemberCorrectionOptionsComeAsJsonTextOrNotAtAll) {
  const processing::Recognizer recognizer{std::weak_ptr<const post::PostApp>(), {}};
  config::AppConfig c = config::default_config();
  c.ai->correction->provider = "openai";
  EXPECT_EQ(recognizer.build_member_correction_session_options(c, {}, "keyboard_presshold"), "");
  c.asr.provider = "plinva_member";
  c.ai->correction->provider = "plinva_member";
  c.auth.emplace();
  c.auth->membership.emplace();
  c.auth->membership->tier = "pro";
  auto options = nlohmann::json::parse(recognizer.build_member_correction_session_options(c, {}, "keyboard_presshold"));
  EXPECT_EQ(options.at("enabled"), true);
  EXPECT_EQ(options.at("voice_input_revision"), "1.4");
}

}  // namespace
