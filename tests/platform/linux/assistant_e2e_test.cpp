// The voice assistant through the real program, as a user meets it: on the
// dictation desktop (Xvfb, a private PulseAudio, the spoken clip, the tiny
// local model, a GTK entry in another process) the hotkey set to the
// assistant is held while the clip plays; the program asks the scriptable
// model service on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "rt/clock.hpp"
#include "support/desktop_session.hpp"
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

// The user asks for a command that runs past the shell's limit (the test
// build's program takes it from its environment, so that it is seconds): the
// overlay asks first and the user allows it there; the program ends the
// command's whole process group, tells the model it timed out, and the run
// goes on to its answer.
TEST(AssistantDesktop, AShellCommandPastItsLimitIsKilledAndReportedAsTimedOut) {
  ModelServer server;
  server.script({
      ModelReply::with_tool_calls(
          {test_support::ScriptedToolCall{"c1", "shell", R"({"command":"echo $$ > shell.pid; sleep 600"})"}}),
      ModelReply::with_text("The command did not finish in time."),
  });
  DictationDesktop desktop;
  desktop.set_spoken_words("run the sleep command in the terminal");
  desktop.add_program_env("PLINVA_TEST_SHELL_LIMIT_SECONDS=3");
  auto error = desktop.start(assistant_config(server));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  // The overlay's card shows the command; the user clicks Allow on it.
  ASSERT_TRUE(desktop.wait_for([&] {
    return desktop.run_in_page("overlay", "document.body.classList.contains('asking')") == "ok true";
  })) << "no question on the overlay" << desktop.diagnostics();
  EXPECT_EQ(desktop.run_in_page("overlay", "document.getElementById('approval-subject').textContent"),
            "ok \"echo $$ > shell.pid; sleep 600\"");
  ASSERT_EQ(desktop.run_in_page("overlay", "document.getElementById('approval-allow').click(), true"), "ok true");
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "success"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();
  // The answer is pasted: the entry in the other process may take it after
  // the record is final.
  EXPECT_TRUE(desktop.wait_for([&] { return desktop.entry_text() == "The command did not finish in time."; }))
      << "entry: " << desktop.entry_text() << desktop.diagnostics();

  // The command did start, in its own group, in the user's home.
  int group = 0;
  std::ifstream(desktop.home() / "shell.pid") >> group;
  ASSERT_GT(group, 1) << desktop.diagnostics();
  // The program's own report to the model: the call timed out at its limit.
  ASSERT_EQ(server.calls().size(), 2u) << desktop.diagnostics();
  auto sent = server.calls()[1].body["messages"].dump();
  EXPECT_NE(sent.find("Command timed out after 3 seconds"), std::string::npos) << sent;
  EXPECT_NE(server.calls()[0].body["messages"].dump().find("run the sleep command in the terminal"), std::string::npos);
  // ... and in its own log of the run.
  EXPECT_NE(desktop.program_log().find("[Agent] Tool error for shell: Command timed out after 3 seconds"),
            std::string::npos)
      << desktop.diagnostics();
  // No process of the command's group is left: a sleep of ten minutes was ended.
  EXPECT_TRUE(desktop.wait_for([&] { return test_support::live_members_of_group(group).empty(); }))
      << "left: " << test_support::live_members_of_group(group).size();
}

