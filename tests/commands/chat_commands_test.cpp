#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/edition.hpp"
#include "chat/runner.hpp"
#include "command_fixture.hpp"
#include "commands/chat_commands.hpp"
#include "config/record.hpp"
#include "screenshot/screen_capture_bridge.hpp"
#include "support/fixed_jitter.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using commands_test::json;
using test_support::ModelReply;

std::string delta(std::string_view text) {
  return json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
}
std::string plan_call() {
  json call = {{"index", 0},
               {"id", "call_plan"},
               {"function", {{"name", "plan"}, {"arguments", R"({"steps":[{"step":"Search","status":"pending"}]})"}}}};
  return json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump();
}
ModelReply streamed(std::vector<std::string> events) {
  ModelReply r;
  r.stream_events = std::move(events);
  return r;
}

class ChatCommands : public commands_test::CommandTest {
 protected:
  ChatCommands() {
    test_support::empty_directory(config_dir());
    services->chat = std::make_shared<chat::runner::ChatRunner>(chat::runner::TurnEnv{.jitter = &test_support::kNoJitter});
    state->config->with([&](config::AppConfig& c) {
      auto& deepseek = c.ai->providers->deepseek;
      if (!deepseek) deepseek.emplace();
      deepseek->enabled = true;
      deepseek->endpoint = server.base_url();
      deepseek->api_key = "sk-test";
      deepseek->model = "deepseek-chat";
    });
  }
  ~ChatCommands() override { test_support::empty_directory(config_dir()); }

  void open_chat() {
    state->session_token->set("session");
    state->config->with([](config::AppConfig& c) {
      c.chat = config::ChatSettings{};
      c.chat->application_status = "approved";
      c.chat->application_submitted_at = 1700000000000;
    });
  }
  json send_args(std::string text) const {
    return {{"text", std::move(text)}, {"attachments", json::array()}, {"chatProvider", "deepseek"}};
  }
  std::vector<json> chat_events() const {
    std::vector<json> out;
    for (const auto& e : events("chat-event")) out.push_back(json::parse(e));
    return out;
  }

  test_support::ModelServer server;
};

TEST_F(ChatCommands, EveryCommandAsksTheGateFirst) {
  const std::string closed(edition::text("聊天功能尚未开放", "Chat is not open for this account yet"));
  for (const char* name : {"load_chat_session", "clear_chat_session", "stop_chat_message", "capture_screenshot_for_chat"}) {
    EXPECT_EQ(error(name), closed) << name;
  }
  EXPECT_EQ(error("send_chat_message", send_args("hi")), closed);
  // Approved but signed out is still closed.
  open_chat();
  state->session_token->set(std::nullopt);
  EXPECT_EQ(error("load_chat_session"), closed);
  EXPECT_TRUE(server.calls().empty());
}

TEST_F(ChatCommands, ResolverRefusalsStoreNothing) {
  open_chat();
  EXPECT_EQ(error("send_chat_message", {{"text", "hi"}, {"attachments", json::array()}, {"chatModel", "m"}}),
            "Please select a chat model provider");
  EXPECT_EQ(error("send_chat_message", {{"text", "hi"}, {"attachments", json::array()}}),
            "Chat model is not configured. Please select a model on the Chat page");
  state->config->with([](config::AppConfig& c) { c.ai->providers->deepseek->api_key.reset(); });
  EXPECT_EQ(error("send_chat_message", send_args("hi")),
            edition::text("请先在「语音助手」页面配置DeepSeek的 API Key",
                          "Configure the API key for DeepSeek on the Voice assistant page first"));
  EXPECT_EQ(ok("load_chat_session")["messages"], json::array());
  EXPECT_TRUE(server.calls().empty());
}

TEST_F(ChatCommands, ASentMessageStreamsRunsItsToolIsSavedAndLoadsAgain) {
  open_chat();
  server.script({streamed({plan_call(), "[DONE]"}), streamed({delta("Found "), delta("it."), "[DONE]"})});
  EXPECT_EQ(ok("send_chat_message", send_args("find my notes")), json());

  std::vector<std::string> kinds;
  for (const auto& e : chat_events()) kinds.push_back(e["type"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool_call_start", "plan_update", "tool_result", "assistant_delta",
                                             "assistant_delta", "done"}));
  EXPECT_EQ(chat_events()[4]["text"], "Found it.");

  json loaded = ok("load_chat_session");
  ASSERT_EQ(loaded["messages"].size(), 4u);
  EXPECT_EQ(loaded["messages"][0]["role"], "user");
  EXPECT_EQ(loaded["messages"][1]["content"][0]["name"], "plan");
  EXPECT_EQ(loaded["messages"][3]["id"], chat_events().back()["message_id"]);
  EXPECT_FALSE(loaded.contains("set_aside"));

  EXPECT_EQ(ok("clear_chat_session"), json());
  EXPECT_EQ(ok("load_chat_session")["messages"], json::array());
}

