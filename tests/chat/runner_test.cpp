#include "chat/runner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/approval.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "chat/session.hpp"
#include "chat/transcript_repair.hpp"
#include "config/dir.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/app_state.hpp"
#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_codex.hpp"
#include "support/fixed_jitter.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_pool.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
using test_support::ModelReply;
using test_support::ModelServer;
using namespace chat;
namespace approval = agent::approval;

std::string delta(std::string_view text) {
  return json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump();
}
std::string tool_fragment(std::string id, std::string name, std::string arguments, int index = 0) {
  json call = {{"index", index}, {"function", {{"arguments", arguments}}}};
  if (!id.empty()) call["id"] = id;
  if (!name.empty()) call["function"]["name"] = name;
  return json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump();
}
std::string usage(int prompt, int completion) {
  return json{{"choices", json::array()}, {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}}
      .dump();
}
ModelReply streamed(std::vector<std::string> events) {
  ModelReply r;
  r.stream_events = std::move(events);
  return r;
}

class ChatTurn : public ::testing::Test {
 protected:
  ChatTurn() {
    test_support::empty_directory(dir());
    llm.provider = "deepseek";
    llm.model = "deepseek-chat";
    llm.endpoint = server.base_url();
    llm.api_key = "sk-test";
  }
  ~ChatTurn() override { test_support::empty_directory(dir()); }

  static std::filesystem::path dir() { return *config::get_config_dir(); }

  Status run(std::string text = "hello") {
    runner::TurnInput in;
    in.config_dir = dir();
    in.llm = llm;
    in.text = std::move(text);
    in.attachments = attachments;
    in.app.shell = shell.get();
    in.app.state = state;
    in.app.clock = app_clock;
    in.app.tool_pool = test_support::shared_tool_pool();
    in.cancel = cancel.get_token();
    runner::TurnEnv with = env;
    with.jitter = &test_support::kNoJitter;
    if (codex_turn) with.codex = &codex;
    return runner::ChatRunner(with, desk).run_turn(in);
  }

  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& e : shell->events_named(runner::kChatEventName)) out.push_back(json::parse(e.payload_json));
    return out;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["type"]);
    return out;
  }
  types::ChatSession stored() const { return session::load_or_empty(dir()); }

  ModelServer server;
  model::ChatLlmConfig llm;
  std::vector<types::Attachment> attachments;
  runner::TurnEnv env;
  // Where the turn's questions wait for the test's answers.
  std::shared_ptr<approval::Desk> desk = std::make_shared<approval::Desk>();
  // The local Codex agent's turn, when the test puts one in place of the real agent.
  std::function<agent::codex_runtime::TurnOutcome(const agent::codex_runtime::LocalCodexTurnRequest&)> codex_turn;
  struct FakeCodex final : agent::codex_runtime::LocalCodex {
    explicit FakeCodex(ChatTurn& test) : test(test) {}
    agent::codex_runtime::TurnOutcome run_turn(const agent::codex_runtime::LocalCodexTurnRequest& r,
                                               agent::codex_runtime::LocalCodexTraces) const override {
      return test.codex_turn(r);
    }
    ChatTurn& test;
  } codex{*this};
  std::unique_ptr<platform::fake::FakeShell> shell = std::make_unique<platform::fake::FakeShell>();
  std::shared_ptr<config::AppState> state = std::make_shared<config::AppState>(config::AppState::create());
  std::stop_source cancel;
  std::shared_ptr<rt::Clock> app_clock;  // the tools' clock; empty: the default clock
};

TEST_F(ChatTurn, StreamsTheGrowingTextAndStoresTheReplyWithItsUsage) {
  server.script({streamed({delta("Hel"), delta("lo"), usage(12, 3), "[DONE]"})});
  ASSERT_TRUE(run());
  auto e = events();
  ASSERT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "assistant_delta", "done"}));
  EXPECT_EQ(e[0]["text"], "Hel");
  EXPECT_EQ(e[1]["text"], "Hello") << "each delta carries the whole text so far";
  EXPECT_EQ(e[2]["usage"]["input"], 12);
  EXPECT_EQ(e[2]["usage"]["output"], 3);

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(calls[0].body["stream"], true);
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(calls[0].body["messages"][0]["role"], "system");
  EXPECT_EQ(calls[0].body["messages"][1]["content"], "hello");
  EXPECT_FALSE(calls[0].body["tools"].empty());

  auto session = stored();
  ASSERT_EQ(session.messages.size(), 2u);
  EXPECT_EQ(session.messages[1].role, types::ChatRole::Assistant);
  EXPECT_EQ(session.messages[1].id, e[2]["message_id"]);
  ASSERT_TRUE(session.messages[1].usage);
  EXPECT_EQ(session.messages[1].usage->input, 12u);
  EXPECT_EQ(std::get<types::TextBlock>(session.messages[1].content[0].value).text, "Hello");
}

