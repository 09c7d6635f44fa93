// One dictation through the real program, as a user makes it: on a private
// Xvfb desktop with a private PulseAudio server whose default source records
// what the test plays, the hotkey is pressed and held with XTest while a
// spoken clip plays, then released; the text must arrive in another
// application's text entry, the history must keep the record with its audio,
// and the pages must have heard the recording's events in order.
//
// Each case is one row: how the program recognises (and corrects) the speech,
// and the text that must arrive (and what the user is told when the
// correction is refused).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/dictation_desktop.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_server.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::DictationDesktop;

// The services on loopback that a case may point the program at.
struct Services {
  // A streaming speech service: whatever audio arrives, the finished
  // transcript is "hello world".
  test_support::WsServer speech;
  // An OpenAI-compatible chat service that corrects any text to "Hello, world.".
  test_support::HttpServer chat;
  // One that refuses the key.
  test_support::HttpServer refusing_chat;

  Services() {
    speech.set_script([](test_support::WsSession& s) {
      while (auto frame = s.receive()) {
        if (frame->opcode == test_support::WsFrame::Close) {
          s.send_close(1000);
          return;
        }
        if (frame->opcode == test_support::WsFrame::Text &&
            frame->payload.find("\"finalize\"") != std::string::npos) {
          s.send_text(R"({"tokens":[{"text":"hello","is_final":true},{"text":" world","is_final":true},)"
                      R"({"text":"<fin>","is_final":true}]})");
        }
      }
    });
    chat.answer("/v1/chat/completions", 200,
                nlohmann::json{{"choices", nlohmann::json::array({{{"finish_reason", "stop"},
                                                                   {"message", {{"role", "assistant"},
                                                                                {"content", "Hello, world."}}}}})}}
                    .dump(),
                {{"Content-Type", "application/json"}});
    refusing_chat.answer("/v1/chat/completions", 401,
                         R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})",
                         {{"Content-Type", "application/json"}});
  }
};

struct DictationCase {
  std::string name;
  // Edits the configuration the program starts with.
  std::function<void(nlohmann::json& config, const Services& services)> configure;
  std::string expected_text;
  bool ai_enabled = false;
  // How often the program must have opened the speech service and asked the chat service.
  std::size_t speech_sessions = 0;
  std::size_t chat_requests = 0;
  // The correction is refused: the text goes in as recognised, with a card and a note.
  bool correction_refused = false;
};

std::ostream& operator<<(std::ostream& out, const DictationCase& c) { return out << c.name; }

// Correction on, by the OpenAI-compatible provider at `chat`.
void correct_with(nlohmann::json& c, const test_support::HttpServer& chat) {
  c["ai"]["correction"] = {{"enabled", true}, {"provider", "openai_compatible"}};
  c["ai"]["providers"]["openai_compatible"] = {
      {"enabled", true}, {"endpoint", chat.base_url() + "/v1"}, {"api_key", "test-key"}, {"model", "test-model"}};
}

const DictationCase kCases[] = {
    // The tiny local model answers "hello world" to any second of speech.
    {"LocalModel", [](nlohmann::json&, const Services&) {}, "hello world"},
    {"CloudService",
     [](nlohmann::json& c, const Services& services) {
       c["asr"]["provider"] = "soniox";
       c["asr"]["soniox"] = {{"enabled", true},
                             {"api_key", "test-key"},
                             {"endpoint", services.speech.url("/transcribe-websocket")},
                             {"model", "stt-rt-v5"}};
     },
     "hello world", false, 1, 0},
    {"WithCorrection",
     [](nlohmann::json& c, const Services& services) { correct_with(c, services.chat); },
     "Hello, world.", true, 0, 1},
    {"CorrectionRefused",
     [](nlohmann::json& c, const Services& services) { correct_with(c, services.refusing_chat); },
     "hello world", true, 0, 0, true},
};

class Dictation : public ::testing::TestWithParam<DictationCase> {
 protected:
  void SetUp() override {
    nlohmann::json config = DictationDesktop::base_config();
    GetParam().configure(config, services_);
    auto error = desktop_.start(config);
    if (desktop_.skipped()) GTEST_SKIP() << error;
    ASSERT_EQ(error, "");
  }

  // Outlives the program, which may still speak to them as it stops.
  Services services_;
  DictationDesktop desktop_;
};

TEST_P(Dictation, HeldHotkeyAndSpeechPutTheTextIntoTheFocusedApplication) {
  ASSERT_EQ(desktop_.dictate(), "");
  // The program's own report first: a dictation that it dropped or heard
  // nothing in fails here at once, not after waiting out the bounds for a
  // text and a record that will never come.
  ASSERT_EQ(desktop_.wait_for_recognition(), "");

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
                                      std::string("active-function-changed {\"aiEnabled\":") +
                                          (GetParam().ai_enabled ? "true" : "false") + ",\"function\":\"input\"}",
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

  EXPECT_EQ(services_.speech.handshakes().size(), GetParam().speech_sessions);
  EXPECT_EQ(services_.chat.requests("/v1/chat/completions").size(), GetParam().chat_requests);
  if (GetParam().chat_requests > 0) {
    EXPECT_EQ(record.value("ai_corrected_text", ""), expected) << record.dump();
  }
  EXPECT_EQ(services_.refusing_chat.requests("/v1/chat/completions").size(), GetParam().correction_refused ? 1u : 0u);
  if (GetParam().correction_refused) {
    // Not silently uncorrected: the record says why and a card showed it.
    EXPECT_EQ(record.value("status", ""), "success") << record.dump();
    EXPECT_FALSE(record.contains("ai_corrected_text")) << record.dump();
    EXPECT_NE(record.value("error_message", "").find("AI correction did not finish"), std::string::npos)
        << record.dump();
    EXPECT_TRUE(desktop_.wait_for([&] { return desktop_.has_probe_line("event notification show-llm-error-notification"); }))
        << desktop_.diagnostics();
  } else {
    EXPECT_FALSE(record.contains("error_message")) << record.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Dictation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DictationCase>& info) { return info.param.name; });

}  // namespace