// What the user takes back while a turn runs (the sign-in, the model's key)
// is judged as the next request would go: the conversation is not sent again,
// and the page is told why.
TEST_F(ChatCommands, WhatTheUserTakesBackWhileATurnRunsIsNotSentAgain) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"signed out", [this] { state->session_token->set(std::nullopt); }},
      {"the model's key changed",
       [this] { state->config->with([](config::AppConfig& c) { c.ai->providers->deepseek->api_key = "sk-other"; }); }},
  };
  const std::string why(edition::text(
      "运行中更改了对话所用的模型设置或登录状态，本轮已停止，没有再向原来的模型发送内容",
      "The chat's model settings or sign-in changed while it answered, so it stopped and sent nothing more to the "
      "model it began with"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_chat();
    state->config->with([](config::AppConfig& conf) { conf.ai->providers->deepseek->api_key = "sk-test"; });
    const auto before = server.calls().size();
    const auto events_before = chat_events().size();
    // The change lands while the model writes its first reply, which asks
    // for a tool: the next round would send the conversation again.
    server.respond_with([&](const json&) {
      c.change();
      return streamed({plan_call(), "[DONE]"});
    });
    (void)call("send_chat_message", send_args("find my notes"));
    EXPECT_EQ(server.calls().size(), before + 1) << "nothing is sent after the change";
    auto events = chat_events();
    ASSERT_GT(events.size(), events_before);
    EXPECT_EQ(events.back()["type"], "error");
    EXPECT_EQ(events.back()["message"], why);
  }
}

TEST_F(ChatCommands, StopEndsASlowReplyAndASecondSendIsRefusedMeanwhile) {
  open_chat();
  ModelReply slow;
  slow.stream_chunks = {"data: " + delta("Let me think") + "\n\n"};
  slow.stall = true;
  server.script({slow});
  Result<std::string> sent;
  std::thread turn([&] { sent = call("send_chat_message", send_args("slow question")); });
  ASSERT_TRUE(server.wait_for_stalled(1));
  ASSERT_TRUE(shell->wait_for_event("chat-event", test_support::kHangBound));
  EXPECT_EQ(error("send_chat_message", send_args("again")), std::string(chat_commands::busy_text()));
  EXPECT_EQ(error("clear_chat_session"), std::string(chat_commands::busy_text()));
  EXPECT_EQ(ok("stop_chat_message"), json());
  turn.join();
  server.release();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, "null");
  auto e = chat_events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1]["type"], "error");
  EXPECT_EQ(e[1]["message"], std::string(chat::runner::stopped_text()));
  json loaded = ok("load_chat_session");
  ASSERT_EQ(loaded["messages"].size(), 2u) << "the text shown before the stop is kept";
  EXPECT_EQ(loaded["messages"][1]["error"], std::string(chat::runner::stopped_text()));
  EXPECT_EQ(loaded["messages"][1]["content"][0]["text"], "Let me think");

  // The next turn installs a fresh flag: the old stop does not reach it.
  server.script({streamed({delta("Fine."), "[DONE]"})});
  EXPECT_EQ(ok("send_chat_message", send_args("next")), json());
  EXPECT_EQ(chat_events().back()["type"], "done");
}

TEST_F(ChatCommands, AnUnreadableSessionIsMovedAsideAndTheAnswerSaysWhere) {
  open_chat();
  std::filesystem::create_directories(config_dir() / "chat_sessions");
  std::ofstream(config_dir() / "chat_sessions" / "current.json") << "{not json";
  json loaded = ok("load_chat_session");
  EXPECT_EQ(loaded["messages"], json::array());
  ASSERT_TRUE(loaded.contains("set_aside"));
  EXPECT_TRUE(std::filesystem::exists(loaded["set_aside"]["path"].get<std::string>()));
  EXPECT_FALSE(loaded["set_aside"]["problem"].get<std::string>().empty());
}

}  // namespace

namespace {

TEST_F(ChatCommands, TheScreenshotButtonAnswersAJpegAttachment) {
  screen_capture_bridge::MacShareableContent content;
  content.displays = {{1, 0, 0, 800, 600}};
  screen_capture->set_shareable_content({config::record::to_compact(content), std::nullopt});
  screen_capture->set_display_frame(1, platform::fake::FakeScreenCapture::solid_frame(800, 600, 0, 0, 200));
  screen_capture->set_pointer(platform::PointerPosition{10, 10});
  EXPECT_FALSE(call("capture_screenshot_for_chat")) << "closed without the gate";
  open_chat();
  json shot = ok("capture_screenshot_for_chat");
  EXPECT_EQ(shot["media_type"], "image/jpeg");
  ASSERT_TRUE(shot["data_base64"].is_string());
  EXPECT_TRUE(shot["data_base64"].get<std::string>().starts_with("/9j/")) << "a JPEG file in base64";

  screen_capture->set_display_frame(1, platform::NativeFrame{{}, 0, 0, std::string("display gone")});
  const std::string failed = error("capture_screenshot_for_chat");
  EXPECT_TRUE(failed.starts_with("Screenshot failed: ")) << failed;
  EXPECT_EQ(failed.find("Screenshot failed: ", 1), std::string::npos) << "said once: " << failed;
}

}  // namespace