TEST_F(ChatTurn, RunsAStreamedToolCallThroughTheRegistryAndAnswersTheModel) {
  // The arguments arrive in two fragments; the second round answers.
  server.script({streamed({tool_fragment("call_1", "plan", R"({"steps":[{"step":"Look)"),
                           tool_fragment("", "", R"(","status":"in_progress"}]})"), "[DONE]"}),
                 streamed({delta("Planned."), "[DONE]"})});
  ASSERT_TRUE(run("make a plan"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"tool_call_start", "plan_update", "tool_result", "assistant_delta",
                                               "done"}))
      << "the plan tool shows its plan, not an activity line";
  auto e = events();
  EXPECT_EQ(e[0]["tool"], "plan");
  EXPECT_EQ(e[0]["arguments"]["steps"][0]["step"], "Look");
  EXPECT_EQ(e[1]["steps"][0]["status"], "in_progress");
  EXPECT_EQ(e[2]["tool_call_id"], "call_1");
  EXPECT_EQ(e[2]["success"], true);

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  const json& second = calls[1].body["messages"];
  EXPECT_EQ(second[second.size() - 1]["role"], "tool");
  EXPECT_EQ(second[second.size() - 1]["tool_call_id"], "call_1");

  auto session = stored();
  ASSERT_EQ(session.messages.size(), 4u) << "user, tool call, tool results, answer";
  EXPECT_TRUE(std::holds_alternative<types::ToolUseBlock>(session.messages[1].content[0].value));
  EXPECT_TRUE(std::holds_alternative<types::ToolResultBlock>(session.messages[2].content[0].value));
}

TEST_F(ChatTurn, AFailingToolIsShownAndTheModelDecides) {
  server.script({streamed({tool_fragment("c1", "list_files", ""), tool_fragment("c2", "plan", "{}", 1), "[DONE]"}),
                 streamed({delta("ok"), "[DONE]"})});
  ASSERT_TRUE(run());
  auto e = events();
  ASSERT_EQ(kinds(), (std::vector<std::string>{"tool_call_start", "tool_call_start", "tool_activity", "tool_result",
                                               "tool_result", "assistant_delta", "done"}));
  EXPECT_EQ(e[2]["id"], "c1");
  EXPECT_EQ(e[4]["tool_call_id"], "c2");
  EXPECT_EQ(e[4]["success"], false);
  EXPECT_EQ(e[4]["output"], "Missing required parameter: steps (must be an array)");
  auto session = stored();
  const auto& results = session.messages[2].content;
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(std::get<types::ToolResultBlock>(results.back().value).is_error, true);
}

TEST_F(ChatTurn, AStreamRefusedBeforeAnyTextFallsBackToOneOrdinaryRequest) {
  server.script({ModelReply::raw(500, R"({"error":"boom"})"), ModelReply::with_text("from fallback")});
  ASSERT_TRUE(run());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "done"}));
  EXPECT_EQ(events()[0]["text"], "from fallback");
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body["stream"], true);
  EXPECT_FALSE(calls[1].body.contains("stream"));
}

TEST_F(ChatTurn, ClaudeIsNeverStreamed) {
  llm.provider = "claude";
  llm.model = "claude-sonnet-4-6";
  server.script({ModelReply::with_text("Hi there")});
  ASSERT_TRUE(run());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "done"}));
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].path, "/v1/messages");
}

