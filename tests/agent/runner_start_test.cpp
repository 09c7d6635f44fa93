// The run start: conversation, announcement, the agent-active guard, the
// local Codex branch and the stored run record.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "config/llm_catalog.hpp"
#include "agent/codex/turn.hpp"
#include "agent/run_persist.hpp"
#include "agent/runner.hpp"
#include "base/edition.hpp"
#include "platform/bridge_message.hpp"
#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "support/fake_codex.hpp"
#include "support/fake_tools.hpp"
#include "support/fixed_jitter.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_pool.hpp"

namespace {

using nlohmann::json;
using test_support::ModelReply;
using test_support::ModelServer;
using test_support::ScriptedToolCall;
namespace runner = agent::runner;
namespace types = agent::types;
namespace ts = test_support;

class RunStart : public ::testing::Test {
 protected:
  RunStart() : server(clock.get()) {
    registry->register_tool(std::make_shared<ts::ScriptedTool>("probe", [this](const json&, std::stop_token) {
      active_during_tool = active->load();
      if (during_tool) during_tool();
      types::ToolResult r;
      r.title = "probe";
      r.output = "sk-abcdefghijklmnop123456 seen";
      return Result<types::ToolResult>(r);
    }));
    context->app.shell = &shell;
    context->app.clock = clock;
  }

  runner::RunRequest request(std::string user = "open the notes") {
    runner::RunRequest r;
    r.user_text = std::move(user);
    r.config.provider = "custom";
    r.config.model = "m";
    r.config.endpoint = server.base_url() + "?api_key=secret";
    r.config.system_prompt = "You are the assistant.";
    r.config.images = {{"QUJD", "current screen", "/shots/a.jpg"}};
    r.config.screenshot_base64 = "IGNORED";
    r.config.screenshot_path = "/shots/b.jpg";
    r.config.wrap_visual_context = true;
    r.config.show_log_window = true;
    r.registry = registry;
    r.context = context;
    r.cancel = slot->take_for_new_run().get_token();
    return r;
  }
  Result<types::AgentRunOutcome> run(runner::RunRequest r) {
    return runner::run_agent_loop(std::move(r), host, {.clock = clock.get(), .jitter = &test_support::kNoJitter});
  }
  std::vector<json> events() const {
    std::vector<json> out;
    for (const auto& e : shell.events_named("agent-event")) out.push_back(json::parse(e.payload_json));
    return out;
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  ModelServer server;
  platform::fake::FakeShell shell;
  ts::TempDir dir;
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry =
      std::make_shared<agent::tool_registry::ToolRegistry>(clock);
  std::shared_ptr<types::ToolContext> context = [] {
    auto made = std::make_shared<types::ToolContext>();
    made->app.tool_pool = test_support::shared_tool_pool();
    return made;
  }();
  agent::cancel::Flag active = std::make_shared<std::atomic<bool>>(false);
  // What the flag said each time its signal told of a change.
  std::shared_ptr<rt::ChangeSignal> active_changed = std::make_shared<rt::ChangeSignal>();
  std::shared_ptr<agent::cancel::AssistantRunSlot> slot =
      std::make_shared<agent::cancel::AssistantRunSlot>(active, active_changed);
  std::function<void()> during_tool;
  std::mutex seen_mutex;
  std::vector<bool> active_seen;
  rt::Subscription watching = active_changed->listen([this] {
    std::lock_guard lock(seen_mutex);
    active_seen.push_back(active->load());
  });
  // The program as the run meets it, answering from the fixture's fields.
  struct Host final : runner::RunHost {
    explicit Host(RunStart& test) : test(test) {}
    std::shared_ptr<agent::cancel::AssistantRunSlot> assistant_run() const override { return test.slot; }
    std::pair<bool, bool> debug_and_log_window() const override { return {true, test.log_window_available}; }
    Status show_log_window() const override {
      ++test.windows_shown;
      return test.show_result;
    }
    bool trace_viewer_available() const override { return test.trace_viewer; }
    Result<std::filesystem::path> config_dir() const override { return test.dir.path(); }
    std::optional<std::pair<std::string, std::string>> proxy_labels() const override {
      return std::pair<std::string, std::string>{"none", "direct"};
    }
    bool local_codex_available(std::string_view provider) const override {
      return !test.codex_available || test.codex_available(provider);
    }
    RunStart& test;
  } host{*this};
  // Whether a local Codex provider may run; empty: every one may.
  std::function<bool(std::string_view provider)> codex_available;
  bool log_window_available = true;
  Status show_result;
  int windows_shown = 0;
  bool trace_viewer = true;
  bool active_during_tool = false;
};

TEST_F(RunStart, ARunGoesFromStartToOutcomeAndLeavesItsRecord) {
  server.script({ModelReply::with_tool_calls({ScriptedToolCall{"c1", "probe", "{}"}}), ModelReply::with_text("done")});
  auto outcome = run(request());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->final_text, "done");
  EXPECT_TRUE(outcome->run_id.starts_with("run_"));
  EXPECT_EQ(outcome->screenshot_path, "/shots/a.jpg");
  EXPECT_TRUE(active_during_tool);
  EXPECT_FALSE(active->load());
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(active_seen, (std::vector<bool>{true, false})) << "the key tap was not told of the run";
  }
  EXPECT_EQ(windows_shown, 1);

