// Recognition as the running program assembles it: a finished recording of a
// cloud provider reaches that provider's service, not the build's refusal.
#include <gtest/gtest.h>

#include "base/edition.hpp"
#include "app/processing_services.hpp"
#include "platform/fake/shell.hpp"
#include "support/net_scopes.hpp"

using recording::HistoryRecord;
using recording::ProcessAudioInputs;
using recording::RecordingApp;

namespace {

TEST(ProcessingWiring, ACloudRecordingReachesItsServiceByDefault) {
  net_test::EnvVars env;
  env.clear_proxies();
  net_test::ModeScope mode(net_test::network("none"));
  auto shell = platform::fake::FakeShell::with_startup_windows();
  auto app = std::make_shared<RecordingApp>();
  app->state = config::AppState::create();
  app->shell = shell.get();
  std::vector<std::string> errors;
  app->services.save_transcription_with_error = [&](const std::vector<std::int16_t>&, const std::string& message,
                                                    std::optional<config::FocusInfo>) -> Result<HistoryRecord> {
    errors.push_back(message);
    return HistoryRecord{"error-1", R"({"id":"error-1"})"};
  };
  processing_services::add_to(app->services, app, nullptr);
  ASSERT_TRUE(app->services.process_audio_data);

  // A ready custom provider on a closed loopback port: whatever its service
  // answers, nothing leaves the machine.
  ProcessAudioInputs in;
  in.config.asr.provider = "custom_asr_provider_local";
  in.config.asr.custom_providers.push_back(config::CustomAsrProviderConfig{
      "custom_asr_provider_local", "Mine", true, std::string("http://127.0.0.1:1/v1"), std::string("sk-test"),
      std::string("whisper-1"), {}});
  in.samples.assign(48000, 100);
  in.trigger_source = "keyboard_presshold";
  ASSERT_TRUE(app->services.process_audio_data(std::move(in), {}));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with(std::string(edition::text("云端转写失败: ", "Cloud transcription failed: ")))) << errors[0];
  EXPECT_EQ(errors[0].find("not available in this build"), std::string::npos) << errors[0];
}

}  // namespace