// Wire forms a stream can take that must all read the same.
TEST_F(ChatTurn, ReadsSplitCrlfEndlessAndOverlongStreamsAlike) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string text;
  };
  const std::string a = "data: " + delta("Hel");
  const std::string b = "data: " + delta("lo");
  const std::vector<Case> cases = {
      {"split mid-event", {a.substr(0, 10), a.substr(10) + "\n\n" + b.substr(0, 7), b.substr(7) + "\n\n"}, "Hello"},
      {"CRLF separators", {a + "\r\n\r\n", b + "\r\n\r\n", "data: [DONE]\r\n\r\n"}, "Hello"},
      {"no [DONE]", {a + "\n\n" + b + "\n\n"}, "Hello"},
      {"data after [DONE]", {a + "\n\ndata: [DONE]\n\n" + b + "\n\n"}, "Hel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::empty_directory(dir());
    ModelReply reply;
    reply.stream_chunks = c.chunks;
    server.script({reply});
    const std::size_t before = shell->events_named(runner::kChatEventName).size();
    ASSERT_TRUE(run());
    auto e = events();
    ASSERT_GT(e.size(), before);
    EXPECT_EQ(e.back()["type"], "done");
    EXPECT_EQ(e[e.size() - 2]["text"], c.text);
    EXPECT_EQ(std::get<types::TextBlock>(stored().messages[1].content[0].value).text, c.text);
  }
}

TEST_F(ChatTurn, AStreamThatBreaksAfterTextKeepsThePartialAnswerMarkedInterrupted) {
  // A frame that is not UTF-8 after one good frame: the shown text stays.
  ModelReply reply;
  reply.stream_chunks = {"data: " + delta("Partial") + "\n\n", "data: {\"x\":\"\xff\xfe\"}\n\n"};
  server.script({reply});
  ASSERT_TRUE(run());
  auto e = events();
  ASSERT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "error"}));
  EXPECT_EQ(e[1]["message"], edition::text("AI 调用失败，请稍后再试", "The AI call failed. Please try again later"));
  ASSERT_TRUE(e[1].contains("message_id"));
  EXPECT_EQ(server.calls().size(), 1u) << "no fallback once text was shown";
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 2u);
  EXPECT_EQ(session.messages[1].id, e[1]["message_id"]);
  EXPECT_EQ(session.messages[1].error, e[1]["message"]);
  EXPECT_EQ(std::get<types::TextBlock>(session.messages[1].content[0].value).text, "Partial");
}

TEST_F(ChatTurn, AnAnswerNestedPastTheLimitIsRefusedWithoutHarm) {
  // 300,000 levels: copying such a value, or writing it out, recurses once
  // per level and ends the program.
  const std::string deep = std::string(300000, '[') + std::string(300000, ']');
  const std::string deep_usage = R"({"choices":[],"usage":)" + deep + "}";
  // After text was shown: the turn ends with the error and keeps that text.
  server.script({streamed({delta("Hel"), deep_usage, "[DONE]"})});
  ASSERT_TRUE(run());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "error"}));
  EXPECT_EQ(std::get<types::TextBlock>(stored().messages[1].content[0].value).text, "Hel");
  EXPECT_EQ(server.calls().size(), 1u);

  // Before any text, as a streamed event or as a plain answer: the ordinary
  // request answers instead.
  for (ModelReply first : {streamed({deep_usage}), ModelReply::raw(200, deep_usage, {{"Content-Type", "application/json"}})}) {
    test_support::empty_directory(dir());
    const std::size_t before = events().size();
    const std::size_t calls = server.calls().size();
    server.script({first, ModelReply::with_text("from fallback")});
    ASSERT_TRUE(run());
    auto e = events();
    ASSERT_EQ(e.size(), before + 2);
    EXPECT_EQ(e[before]["text"], "from fallback");
    EXPECT_EQ(e.back()["type"], "done");
    EXPECT_EQ(server.calls().size(), calls + 2);
  }
}

TEST_F(ChatTurn, AStalledStreamEndsAtTheIdleLimitOnTheTurnsClock) {
  rt::ManualClock clock;
  env.clock = &clock;
  env.limits.idle = std::chrono::seconds(90);
  ModelReply reply;
  reply.stream_chunks = {"data: " + delta("Thinking") + "\n\n"};
  reply.stall = true;
  server.script({reply});
  Status result;
  std::thread turn([&] { result = run(); });
  ASSERT_TRUE(server.wait_for_stalled(1));
  ASSERT_TRUE(shell->wait_for_event(runner::kChatEventName, test_support::kHangBound));
  // The overall cap and the idle limit are both armed.
  ASSERT_TRUE(clock.wait_for_sleepers(2, test_support::kHangBound));
  clock.advance(std::chrono::seconds(89));
  EXPECT_EQ(kinds().size(), 1u) << "still within the idle limit";
  clock.advance(std::chrono::seconds(2));
  turn.join();
  server.release();
  ASSERT_TRUE(result);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "error"}));
  EXPECT_EQ(events()[1]["message"],
            edition::text("请求超时，请检查网络或稍后再试", "The request timed out. Please check the network or try again later"));
  EXPECT_EQ(stored().messages.back().error, events()[1]["message"]);
}

