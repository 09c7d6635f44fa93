// The microphone test of the settings through the real program: on the
// dictation desktop, with a speech service chosen that cannot recognise yet
// (it has no key), the page starts the test, the clip plays into the
// microphone, the page stops it. The test must record anyway, come back to
// idle, hand its recording to the page for playback, and leave the focused
// application and the history alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/dictation_desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::DictationDesktop;

constexpr const char* kIdle = "event main recording-status-changed \"idle\"";
constexpr const char* kCaptureStarted = "[Recording] Capture started";

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class MicrophoneCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    nlohmann::json config = DictationDesktop::base_config();
    config["asr"] = {{"provider", "soniox"}, {"soniox", {{"enabled", true}}}};
    auto error = desktop_.start(config);
    if (desktop_.skipped()) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }

  DictationDesktop desktop_;
};

TEST_F(MicrophoneCheck, RecordsAndPlaysBackWithoutASpeechServicePastingNothingAndKeepingNoRecord) {
  ASSERT_TRUE(desktop_.set_entry_text("typed by hand"));
  const std::size_t idle_before = desktop_.count_probe_lines(kIdle);
  const std::size_t captures = occurrences(desktop_.program_log(), kCaptureStarted);

  ASSERT_EQ(desktop_.invoke("toggle_test_recording"), "ok null");
  ASSERT_TRUE(desktop_.wait_for([&] { return occurrences(desktop_.program_log(), kCaptureStarted) > captures; }))
      << "the test did not record" << desktop_.diagnostics();
  ASSERT_EQ(desktop_.play_clip(), "");
  ASSERT_EQ(desktop_.invoke("toggle_test_recording"), "ok null");

  // Its state ends: back to idle, with the recording kept for the page.
  ASSERT_TRUE(desktop_.wait_for([&] { return desktop_.count_probe_lines(kIdle) > idle_before; }))
      << desktop_.diagnostics();
  std::string answer = desktop_.invoke("get_test_recording");
  ASSERT_EQ(answer.rfind("ok [", 0), 0u) << answer.substr(0, 200) << desktop_.diagnostics();
  auto bytes = nlohmann::json::parse(answer.substr(3));
  ASSERT_TRUE(bytes.is_array());
  EXPECT_EQ(bytes[0], 'R');
  // More than a WAV header: the clip's second and more at 48 kHz.
  EXPECT_GT(bytes.size(), 96000u);

  // Nothing recognised, nothing pasted, nothing in the history.
  const std::string log = desktop_.program_log();
  EXPECT_EQ(log.find("[ASR] Completed: "), std::string::npos) << log;
  EXPECT_EQ(desktop_.entry_text(), "typed by hand");
  EXPECT_FALSE(desktop_.has_probe_line("event main transcription-added")) << desktop_.diagnostics();
  const fs::path history = desktop_.config_dir() / "transcriptions.json";
  if (fs::exists(history)) {
    auto file = nlohmann::json::parse(test_support::slurp(history), nullptr, false);
    EXPECT_TRUE(file.is_object() && file.value("records", nlohmann::json::array()).empty()) << file.dump();
  }
}

}  // namespace