  // The first request: the system message, then the voice-assistant form with one image.
  auto first = server.calls().at(0).body["messages"];
  EXPECT_EQ(first[0]["content"], "You are the assistant.");
  EXPECT_TRUE(first[1]["content"][0]["text"].get<std::string>().starts_with("User instruction:\nopen the notes"));
  EXPECT_EQ(first[1]["content"].size(), 2u);  // screenshot_base64 is ignored when images are given

  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front()["type"], "task_start");
  EXPECT_EQ(all.front()["task"], "open the notes");
  for (const auto& e : all) EXPECT_EQ(e["run_id"], outcome->run_id);

  auto stored = agent::run_persist::load_run(dir.path(), outcome->run_id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->iterations, 2u);
  EXPECT_EQ(stored->usage.llm_calls, 2u);
  EXPECT_EQ(stored->llm_calls.size(), 2u);
  ASSERT_EQ(stored->tool_executions.size(), 1u);
  EXPECT_EQ(stored->tool_executions[0].output.find("abcdefghijklmnop"), std::string::npos);  // redacted
  ASSERT_TRUE(stored->config_snapshot);
  EXPECT_EQ(stored->config_snapshot->context_image_paths, (std::vector<std::string>{"/shots/a.jpg", "/shots/b.jpg"}));
  EXPECT_EQ(stored->config_snapshot->event_profile, "VoiceAssistant");
  EXPECT_EQ(stored->config_snapshot->tool_count, 1u);
  EXPECT_EQ(stored->config_snapshot->http_route, "direct");
  EXPECT_EQ(stored->config_snapshot->base_endpoint_redacted.find("secret"), std::string::npos);
  EXPECT_EQ(stored->runtime_events.back().event, "final_delivery");
}

TEST_F(RunStart, RepliesAndArgumentsAsDeepAsTheReaderTakesAreStoredAndReadBack) {
  // `depth` levels: an object around arrays.
  auto nested = [](int depth) {
    return R"({"a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // Each family's reply at 127 levels, the most the reader takes; the record
  // holds the reply, and the next request carrying the call, a few levels in.
  json custom = json::parse(R"({"choices":[{"message":{"role":"assistant","tool_calls":[
      {"id":"c1","type":"function","function":{"name":"probe"}}]}}]})");
  custom["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"] = nested(127);
  custom["x"] = json::parse(nested(126));
  struct Case {
    const char* provider;
    ModelReply reply;
    int arguments_depth;
  };
  const Case cases[] = {
      {"custom", ModelReply::raw(200, custom.dump()), 127},
      {"claude", ModelReply::with_tool_calls({ScriptedToolCall{"c1", "probe", nested(124)}}), 124},
      {"gemini", ModelReply::with_tool_calls({ScriptedToolCall{"c1", "probe", nested(120)}}), 120},
      {"openai", ModelReply::with_tool_calls({ScriptedToolCall{"c1", "probe", nested(127)}}), 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    server.script({c.reply, ModelReply::with_text("done")});
    auto r = request();
    r.config.provider = c.provider;
    r.config.endpoint = server.base_url();
    auto outcome = run(std::move(r));
    ASSERT_TRUE(outcome) << outcome.error();
    auto stored = agent::run_persist::load_run(dir.path(), outcome->run_id);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->tool_executions.size(), 1u);
    EXPECT_EQ(*stored->tool_executions[0].arguments, json::parse(nested(c.arguments_depth)));
    ASSERT_EQ(stored->llm_calls.size(), 2u);
    EXPECT_TRUE(stored->llm_calls[0].response_body);
    ASSERT_TRUE(agent::run_persist::record_reply_bundle_delivery_outcome(dir.path(), outcome->run_id, false, 0, true));
    auto updated = agent::run_persist::load_run(dir.path(), outcome->run_id);
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->runtime_events.back().event, "reply_bundle_delivery_outcome");
    // The trace viewer hands the record to the page as it is.
    EXPECT_TRUE(platform::bridge_message::script_literal(agent::run_persist::serialize_run(*updated)));
  }
}