TEST_F(ChatTurn, AStopBeforeAnyTextEndsTheCallWithoutAFallback) {
  ModelReply reply;
  reply.stall = true;
  server.script({reply, ModelReply::with_text("must not be asked")});
  Status result;
  std::thread turn([&] { result = run(); });
  ASSERT_TRUE(server.wait_for_stalled(1));
  cancel.request_stop();
  turn.join();
  server.release();
  ASSERT_TRUE(result);
  ASSERT_EQ(kinds(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events()[0]["message"], std::string(runner::stopped_text()));
  EXPECT_EQ(server.calls().size(), 1u);
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 1u) << "only the user's message";
}

// The process group of the first process below this one named one of
// `names` (a command runs below the keeper of its container).
std::optional<pid_t> group_of_child(std::initializer_list<std::string_view> names) {
  std::vector<pid_t> parents{::getpid()};
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const auto& child : test_support::child_processes(parents[i])) {
      for (auto wanted : names) {
        if (child.name == wanted) return ::getpgid(child.pid);
      }
      parents.push_back(child.pid);
    }
  }
  return std::nullopt;
}
bool group_alive(pid_t group) { return ::kill(-group, 0) == 0; }

// Stop while the model's shell command runs: the command's process group is
// ended, the call answers as cancelled, and the turn ends there, with nothing
// waiting for the command's own limit or the call's (the turn's clock never
// moves).
TEST_F(ChatTurn, AStopDuringAShellCommandEndsTheCommandsGroupAndTheTurn) {
  auto clock = std::make_shared<rt::ManualClock>();
  env.clock = clock.get();
  app_clock = clock;
  server.script({streamed({tool_fragment("sh1", "shell", R"({"command":"sleep 60"})"), "[DONE]"}),
                 ModelReply::with_text("must not be asked")});
  auto turn = std::async(std::launch::async, [&] { return run("run sleep 60 in the terminal"); });
  // The command waits for the user, who allows it on the page.
  ASSERT_TRUE(test_support::wait_until([&] { return !desk->open_ids().empty(); }));
  ASSERT_TRUE(desk->answer(desk->open_ids()[0], true));
  std::optional<pid_t> group;
  ASSERT_TRUE(test_support::wait_until([&] { return (group = group_of_child({"sleep", "sh"})).has_value(); }));
  ASSERT_TRUE(group_alive(*group));
  cancel.request_stop();
  ASSERT_EQ(turn.wait_for(test_support::kHangBound), std::future_status::ready) << "the turn waited for the command";
  ASSERT_TRUE(turn.get());
  EXPECT_TRUE(test_support::wait_until([&] { return !group_alive(*group); }));
  EXPECT_EQ(clock->now(), rt::ManualClock().now()) << "no limit ended it";

  EXPECT_EQ(kinds(), (std::vector<std::string>{"tool_call_start", "tool_activity", "approval_request",
                                               "approval_closed", "tool_result", "error"}));
  auto e = events();
  EXPECT_EQ(e[2]["subject"], "sleep 60");
  EXPECT_EQ(e[3]["outcome"], "allowed");
  EXPECT_EQ(e[4]["success"], false);
  EXPECT_EQ(e[4]["output"], "[Tool execution cancelled by user]");
  EXPECT_EQ(e[5]["message"], std::string(runner::stopped_text()));
  EXPECT_EQ(server.calls().size(), 1u);
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 3u) << "the question, the call and its cancelled answer";
  const auto& answer = std::get<types::ToolResultBlock>(session.messages[2].content.at(0).value);
  EXPECT_EQ(answer.tool_use_id, "sh1");
}

