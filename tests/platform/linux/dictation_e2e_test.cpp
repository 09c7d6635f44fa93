// One dictation through the real program, as a user makes it: on a private
// Xvfb desktop with a private PulseAudio server whose default source records
// what the test plays, the hotkey is pressed and held with XTest while a
// spoken clip plays, then released; the text must arrive in another
// application's text entry, the history must keep the record with its audio,
// and the pages must have heard the recording's events in order.
//
// Each case is one row: how the program recognises (and corrects) the speech,
// and the text that must arrive.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/dictation_desktop.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::DictationDesktop;

struct DictationCase {
  std::string name;
  // Set while a piece the case needs has not landed in this program.
  std::string waits_for;
  // Edits the configuration the program starts with.
  std::function<void(nlohmann::json& config)> configure;
  std::string expected_text;
};

std::ostream& operator<<(std::ostream& out, const DictationCase& c) { return out << c.name; }

const DictationCase kCases[] = {
    // The tiny local model answers "hello world" to any second of speech.
    {"LocalModel", "", [](nlohmann::json&) {}, "hello world"},
    {"CloudService", "streaming transcription processing",
     [](nlohmann::json& c) { c["asr"]["provider"] = "soniox"; }, "hello from the cloud"},
    {"WithCorrection", "post-recognition handling", [](nlohmann::json&) {}, "Hello, world."},
};

class Dictation : public ::testing::TestWithParam<DictationCase> {
 protected:
  void SetUp() override {
    if (!GetParam().waits_for.empty()) GTEST_SKIP() << "waits for " << GetParam().waits_for;
    nlohmann::json config = DictationDesktop::base_config();
    GetParam().configure(config);
    auto error = desktop_.start(config);
    if (desktop_.skipped()) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }

  DictationDesktop desktop_;
};

TEST_P(Dictation, HeldHotkeyAndSpeechPutTheTextIntoTheFocusedApplication) {
  ASSERT_EQ(desktop_.dictate(), "");

  const std::string& expected = GetParam().expected_text;
  std::string text;
  EXPECT_TRUE(desktop_.wait_for([&] { return (text = desktop_.entry_text()) == expected; }))
      << "the entry holds \"" << text << "\"" << desktop_.diagnostics();

  // The handling after recognition returns to idle before it writes the record.
  ASSERT_TRUE(desktop_.wait_for([&] { return desktop_.has_probe_line("event main recording-status-changed \"idle\""); }))
      << desktop_.diagnostics();
  ASSERT_TRUE(desktop_.wait_for([&] { return desktop_.has_probe_line("event main transcription-added"); }))
      << desktop_.diagnostics();
  EXPECT_EQ(desktop_.page_events(),
            (std::vector<std::string>{"backend-ready null", "recording-mode-changed \"press-hold\"",
                                      R"(active-function-changed {"aiEnabled":false,"function":"input"})",
                                      "recording-status-changed \"recording\"",
                                      // Once as the stop is accepted, once as the capture has stopped.
                                      "recording-status-changed \"processing\"",
                                      "recording-status-changed \"processing\"", "recording-status-changed \"idle\"",
                                      "transcription-added"}))
      << desktop_.diagnostics();

  auto file = nlohmann::json::parse(test_support::slurp(desktop_.config_dir() / "transcriptions.json"), nullptr, false);
  ASSERT_TRUE(file.is_object() && file.contains("records")) << file.dump();
  const auto& history = file["records"];
  ASSERT_TRUE(history.is_array() && history.size() == 1) << file.dump();
  const auto& record = history[0];
  EXPECT_EQ(record.value("text", ""), expected);
  const std::string audio = record.value("audio_file", "");
  ASSERT_FALSE(audio.empty()) << record.dump();
  const fs::path audio_path = desktop_.config_dir() / audio;  // "recordings/<name>"
  ASSERT_TRUE(fs::exists(audio_path)) << audio_path << " " << record.dump();
  // More than a WAV header: a second of the recording at least.
  EXPECT_GT(fs::file_size(audio_path), 96000u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Dictation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DictationCase>& info) { return info.param.name; });

}  // namespace