TEST_F(RunStart, EveryWayOutClearsTheAgentActiveFlag) {
  server.script({ModelReply::raw(400, R"({"error":{"message":"bad"}})")});
  auto failed = run(request());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(active->load());
  // The failed run is stored too.
  EXPECT_FALSE(std::filesystem::is_empty(dir.path() / "agent_runs"));

  auto codex = request();
  codex.config.provider = " Codex ";
  auto unavailable = run(std::move(codex));
  ASSERT_FALSE(unavailable);
  EXPECT_FALSE(active->load());
  // No Codex installed anywhere this test looks.
  EXPECT_EQ(unavailable.error(), edition::text("未找到可用的 Codex CLI", "No working Codex command-line agent was found"));
  EXPECT_EQ(events().back()["type"], "error");

  auto learning = request();
  learning.config.event_profile = types::AgentRunProfile::TotalRecallLearning;
  active->store(false);
  server.script({ModelReply::with_tool_calls({ScriptedToolCall{"c1", "probe", "{}"}}), ModelReply::with_text("ok")});
  ASSERT_TRUE(run(std::move(learning)));
  EXPECT_FALSE(active_during_tool);  // a learning run leaves the flag alone
}

// A run that ends after a newer one has started (a stopped request that
// took a moment to end) leaves the newer run marked as going, so Escape
// still reaches it, and never the older one.
TEST_F(RunStart, ARunsEndClearsOnlyItsOwnActiveFlag) {
  auto older = request();
  std::stop_token older_cancel = older.cancel;
  std::stop_source newer;
  during_tool = [&] {
    newer = slot->take_for_new_run();
    slot->set_active(newer.get_token(), true);
  };
  server.script({ModelReply::with_tool_calls({ScriptedToolCall{"c1", "probe", "{}"}}), ModelReply::with_text("done")});
  ASSERT_TRUE(run(std::move(older)));
  EXPECT_TRUE(active->load()) << "the newer run still goes";
  EXPECT_TRUE(slot->request_cancel());
  EXPECT_TRUE(newer.stop_requested());
  EXPECT_FALSE(older_cancel.stop_requested());
  EXPECT_FALSE(slot->request_cancel()) << "two cancels ask once";
  slot->set_active(newer.get_token(), false);
  EXPECT_FALSE(active->load());
}