// The user's Deny, no answer within two minutes of the turn's clock, and
// the Stop all tell the model that the user declined; the command never runs.
// After a Deny or the limit the turn goes on to the model's answer; after the
// Stop it ends there.
TEST_F(ChatTurn, ADeclinedQuestionIsWhatTheModelIsToldAndTheCommandNeverRuns) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id, rt::ManualClock& clock)> user;
    const char* outcome;
    bool goes_on;
  };
  const Case cases[] = {
      {"Deny", [this](const std::string& id, rt::ManualClock&) {
         ASSERT_TRUE(desk->answer(id, false));
       }, "denied", true},
      {"no answer", [](const std::string&, rt::ManualClock& clock) {
         // The question's own timer: another of the run's may be armed beside it.
         ASSERT_TRUE(clock.wait_for_sleepers_due_at(1, approval::kAnswerLimit, test_support::kHangBound));
         clock.advance(approval::kAnswerLimit);
       }, "timed_out", true},
      {"Stop", [this](const std::string&, rt::ManualClock&) { cancel.request_stop(); }, "stopped", false},
  };
  const auto marker = test_support::sandbox_root() / "home" / "declined.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::empty_directory(dir());
    std::filesystem::remove(marker);
    shell = std::make_unique<platform::fake::FakeShell>();
    cancel = std::stop_source();
    auto clock = std::make_shared<rt::ManualClock>();
    env.clock = clock.get();
    app_clock = clock;
    ModelServer model;
    llm.endpoint = model.base_url();
    model.script({streamed({tool_fragment("sh1", "shell", R"({"command":"printf x > ~/declined.txt"})"), "[DONE]"}),
                  ModelReply::with_text("Understood.")});
    auto turn = std::async(std::launch::async, [&] { return run("make the file"); });
    std::string id;
    ASSERT_TRUE(test_support::wait_until([&] {
      auto open = desk->open_ids();
      if (!open.empty()) id = open.front();
      return !id.empty();
    }));
    c.user(id, *clock);
    ASSERT_EQ(turn.wait_for(test_support::kHangBound), std::future_status::ready);
    ASSERT_TRUE(turn.get());
    EXPECT_FALSE(std::filesystem::exists(marker));
    auto e = events();
    auto closed = std::find_if(e.begin(), e.end(), [](const json& x) { return x["type"] == "approval_closed"; });
    ASSERT_NE(closed, e.end());
    EXPECT_EQ((*closed)["outcome"], c.outcome);
    auto result = std::find_if(e.begin(), e.end(), [](const json& x) { return x["type"] == "tool_result"; });
    ASSERT_NE(result, e.end());
    EXPECT_EQ((*result)["success"], false);
    EXPECT_EQ((*result)["output"], "The user declined this action.");
    EXPECT_EQ(e.back()["type"], c.goes_on ? "done" : "error");
    EXPECT_EQ(model.calls().size(), c.goes_on ? 2u : 1u);
    // Stored as the user's answer, not as a tool's error: the model reads it as it is.
    auto session = stored();
    ASSERT_GE(session.messages.size(), 3u);
    const auto& answer = std::get<types::ToolResultBlock>(session.messages[2].content.at(0).value);
    EXPECT_EQ(answer.content.text(), "The user declined this action.");
    EXPECT_FALSE(answer.is_error.has_value());
    if (c.goes_on) {
      const std::string told = model.calls()[1].body["messages"].dump();
      EXPECT_NE(told.find(R"("content":"The user declined this action.")"), std::string::npos) << told;
    }
  }
}

TEST_F(ChatTurn, StopsAtTheRoundCap) {
  // Also a service that ignores "stream" and answers with one plain reply.
  server.respond_with([](const json&) { return ModelReply::with_tool_calls({{"c", "plan", "{}"}}); });
  ASSERT_TRUE(run());
  EXPECT_EQ(server.calls().size(), runner::kMaxIterations);
  auto e = events();
  EXPECT_EQ(e.back()["type"], "error");
  EXPECT_NE(e.back()["message"].get<std::string>().find("40"), std::string::npos);
}

