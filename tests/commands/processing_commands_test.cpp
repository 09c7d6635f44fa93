// "test_asr_performance" as a page calls it: the settings come with the call
// and are never stored, nothing is announced, and the member service asks
// for a sign-in when the session has none. "retry_transcription" as a page
// calls it: the record id decoded, the recording application found, null once
// the record holds the outcome and the error text otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "command_fixture.hpp"
#include "base/edition.hpp"
#include "commands/call.hpp"
#include "commands/dispatch.hpp"
#include "history/transcription_store.hpp"
#include "recording/recording_context.hpp"
#include "rt/clock.hpp"
#include "support/temp_dir.hpp"

using recording::RecordingApp;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ProcessingCommandsTest : public commands_test::CommandTest {
 protected:
  json config_with(const json& asr) {
    json config = ok("get_config");
    config["asr"].merge_patch(asr);
    return config;
  }
  bool shown_within(std::string_view event, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!shell->events_named(event).empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(ProcessingCommandsTest, BenchmarkUsesThePassedSettingsAndChangesNothing) {
  const json stored = ok("get_config");
  EXPECT_EQ(error("test_asr_performance",
                  {{"config", config_with({{"provider", "soniox"}, {"soniox", {{"api_key", "   "}}}})}}),
            edition::text("请配置 Soniox API Key", "Please configure Soniox API Key"));
  EXPECT_EQ(error("test_asr_performance", {{"config", config_with({{"provider", "custom_asr_provider_x"}})}}),
            edition::text("找不到自定义语音识别服务，请重新选择。",
                          "Custom speech recognition provider not found. Please select it again."));
  // The local model is not installed in the test's data folder: the page says
  // so in the edition's words and says where to get it.
  EXPECT_EQ(error("test_asr_performance", {{"config", config_with({{"provider", "local"}})}}),
            std::string(edition::text("无法启动本地语音识别：", "Could not start local speech recognition: ")) +
                std::string(asr::onnx_adapter::kNotDownloadedMessage));
  EXPECT_EQ(ok("get_config"), stored);
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(ProcessingCommandsTest, MemberBenchmarkWhileSignedOutAsksForASignIn) {
  auto app = std::make_shared<RecordingApp>();
  app->state = *state;
  app->shell = shell.get();
  app->aux_clock = std::make_shared<rt::SystemClock>();
  parts->recording = app;
  EXPECT_EQ(error("test_asr_performance", {{"config", config_with({{"provider", "plinva_member"}})}}),
            edition::text("请先登录", "Please sign in"));
  ASSERT_EQ(events("auth-expired"), std::vector<std::string>{"null"});
  EXPECT_FALSE(shell->events_named("auth-expired")[0].target.has_value());
  EXPECT_TRUE(shown_within("show-member-login-required-notification", 20s));
  EXPECT_TRUE(shell->runtime().wait_idle(30000ms));
}

}  // namespace

namespace {

using commands_test::json;

class RetryCommand : public commands_test::CommandTest {
 protected:
  void SetUp() override {
    test_support::empty_directory(config_dir());
    std::filesystem::create_directories(config_dir() / "recordings");
    auto handle = std::make_shared<RecordingApp>();
    handle->state = *state;
    handle->history = services->history;
    handle->shell = shell.get();
    handle->aux_clock = std::make_shared<rt::SystemClock>();
    app = handle;
  }

  std::shared_ptr<const RecordingApp> app;
};

TEST_F(RetryCommand, AnswersNullOnceTheRecordHoldsTheFailureAndTheErrorOtherwise) {
  EXPECT_EQ(error("retry_transcription", {{"recordId", "r1"}}), commands::kRecordingNotRunning);
  parts->recording = app;
  EXPECT_EQ(error("retry_transcription", {{"recordId", "r1"}}), "Transcriptions file not found");

  config::TranscriptionRecord r;
  r.id = "r1";
  r.status = "error";
  r.audio_file = "recordings/r1.wav";
  auto store = transcription_storage::new_store();
  store.records.push_back(r);
  ASSERT_TRUE(transcription_storage::write_transcription_store_atomic(
      *services->history, transcription_storage::store_path(config_dir()), store));
  EXPECT_EQ(error("retry_transcription", {{"recordId", "r2"}}), "Record not found: r2");
  EXPECT_EQ(error("retry_transcription", {{"recordId", "r1"}}), "Audio file not found: recordings/r1.wav");

  // One second of silence at 48 kHz, mono, 16-bit.
  std::vector<char> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                           1,   0,   1,   0,   static_cast<char>(0x80), static_cast<char>(0xBB), 0, 0, 0, 0, 0, 0,
                           2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0x77, 0x01, 0};
  wav.resize(wav.size() + 96000, 0);
  std::ofstream(config_dir() / "recordings" / "r1.wav", std::ios::binary).write(wav.data(), wav.size());
  // A service without its key fails the retry; the record says so and the call answers null.
  state->config->with([](config::AppConfig& c) { c.asr.provider = "soniox"; });
  EXPECT_EQ(ok("retry_transcription", {{"recordId", "r1"}}), json());
  auto read =
      transcription_storage::read_store_file(*services->history, transcription_storage::store_path(config_dir()));
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0]->error_message, edition::text("未配置 Soniox API Key", "Soniox API key is not configured"));
  EXPECT_EQ(events("transcription-updated").size(), 1u);
}

}  // namespace