TEST_F(RunStart, LocalCodexRunCallsTheRegistryAndStoresItsTrace) {
  ::setenv("QUENLARK_CODEX_BIN", codex_test::fake_codex().c_str(), 1);
  json steps = codex_test::handshake();
  steps.push_back({{"expect", "thread/start"}, {"result", {{"thread", {{"id", "thr"}}}}}});
  steps.push_back({{"expect", "turn/start"}, {"result", {{"turn", {{"id", "tu"}}}}}});
  steps.push_back(json::parse(
      R"({"send": {"id": 1, "method": "item/tool/call",
                  "params": {"threadId": "thr", "turnId": "tu", "callId": "k1", "tool": "probe"}}})"));
  steps.push_back({{"read", true}});
  steps.push_back(json::parse(
      R"({"send": {"method": "turn/completed",
                  "params": {"threadId": "thr", "turn": {"id": "tu", "status": "completed",
                             "items": [{"type": "agentMessage", "text": "done"}]}}}})"));
  codex_test::Scenario scenario(steps);
  auto codex = request();
  codex.config.provider = "local_codex";
  codex.config.model = "gpt-5.3-codex:medium";
  codex.config.codex_proxy.mode = "disabled";
  auto outcome = run(std::move(codex));
  ::unsetenv("QUENLARK_CODEX_BIN");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->final_text, "done");
  EXPECT_TRUE(active_during_tool);
  EXPECT_FALSE(active->load());
  auto stored = agent::run_persist::load_run(dir.path(), outcome->run_id);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->tool_executions.size(), 1u);
  EXPECT_EQ(stored->tool_executions[0].tool_name, "probe");
  EXPECT_GE(stored->codex_events.size(), 8u);
  EXPECT_EQ(stored->codex_events.front().method, "initialize");
  // The tool's answer went back to the agent.
  bool answered = false;
  for (const auto& m : scenario.received()) answered |= m.contains("result") && m["id"] == 1;
  EXPECT_TRUE(answered);
}

// The run's error (the assistant's card and record) is the reason of the kind
// the agent named, whatever words its message holds.
TEST_F(RunStart, AFailedCodexRunEndsWithTheReasonOfItsKind) {
  namespace codex = agent::codex_runtime;
  const struct {
    const char* name;
    json error;
    std::string_view reason;
  } cases[] = {
      {"usage limit in words of a sign-in",
       {{"message", "Please log in to raise the limit"}, {"codexErrorInfo", "usageLimitExceeded"}},
       codex::kUsageLimitText},
      {"no kind in words of a time-out", {{"message", "stream timed out; 401 retry"}}, codex::kTurnFailedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("QUENLARK_CODEX_BIN", codex_test::fake_codex().c_str(), 1);
    codex_test::Scenario scenario(codex_test::turn_steps({codex_test::note(
        "turn/completed", {{"threadId", "thr"}, {"turn", {{"id", "tu"}, {"status", "failed"}, {"error", c.error}}}})}));
    auto request_of_run = request();
    request_of_run.config.provider = "local_codex";
    request_of_run.config.codex_proxy.mode = "disabled";
    auto outcome = run(std::move(request_of_run));
    ::unsetenv("QUENLARK_CODEX_BIN");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.reason);
    EXPECT_EQ(events().back()["type"], "error");
  }
}

TEST_F(RunStart, AManagedCodexProviderTheUserMayNotUseIsRefusedBeforeAnyTurn) {
  // No launcher is set: a turn that started anyway would fail differently.
  std::vector<std::string> asked;
  codex_available = [&](std::string_view provider) {
    asked.emplace_back(provider);
    return provider != "codex_oauth";
  };
  auto codex = request();
  codex.config.provider = "codex_oauth";
  auto outcome = run(std::move(codex));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), config::llm_catalog::codex_unavailable_message("codex_oauth"));
  EXPECT_EQ(asked, std::vector<std::string>{"codex_oauth"});
  EXPECT_EQ(events().back()["type"], "error");
  EXPECT_FALSE(active->load());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent_runs"));

  // An ordinary provider never asks the gate.
  server.script({ModelReply::with_text("fine")});
  ASSERT_TRUE(run(request()));
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(RunStart, WithoutTheTraceViewerNothingIsStoredAndTheRunIdIsEmpty) {
  trace_viewer = false;
  log_window_available = false;
  server.script({ModelReply::with_text("fine")});
  auto outcome = run(request());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->run_id, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent_runs"));
  EXPECT_EQ(windows_shown, 0);
  EXPECT_TRUE(events().front()["run_id"].is_string());  // events still carry the run's id
}

TEST_F(RunStart, AWindowThatCannotBeShownDoesNotStopTheRun) {
  show_result = fail("no display");
  server.script({ModelReply::with_text("still fine")});
  auto r = request("x");
  r.config.task = "Title of the task";
  auto outcome = run(std::move(r));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(windows_shown, 1);
  EXPECT_EQ(events().front()["task"], "Title of the task");
}

}  // namespace