// A number in a refusal's body is no status: a 400 that mentions 404 is not a
// missing model.
TEST_F(ChatTurn, AModelFailureIsToldByItsKindNotByTheWordsOfItsBody) {
  server.respond_with([](const json&) { return ModelReply::raw(400, R"({"error":{"message":"max_tokens 4040 is over 404"}})"); });
  ASSERT_TRUE(run());
  ASSERT_EQ(kinds(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events()[0]["message"], edition::text("AI 调用失败，请稍后再试", "The AI call failed. Please try again later"));
  EXPECT_EQ(server.calls().size(), 2u) << "the stream, then one plain request, not retried";
}

TEST_F(ChatTurn, AModelFailureIsShownInItsFriendlyForm) {
  server.respond_with([](const json&) { return ModelReply::raw(401, R"({"error":"bad key sk-secret"})"); });
  ASSERT_TRUE(run());
  ASSERT_EQ(kinds(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events()[0]["message"], edition::text("高级大模型 API Key 验证失败，请检查配置",
                                                  "The model's API key was rejected. Please check the settings"));
  EXPECT_EQ(stored().messages.size(), 1u);
}

}  // namespace

namespace {

class ChatCodexTurn : public ChatTurn {
 protected:
  ChatCodexTurn() {
    llm.provider = "local_codex";
    llm.model = "gpt-5.5";
    llm.codex_reasoning_effort = "high";
    llm.is_local_codex = true;
    codex_turn = [this](const agent::codex_runtime::LocalCodexTurnRequest& r) {
      requests.push_back(r);
      if (r.observer) r.observer->assistant_text("Work");
      return reply;
    };
  }
  std::vector<agent::codex_runtime::LocalCodexTurnRequest> requests;
  agent::codex_runtime::TurnOutcome reply;
};

TEST_F(ChatCodexTurn, OneCodexTurnAnswersAndIsStoredWithItsUsage) {
  agent::codex_runtime::LocalCodexTurnResult result;
  result.text = "Work done";
  result.usage.input_tokens = 100;
  result.usage.output_tokens = 20;
  reply = result;
  attachments = {{"image/jpeg", "  "}, {"image/jpeg", "QUJD"}};
  ASSERT_TRUE(run("do it"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "assistant_delta", "done"}));
  EXPECT_EQ(events()[1]["text"], "Work done");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model_spec, "gpt-5.5");
  EXPECT_EQ(requests[0].effort_override, "high");
  EXPECT_EQ(requests[0].bridge.profile, agent::types::AgentRunProfile::AssistantChat);
  EXPECT_TRUE(requests[0].bridge.run_id.starts_with("chat_"));
  ASSERT_EQ(requests[0].images.size(), 1u);
  EXPECT_EQ(requests[0].images[0].label, "聊天附件 2") << "a blank attachment still uses up its number";
  EXPECT_NE(requests[0].instructions.find("# Identity"), std::string::npos);
  EXPECT_TRUE(server.calls().empty());
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 2u);
  ASSERT_TRUE(session.messages[1].usage);
  EXPECT_EQ(session.messages[1].usage->input, 100u);
  EXPECT_FALSE(session.messages[1].usage->cache_read) << "a zero cache count is left out";
}

// Stop while the agent works: the agent watches the chat's own flag, and an
// answer that still arrives is not stored.
TEST_F(ChatCodexTurn, AStopReachesTheAgentAndTheStoppedTurnStoresNoAnswer) {
  codex_turn = [this](const agent::codex_runtime::LocalCodexTurnRequest& r) -> agent::codex_runtime::TurnOutcome {
    requests.push_back(r);
    EXPECT_EQ(r.bridge.cancel, cancel.get_token());
    cancel.request_stop();
    agent::codex_runtime::LocalCodexTurnResult late;
    late.text = "An answer after the stop";
    return late;
  };
  ASSERT_TRUE(run());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events().back()["message"], std::string(runner::stopped_text()));
  EXPECT_EQ(stored().messages.size(), 1u) << "the question only";
}

