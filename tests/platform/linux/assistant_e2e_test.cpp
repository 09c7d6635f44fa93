// The voice assistant through the real program, as a user meets it: on the
// dictation desktop (Xvfb, a private PulseAudio, the spoken clip, the tiny
// local model, a GTK entry in another process) the hotkey set to the
// assistant is held while the clip plays; the program asks the scriptable
// model service on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "rt/clock.hpp"
#include "support/dictation_desktop.hpp"
#include "support/model_server.hpp"

namespace {

using test_support::DictationDesktop;
using test_support::ModelReply;
using test_support::ModelServer;

nlohmann::json assistant_config(const ModelServer& server) {
  nlohmann::json config = DictationDesktop::base_config();
  config["long_press_action"] = "VoiceAssistant";
  config["ai"]["input_assistant"] = {{"provider", "openai_compatible"}, {"use_screenshot", false}};
  config["ai"]["providers"]["openai_compatible"] = {
      {"enabled", true}, {"endpoint", server.base_url()}, {"api_key", "test-key"}, {"model", "test-model"}};
  return config;
}

nlohmann::json history(const DictationDesktop& desktop) {
  std::ifstream in(desktop.config_dir() / "transcriptions.json");
  auto parsed = nlohmann::json::parse(in, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

std::string first_record_status(const DictationDesktop& desktop) {
  auto store = history(desktop);
  if (!store.contains("records") || store["records"].empty()) return "";
  return store["records"][0].value("status", "");
}

// The model's answer is pasted into the entry the user spoke in, and the
// history keeps the request with its audio and its run.
TEST(AssistantDesktop, TheAnswerGoesIntoTheFocusedEntryAndTheRunIsInTheHistory) {
  ModelServer server;
  server.script({ModelReply::with_text("See you at five.")});
  DictationDesktop desktop;
  auto error = desktop.start(assistant_config(server));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.entry_text() == "See you at five."; }))
      << "entry: " << desktop.entry_text() << desktop.diagnostics();
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "success"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();
  auto record = history(desktop)["records"][0];
  EXPECT_EQ(record.value("record_type", ""), "voice_assistant");
  EXPECT_EQ(record.value("text", ""), "See you at five.");
  EXPECT_TRUE(std::filesystem::exists(desktop.config_dir() / record.value("audio_file", "")));
  auto instruction = server.calls().at(0).body["messages"][1]["content"];
  EXPECT_NE(instruction.dump().find("hello world"), std::string::npos) << "the spoken words are the command";
}

// The model writes the entry through the text-field tool and then answers
// with respond: the entry holds the text once, and the history the request.
TEST(AssistantDesktop, ATextFieldWriteThenRespondLeavesTheTextInTheEntry) {
  ModelServer server;
  server.script({
      ModelReply::with_tool_calls({test_support::ScriptedToolCall{
          "c1", "text_field", R"({"action":"replace_all","text":"Written by the assistant."})"}}),
      ModelReply::with_tool_calls({test_support::ScriptedToolCall{
          "c2", "respond", R"({"mode":"paste_at_cursor","text":"Written by the assistant."})"}}),
      ModelReply::with_text("done"),
  });
  DictationDesktop desktop;
  auto error = desktop.start(assistant_config(server));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "success"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();
  EXPECT_EQ(desktop.entry_text(), "Written by the assistant.") << desktop.diagnostics();
  auto record = history(desktop)["records"][0];
  EXPECT_EQ(record.value("record_type", ""), "voice_assistant");
  EXPECT_GE(server.calls().size(), 2u);
}

// Escape while the model is still thinking: the run ends at once, nothing is
// pasted, and the history keeps the request as cancelled with its audio.
TEST(AssistantDesktop, EscapeDuringASlowModelReplyCancelsTheRunAndNothingIsPasted) {
  rt::ManualClock server_clock;  // never moved: the reply waits until the test ends
  ModelServer server(&server_clock);
  ModelReply slow = ModelReply::with_text("This must never be pasted.");
  slow.delay = std::chrono::hours(1);
  server.script({slow});

  DictationDesktop desktop;
  auto error = desktop.start(assistant_config(server));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(server.wait_for_calls(1)) << desktop.diagnostics();

  desktop.press_escape();
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "cancelled"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.program_log().find("[Agent] Cancel requested by user") != std::string::npos; }));
  EXPECT_EQ(desktop.entry_text(), "");
  auto record = history(desktop)["records"][0];
  EXPECT_EQ(record.value("record_type", ""), "voice_assistant");
  EXPECT_TRUE(std::filesystem::exists(desktop.config_dir() / record.value("audio_file", "")));
  EXPECT_EQ(server.calls().size(), 1u) << "no second request after the cancel";
  server_clock.advance(std::chrono::hours(1));
}

}  // namespace
