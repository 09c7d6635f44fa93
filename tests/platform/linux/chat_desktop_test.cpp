// The chat page's turns through the real program: a signed-in user with the
// chat open, the chat's model on the scriptable model service on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/desktop_session.hpp"
#include "support/dictation_desktop.hpp"
#include "support/model_server.hpp"
#include "support/secret_service_daemon.hpp"

namespace {

using nlohmann::json;
using test_support::DictationDesktop;
using test_support::ModelReply;
using test_support::ModelServer;

json chat_session(const DictationDesktop& desktop) {
  std::ifstream in(desktop.config_dir() / "chat_sessions" / "current.json");
  auto parsed = json::parse(in, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

// Stop while the model's shell command of a minute runs: the command's whole
// process group ends, its call is answered as cancelled, no further model
// call is made, and the turn is over long before the command would have
// ended (the wait below is shorter than the command).
TEST(ChatDesktop, StopDuringALongShellCommandEndsItsGroupAndTheTurn) {
  ModelServer server;
  server.script({
      ModelReply::with_tool_calls(
          {test_support::ScriptedToolCall{"sh1", "shell", R"({"command":"echo $$ > chat-shell.pid; sleep 60"})"}}),
      ModelReply::with_text("This must never be asked for."),
  });
  DictationDesktop desktop;
  test_support::SignedInUser user;
  json config = DictationDesktop::base_config();
  config["ai"]["providers"]["openai_compatible"] = {
      {"enabled", true}, {"endpoint", server.base_url()}, {"api_key", "test-key"}, {"model", "test-model"}};
  user.into(desktop, config);
  auto error = desktop.start(config);
  if (!user.skip.empty()) GTEST_SKIP() << user.skip;
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "") << desktop.diagnostics();

  ASSERT_TRUE(desktop.send_invoke("send_chat_message", json{{"text", "run sleep 60 in the terminal"},
                                                             {"attachments", json::array()},
                                                             {"chatProvider", "openai_compatible"},
                                                             {"chatModel", "test-model"}}
                                                            .dump()));
  const auto pid_file = desktop.home() / "chat-shell.pid";
  int group = 0;
  ASSERT_TRUE(desktop.wait_for([&] {
    std::ifstream(pid_file) >> group;
    return group > 1 && !test_support::live_members_of_group(group).empty();
  })) << "the command never ran" << desktop.diagnostics();

  ASSERT_EQ(desktop.invoke("stop_chat_message"), "ok null") << desktop.diagnostics();
  // Far shorter than the command: only the stop can have ended it.
  EXPECT_TRUE(test_support::wait_until([&] { return test_support::live_members_of_group(group).empty(); },
                                       test_support::kHangBound))
      << "left: " << test_support::live_members_of_group(group).size() << desktop.diagnostics();
  // The turn's end: the call's cancelled answer is kept, and the page's
  // next send is taken again.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return chat_session(desktop).dump().find("[Tool execution cancelled by user]") != std::string::npos; },
      test_support::kHangBound))
      << chat_session(desktop).dump() << desktop.diagnostics();
  ASSERT_TRUE(test_support::wait_until([&] { return desktop.invoke("clear_chat_session") == "ok null"; },
                                       test_support::kHangBound))
      << "the turn still holds the chat" << desktop.diagnostics();
  EXPECT_EQ(server.calls().size(), 1u) << "no model call after the stop";
}

}  // namespace