// The failure's kind gives the reason the page and the stored answer show;
// the agent's own words never reach them, whatever they say.
TEST_F(ChatCodexTurn, AFailedCodexTurnShowsItsKindsReasonAndKeepsTheShownText) {
  namespace codex = agent::codex_runtime;
  using K = codex::TurnFailureKind;
  struct Case {
    std::string name;
    codex::TurnFailure failure;
    std::string told;
  } cases[] = {
      {"no Codex", {K::NoCodex, codex::CodexDiscoveryFailureKind::StaleLauncher, "exit 127"},
       std::string(codex::failure_kind_message(codex::CodexDiscoveryFailureKind::StaleLauncher))},
      {"sign-in needed", {K::SignInNeeded, {}, "401 from https://chatgpt.example/?token=secret"},
       std::string(codex::kSignInNeededText)},
      {"no answer in time", {K::TimedOut, {}, ""}, std::string(codex::kTimeoutText)},
      {"too long", {K::OverallLimit, {}, ""}, std::string(codex::kOverallLimitText)},
      // Words of a sign-in or a time-out in the agent's error are only words.
      {"failed", {K::Failed, {}, "Not logged in; request timed out at https://host/?key=secret"},
       std::string(codex::kTurnFailedText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::empty_directory(dir());
    shell = std::make_unique<platform::fake::FakeShell>();
    reply = std::unexpected(c.failure);
    ASSERT_TRUE(run());
    ASSERT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "error"}));
    const json error = events()[1];
    EXPECT_EQ(error["message"].get<std::string>(), c.told);
    auto session = stored();
    ASSERT_EQ(session.messages.size(), 2u) << "the text already shown stays";
    EXPECT_EQ(session.messages[1].id, error["message_id"]);
    EXPECT_EQ(session.messages[1].error.value_or(""), c.told);
    EXPECT_EQ(std::get<types::TextBlock>(session.messages[1].content[0].value).text, "Work");
  }
}

// The real runtime on the fake agent: the agent streams a little, then its
// turn fails for want of a sign-in.
TEST_F(ChatCodexTurn, TheFakeAgentsSignInFailureReachesThePageAndTheSession) {
  namespace codex = agent::codex_runtime;
  using codex_test::note;
  codex_test::Scenario scenario(codex_test::turn_steps({
      note("item/agentMessage/delta", {{"threadId", "thr"}, {"turnId", "tu"}, {"itemId", "a"}, {"delta", "Look"}}),
      note("turn/completed",
           {{"threadId", "thr"},
            {"turn",
             {{"id", "tu"},
              {"status", "failed"},
              {"error", {{"message", "unexpected status 401 Unauthorized"}, {"codexErrorInfo", "unauthorized"}}}}}}),
  }));
  auto clock = std::make_shared<rt::ManualClock>();
  codex_turn = [&](const codex::LocalCodexTurnRequest& r) {
    codex::LocalCodexTurnRequest request = r;
    request.discovery = {codex_test::env_of({{"QUENLARK_CODEX_BIN", codex_test::fake_codex().string()}}), clock};
    request.bridge.clock = clock;
    request.proxy.mode = "disabled";
    return codex::run_local_codex_turn(request, {});
  };
  ASSERT_TRUE(run());
  ASSERT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "error"}));
  const json error = events()[1];
  EXPECT_EQ(error["message"].get<std::string>(), codex::kSignInNeededText);
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 2u);
  EXPECT_EQ(session.messages[1].id, error["message_id"]);
  EXPECT_EQ(session.messages[1].error.value_or(""), codex::kSignInNeededText);
  EXPECT_EQ(std::get<types::TextBlock>(session.messages[1].content[0].value).text, "Look");
}

TEST_F(ChatCodexTurn, TheManagedSignInIsRefusedWithoutItsGrant) {
  llm.provider = "codex_oauth";
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(requests.empty());
  ASSERT_EQ(kinds(), (std::vector<std::string>{"error"}));
  EXPECT_EQ(events()[0]["message"], result.error());
}

}  // namespace

namespace {

TEST_F(ChatTurn, OpenAiStreamsOverTheResponsesInterface) {
  llm.provider = "openai";
  llm.model = "gpt-5.4-mini";
  server.script({streamed({R"({"type":"response.created","response":{"id":"resp_1"}})",
                           R"({"type":"response.output_text.delta","delta":"Bon"})",
                           R"({"type":"response.output_text.delta","delta":"jour"})",
                           R"({"type":"response.completed","response":{"id":"resp_1","usage":{"input_tokens":7,"output_tokens":2}}})"})});
  ASSERT_TRUE(run());
  ASSERT_EQ(kinds(), (std::vector<std::string>{"assistant_delta", "assistant_delta", "done"}));
  EXPECT_EQ(events()[1]["text"], "Bonjour");
  EXPECT_EQ(events()[2]["usage"]["input"], 7);
  ASSERT_EQ(server.calls().size(), 1u);
  EXPECT_EQ(server.calls()[0].path, "/v1/responses");
  EXPECT_EQ(server.calls()[0].body["stream"], true);
  EXPECT_FALSE(server.calls()[0].body.contains("stream_options"));
}

TEST_F(ChatTurn, ASecondTurnGoesOnFromTheFirstAndSeesAnEditOfTheFileBetween) {
  server.script({streamed({delta("One."), "[DONE]"}), streamed({delta("Two."), "[DONE]"})});
  ASSERT_TRUE(run("first"));
  const auto file = session::session_path(dir());
  std::string text = test_support::slurp(file);
  text.replace(text.find("One."), 4, "Uno.");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  ASSERT_TRUE(run("second"));
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& sent = calls[1].body["messages"];
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["content"], "first");
  EXPECT_EQ(sent[2]["content"], "Uno.");
  EXPECT_EQ(sent[3]["content"], "second");
  auto session = stored();
  ASSERT_EQ(session.messages.size(), 4u);
  EXPECT_EQ(std::get<types::TextBlock>(session.messages[3].content[0].value).text, "Two.");
}