// The processes whose arguments are `argv` exactly (alive, not zombies).
std::vector<pid_t> running_as(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while its line is read fails the read (the
    // stream throws on it): it runs no more.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    if (cmdline == wanted) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The user allows a command that stops the process that holds it and leaves
// a daemon in a session of its own: the program does not wait for the
// command's limit, ends the daemon with the command, and tells the model
// that the command broke its container.
TEST(AssistantDesktop, AShellCommandThatStopsWhatHoldsItIsEndedWithItsDaemon) {
  const std::string command = "kill -STOP $PPID; setsid sleep 611.25 & echo started";
  ModelServer server;
  server.script({
      ModelReply::with_tool_calls({test_support::ScriptedToolCall{"c1", "shell", nlohmann::json{{"command", command}}.dump()}}),
      ModelReply::with_text("The command broke its container."),
  });
  DictationDesktop desktop;
  desktop.set_spoken_words("run the sleep command in the terminal");
  auto error = desktop.start(assistant_config(server));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] {
    return desktop.run_in_page("overlay", "document.body.classList.contains('asking')") == "ok true";
  })) << "no question on the overlay" << desktop.diagnostics();
  ASSERT_EQ(desktop.run_in_page("overlay", "document.getElementById('approval-allow').click(), true"), "ok true");
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "success"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();
  // The model was told at once that the command broke what held it, not that it timed out.
  ASSERT_EQ(server.calls().size(), 2u) << desktop.diagnostics();
  const auto sent = server.calls()[1].body["messages"].dump();
  EXPECT_NE(sent.find("Command killed or stopped the process that holds it"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("timed out"), std::string::npos) << sent;
  // The daemon was ended with the command.
  EXPECT_TRUE(desktop.wait_for([&] { return running_as({"sleep", "611.25"}).empty(); }))
      << running_as({"sleep", "611.25"}).size() << " daemons run" << desktop.diagnostics();
  for (pid_t left : running_as({"sleep", "611.25"})) ::kill(left, SIGKILL);
}

// The user asks for a file to be copied and allows it on the overlay's card:
// the program puts it on the X11 clipboard as a file object, in the forms
// file managers, chat applications and editors take, and says so in a card
// instead of pasting anything.
TEST(AssistantDesktop, TheAssistantCopiesAFileToTheClipboardAsAFileObject) {
  ModelServer server;
  DictationDesktop desktop;
  const auto file = desktop.home() / "report.pdf";
  server.script({
      ModelReply::with_tool_calls({test_support::ScriptedToolCall{
          "c1", "clipboard", nlohmann::json{{"action", "write_file"}, {"path", file.string()}}.dump()}}),
      ModelReply::with_tool_calls({test_support::ScriptedToolCall{
          "c2", "respond", R"({"mode":"notify","text":"The report is on the clipboard."})"}}),
      ModelReply::with_text("done"),
  });
  desktop.set_spoken_words("copy the report file");
  auto error = desktop.start(assistant_config(server));
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");
  std::ofstream(file) << "%PDF-1.4";
  ASSERT_EQ(desktop.dictate(), "");
  ASSERT_TRUE(desktop.wait_for([&] {
    return desktop.run_in_page("overlay", "document.body.classList.contains('asking')") == "ok true";
  })) << "no question on the overlay" << desktop.diagnostics();
  EXPECT_EQ(desktop.run_in_page("overlay", "document.getElementById('approval-subject').textContent"),
            "ok " + nlohmann::json(std::filesystem::canonical(file).string()).dump());
  ASSERT_EQ(desktop.run_in_page("overlay", "document.getElementById('approval-allow').click(), true"), "ok true");
  ASSERT_TRUE(desktop.wait_for([&] { return first_record_status(desktop) == "success"; }))
      << "record: " << history(desktop).dump() << desktop.diagnostics();

  const std::string uri = "file://" + std::filesystem::canonical(file).string();
  std::optional<std::string> uris;
  ASSERT_TRUE(desktop.wait_for([&] { return (uris = desktop.clipboard_data("text/uri-list")).has_value(); }))
      << desktop.diagnostics();
  EXPECT_EQ(*uris, uri + "\r\n");
  EXPECT_EQ(desktop.clipboard_data("x-special/gnome-copied-files"), "copy\n" + uri);
  EXPECT_NE(server.calls().at(1).body["messages"].dump().find("Copied file object to clipboard: report.pdf"),
            std::string::npos);
  EXPECT_EQ(desktop.entry_text(), "") << "the answer is a card, nothing is pasted";
  EXPECT_EQ(history(desktop)["records"][0].value("record_type", ""), "voice_assistant");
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