// A history over the budget is still reported for each round of a turn,
// and the round's request carries it whole.
TEST_F(ChatTurn, AHistoryOverTheBudgetIsReportedForTheRound) {
  types::ChatSession long_one = types::ChatSession::empty(1);
  types::ChatMessage old;
  old.id = "old";
  old.role = types::ChatRole::User;
  old.content = {{types::TextBlock{std::string(200000, 'a')}}};
  long_one.messages.push_back(old);
  ASSERT_TRUE(session::save(dir(), long_one));
  server.script({streamed({delta("Ok."), "[DONE]"})});
  logging::Capture capture(logging::Level::Warn);
  ASSERT_TRUE(run("next"));
  int warned = 0;
  for (const auto& line : capture.messages()) warned += line.find("compaction needed") != std::string::npos;
  EXPECT_EQ(warned, 1);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body["messages"][1]["content"].get<std::string>().size(), 200000u);
}

TEST_F(ChatTurn, APieceReachesThePageAsValidJsonWithLineSeparatorsEscaped) {
  server.script({streamed({delta("a\u2028b\u2029c \"q\" 好"), "[DONE]"})});
  ASSERT_TRUE(run());
  auto deltas = shell->events_named(runner::kChatEventName);
  ASSERT_FALSE(deltas.empty());
  const std::string& payload = deltas[0].payload_json;
  EXPECT_EQ(payload.find("\u2028"), std::string::npos) << "a script would end its line there";
  EXPECT_NE(payload.find("\\u2028"), std::string::npos);
  EXPECT_EQ(json::parse(payload)["text"], "a\u2028b\u2029c \"q\" 好");
}

TEST(ChatCompactionPlan, WarnsAboveTheBudgetOnlyAndEachTimeItIsAsked) {
  test_support::TempDir dir;
  // One text of the length whose estimate is `tokens`.
  auto conversation_of = [&](std::uint64_t tokens) {
    types::ChatMessage m;
    m.id = "m";
    for (std::size_t n = tokens * 10 / 3 - 30;; ++n) {
      m.content = {{types::TextBlock{std::string(n, 'a')}}};
      if (transcript_repair::estimate_message_tokens(m.content) >= tokens) break;
    }
    EXPECT_EQ(transcript_repair::estimate_message_tokens(m.content), tokens);
    types::ChatSession s = types::ChatSession::empty(1);
    s.messages.push_back(m);
    return session::Conversation(dir.path(), s);
  };
  auto warnings = [](const logging::Capture& capture) {
    int n = 0;
    for (const auto& line : capture.messages()) n += line.find("compaction needed") != std::string::npos;
    return n;
  };
  {
    logging::Capture capture(logging::Level::Warn);
    auto at_budget = conversation_of(runner::kCompactionBudgetTokens);
    runner::log_compaction_plan_if_needed(at_budget);
    EXPECT_EQ(warnings(capture), 0);
  }
  logging::Capture capture(logging::Level::Warn);
  auto over = conversation_of(runner::kCompactionBudgetTokens + 1);
  runner::log_compaction_plan_if_needed(over);
  runner::log_compaction_plan_if_needed(over);
  EXPECT_EQ(warnings(capture), 2);
  EXPECT_TRUE(capture.contains("history estimated at 42667 tokens, budget 42666"));
}

}  // namespace
