#include "agent/codex/turn.hpp"

#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/codex/images.hpp"
#include "base/child_process.hpp"
#include "base/edition.hpp"
#include "support/fake_codex.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_pool.hpp"
#include "support/wait.hpp"

namespace {

namespace codex = agent::codex_runtime;
namespace fs = std::filesystem;
using nlohmann::json;

using codex_test::note;
using codex_test::tool_call;
using codex_test::turn_steps;

json server_request(json id, const std::string& method, json params) {
  return {{"send", {{"id", std::move(id)}, {"method", method}, {"params", std::move(params)}}}};
}
json delta(const std::string& item, const std::string& text) {
  return note("item/agentMessage/delta", {{"threadId", "thr"}, {"turnId", "tu"}, {"itemId", item}, {"delta", text}});
}
// `info`: the kind the agent names for its failure ("codexErrorInfo").
json completed(const std::string& status = "completed", const std::string& error = "boom", json info = nullptr) {
  json e = {{"message", error}};
  if (!info.is_null()) e["codexErrorInfo"] = std::move(info);
  return note("turn/completed", {{"threadId", "thr"}, {"turn", {{"id", "tu"}, {"status", status}, {"error", e}}}});
}
// What the user is told of a failed turn.
std::string_view told(const codex::TurnOutcome& r) { return codex::turn_failure_reason(r.error()); }

struct Turn : codex::LocalCodexTurnObserver {
  test_support::TempDir config_dir;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry = std::make_shared<agent::tool_registry::ToolRegistry>(clock);
  std::shared_ptr<agent::types::ToolContext> context = std::make_shared<agent::types::ToolContext>();
  std::stop_source cancel;
  std::vector<std::string> live;
  std::atomic<int> live_count{0};  // read by the test while the turn runs
  std::vector<agent::types::ToolExecutionTrace> tool_traces;
  std::vector<agent::types::LocalCodexTraceEvent> codex_events;
  codex::LocalCodexTurnRequest request;

  Turn() {
    context->data_dir = config_dir.path();
    context->app.tool_pool = test_support::shared_tool_pool();
    request.text = "say hello";
    request.instructions = "You are the assistant.";
    request.base_dir = config_dir.path();
    request.proxy.mode = "disabled";
    request.bridge = {registry, context, nullptr, "run-1", agent::types::AgentRunProfile::VoiceAssistant, clock, cancel.get_token(), {}};
    request.observer = this;
    request.discovery = {codex_test::env_of({{"QUENLARK_CODEX_BIN", codex_test::fake_codex().string()}}), clock};
  }
  codex::TurnOutcome run() { return codex::run_local_codex_turn(request, {&tool_traces, &codex_events}); }
  void assistant_text(std::string t) override {
    live.push_back(std::move(t));
    ++live_count;
  }
  // Waits until the turn's messages are being read: after the first text,
  // the only timers armed are the overall limit and the silence limit.
  bool collecting() const {
    return test_support::wait_until([&] { return live_count.load() > 0; }) &&
           clock->wait_for_sleepers(2, test_support::kHangBound);
  }
  bool traced_error(std::string_view text) const {
    return std::any_of(codex_events.begin(), codex_events.end(), [&](const auto& e) { return e.error == std::string(text); });
  }
};

TEST(CodexTurn, TextToolsRefusalsAndUsage) {
  Turn t;
  auto echo = test_support::echo_tool("echo", "echoed");
  t.registry->register_tool(echo);
  codex_test::Scenario scenario(turn_steps({
      tool_call("1", "echo", {{"q", 1}}),
      {{"read", true}},
      server_request(7, "item/tool/call", {{"threadId", "thr"}, {"turnId", "tu"}, {"callId", 5}, {"tool", "echo"}}),
      {{"read", true}},
      tool_call("2", "echo", json::object(), "older-turn"),
      {{"read", true}},
      server_request("ap", "item/commandExecution/requestApproval", json::object()),
      {{"read", true}},
      server_request(9, "item/tool/requestUserInput", json::object()),
      {{"read", true}},
      note("item/agentMessage/delta", {{"threadId", "other"}, {"turnId", "tu"}, {"itemId", "x"}, {"delta", "nope"}}),
      delta("a", "Hel"),
      delta("a", "lo"),
      delta("b", "   "),
      note("thread/tokenUsage/updated",
           {{"threadId", "thr"}, {"turnId", "tu"}, {"tokenUsage", {{"last", {{"inputTokens", 12}, {"outputTokens", 3}}}}}}),
      completed(),
  }));
  auto r = t.run();
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->output_mode, agent::types::OutputMode::PasteAtCursor);
  EXPECT_EQ(t.live, (std::vector<std::string>{"Hel", "Hello"}));
  EXPECT_EQ(r->usage.input_tokens, 12u);
  EXPECT_EQ(r->usage.output_tokens, 3u);
  EXPECT_EQ(r->usage.tool_calls, 1u);
  EXPECT_EQ(echo->calls(), 1);
  ASSERT_EQ(t.tool_traces.size(), 1u);
  EXPECT_TRUE(t.traced_error("Invalid Codex dynamic tool call params."));
  EXPECT_TRUE(t.traced_error("Ignoring tool call for a different Codex turn."));
  EXPECT_TRUE(t.traced_error(edition::text("桥接策略不允许此请求", "Request is not allowed by Quenlark bridge policy.")));

  auto got = scenario.received();
  auto find = [&](const std::string& method) {
    for (const auto& m : got) {
      if (m.value("method", "") == method) return m;
    }
    return json();
  };
  const json thread = find("thread/start")["params"];
  EXPECT_EQ(thread["approvalPolicy"], "on-request");
  EXPECT_EQ(thread["sandbox"], "read-only");
  EXPECT_EQ(thread["model"], "gpt-5.5");
  EXPECT_EQ(thread["config"], json({{"model_reasoning_effort", "low"}}));
  EXPECT_EQ(thread["serviceTier"], "priority");
  EXPECT_EQ(thread["dynamicTools"][0]["name"], "echo");
  EXPECT_TRUE(thread["developerInstructions"].get<std::string>().starts_with(
      "You are the assistant.\n\n# Local Codex Tool Bridge\n\n- This turn runs in Plinva controlled Codex app-server bridge mode."));
  const json turn = find("turn/start")["params"];
  EXPECT_EQ(turn["sandboxPolicy"], json({{"type", "readOnly"}, {"networkAccess", false}}));
  EXPECT_EQ(turn["input"], json::array({{{"type", "text"}, {"text", "say hello"}}}));
  EXPECT_EQ(turn["effort"], "low");
  // The answers to the agent's requests, in order.
  std::vector<json> answers;
  for (const auto& m : got) {
    if (m.contains("result")) answers.push_back(m);
  }
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0]["id"], "c-1");
  EXPECT_EQ(answers[0]["result"], json({{"contentItems", {{{"type", "inputText"}, {"text", "echoed"}}}}, {"success", true}}));
  EXPECT_EQ(answers[1]["id"], 7);
  EXPECT_EQ(answers[1]["result"]["success"], false);
  EXPECT_EQ(answers[3], json({{"id", "ap"}, {"result", {{"decision", "decline"}}}}));
  EXPECT_EQ(answers[4]["result"], json({{"answers", json::object()}}));
}

json thread_start_fails(const std::string& message) {
  json s = codex_test::handshake();
  s.push_back({{"expect", "thread/start"}, {"error", {{"code", -32000}, {"message", message}}}});
  return s;
}

TEST(CodexTurn, FailuresGiveTheirOwnReasonAndKeepTheTraces) {
  struct Case {
    std::string name;
    json steps;
    std::string_view reason;
    std::size_t min_events;
  } cases[] = {
      {"the agent's own failure", turn_steps({completed("failed")}), codex::kTurnFailedText, 6},
      {"no thread id",
       [] {
         json s = codex_test::handshake();
         s.push_back({{"expect", "thread/start"}, {"result", {{"thread", {{"id", 42}}}}}});
         return s;
       }(),
       codex::kTurnFailedText, 4},
      // No text, no image, nothing to fall back on.
      {"no answer", turn_steps({completed("completed")}), codex::kNoReplyText, 6},
      {"the agent exits", turn_steps({{{"exit", 0}}}), codex::kExitedText, 6},
      // The agent names the kind of its failure; its words only go to the log.
      {"sign-in", turn_steps({completed("failed", "unexpected status", "unauthorized")}), codex::kSignInNeededText, 6},
      {"sign-in, by the service's status",
       turn_steps({completed("failed", "stream failed",
                             {{"responseStreamConnectionFailed", {{"httpStatusCode", 401}}}})}),
       codex::kSignInNeededText, 6},
      {"usage limit", turn_steps({completed("failed", "Something went wrong", "usageLimitExceeded")}),
       codex::kUsageLimitText, 6},
      {"usage limit, by the service's status",
       turn_steps({completed("failed", "request failed", {{"httpConnectionFailed", {{"httpStatusCode", 429}}}})}),
       codex::kUsageLimitText, 6},
      {"another kind", turn_steps({completed("failed", "Please log in again", "contextWindowExceeded")}),
       codex::kTurnFailedText, 6},
      {"words of a sign-in", turn_steps({completed("failed", "model gpt-5-login-preview: 401 not found")}),
       codex::kTurnFailedText, 6},
      {"words of a time-out", turn_steps({completed("failed", "Invalid value for 'timeout': rate limit")}),
       codex::kTurnFailedText, 6},
      {"an error reply's words", thread_start_fails("Not logged in. Run codex login"), codex::kTurnFailedText, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t;
    codex_test::Scenario scenario(c.steps);
    auto r = t.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(told(r), c.reason);
    EXPECT_GE(t.codex_events.size(), c.min_events) << c.steps.dump();
  }
  {
    // The trace keeps the agent's own words for the details page.
    Turn t;
    codex_test::Scenario scenario(thread_start_fails("Not logged in"));
    ASSERT_FALSE(t.run());
    EXPECT_TRUE(t.traced_error("thread/start: Not logged in"));
  }
  {
    // No private folder can hold the managed sign-in: the agent never starts.
    Turn t;
    std::ofstream(t.config_dir.path() / "codex") << "x";
    t.request.auth_mode = "managed";
    auto r = t.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(told(r), codex::kStartFailedText);
  }
  Turn missing;
  missing.request.discovery.env = codex_test::env_of({{"QUENLARK_CODEX_BIN", "/nonexistent/codex"}});
  auto r = missing.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(told(r), edition::text("未找到可用的 Codex CLI", "No working Codex command-line agent was found"));
  EXPECT_TRUE(missing.codex_events.empty());
}

TEST(CodexTurn, CancelKillsTheChildAndStoresNoAnswer) {
  Turn t;
  codex_test::Scenario scenario(turn_steps({delta("a", "partial")}));
  auto pending = std::async(std::launch::async, [&] { return t.run(); });
  ASSERT_TRUE(t.collecting());
  t.cancel.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(told(r), codex::kCancelledText);
}

using codex_test::running;

TEST(CodexTurn, CancelEndsTheAgentsHelpersToo) {
  Turn t;
  const fs::path pidfile = t.config_dir.path() / "helper.pid";
  codex_test::Scenario scenario(turn_steps({{{"spawn_sleeper", pidfile.string()}}, delta("a", "working")}));
  auto pending = std::async(std::launch::async, [&] { return t.run(); });
  ASSERT_TRUE(t.collecting());
  pid_t helper = 0;
  std::ifstream(pidfile) >> helper;
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(running(helper));
  t.cancel.request_stop();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(told(r), codex::kCancelledText);
  EXPECT_TRUE(test_support::wait_until([&] { return !running(helper); }));
}

// The pids of the fake agent's starts, in order: discovery's checks, then
// the app-server.
struct AgentPids {
  test_support::TempDir dir;
  AgentPids() { ::setenv("FAKE_CODEX_PIDS", (dir / "pids").c_str(), 1); }
  ~AgentPids() { ::unsetenv("FAKE_CODEX_PIDS"); }
};

// A helper that leaves the agent's process group or session (and one that
// outlives SIGTERM too) while holding the agent's output is ended with the
// turn, whichever way the turn ends: its answer, a cancel, the silence
// limit, the overall limit, an agent that never answers, an agent that exits
// mid-turn. Each ends within its limit and the grace, on the clock; an agent
// that exits ends the turn at once, whoever still holds its output.
TEST(CodexTurn, HelpersThatLeaveTheGroupEndWithTheTurn) {
  enum class End { Answer, Cancel, Silence, Overall, NoAnswer, Exits };
  const struct {
    const char* name;
    End end;
    rt::Duration limit;
    std::string_view error;
  } cases[] = {
      {"answer", End::Answer, {}, {}},
      {"cancel", End::Cancel, {}, codex::kCancelledText},
      {"silence", End::Silence, codex::kTurnSilenceTimeout, codex::kTimeoutText},
      {"overall limit", End::Overall, std::chrono::seconds(100), codex::kOverallLimitText},
      {"no answer", End::NoAnswer, codex::kRequestTimeout, codex::kTimeoutText},
      {"exits mid-turn", End::Exits, {}, codex::kExitedText},
  };
  for (const std::string& how : codex_test::kLeaveWays) {
    for (const auto& c : cases) {
      for (bool ignore_term : {false, true}) {
        SCOPED_TRACE(how + " " + c.name + (ignore_term ? " ignoring SIGTERM" : ""));
        Turn t;
        AgentPids pids;
        const fs::path pidfile = t.config_dir.path() / "helper.pid";
        json steps;
        if (c.end == End::NoAnswer) {
          steps = codex_test::handshake();
          steps.push_back(codex_test::leave_step(how, pidfile, ignore_term));
          steps.push_back({{"expect", "thread/start"}, {"no_reply", true}});
        } else {
          steps = turn_steps({codex_test::leave_step(how, pidfile, ignore_term), delta("a", "working")});
          if (c.end == End::Answer) steps.push_back(completed());
          if (c.end == End::Exits) steps.push_back({{"exit", 0}});
        }
        if (c.end == End::Overall) t.request.overall_limit = c.limit;
        codex_test::Scenario scenario(steps);
        auto pending = std::async(std::launch::async, [&] { return t.run(); });
        const pid_t helper = codex_test::wait_for_pid(pidfile);
        ASSERT_GT(helper, 0);
        const auto start = t.clock->now();
        if (c.end == End::NoAnswer) {
          ASSERT_TRUE(t.clock->wait_for_sleepers(2, test_support::kHangBound));  // overall and request
          t.clock->advance(c.limit);
        } else if (c.end != End::Answer && c.end != End::Exits) {
          ASSERT_TRUE(t.collecting());
          if (c.end == End::Cancel) t.cancel.request_stop();
          if (c.end == End::Silence || c.end == End::Overall) t.clock->advance(c.limit);
        }
        if (ignore_term) {
          // The end has begun. A cancel or the overall limit sends SIGTERM
          // before the turn has let go of its silence limit, so the grace
          // itself is waited for; it runs beside the overall limit unless
          // that passed.
          ASSERT_TRUE(codex_test::wait_for_term(pidfile));
          ASSERT_TRUE(t.clock->wait_for_sleepers_due(1, child_process::kEndGrace, test_support::kHangBound));
          ASSERT_TRUE(t.clock->wait_for_sleepers(c.end == End::Overall ? 1 : 2, test_support::kHangBound));
          EXPECT_TRUE(codex_test::running(helper));
          t.clock->advance(child_process::kEndGrace);
        }
        ASSERT_EQ(pending.wait_for(test_support::kHangBound), std::future_status::ready);
        EXPECT_LE(t.clock->now() - start, c.limit + std::chrono::seconds(1));
        auto r = pending.get();
        if (c.end == End::Answer) {
          ASSERT_TRUE(r) << r.error().detail;
          EXPECT_EQ(r->text, "working");
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(told(r), c.error);
        }
        EXPECT_FALSE(codex_test::running(helper));
        EXPECT_TRUE(child_process::all_members().empty());
      }
    }
  }
}

// A cancel while the agent is still being searched ends the turn at once,
// with the check under way and what it started; no limit is waited for.
TEST(CodexTurn, ACancelWhileTheAgentIsSearchedEndsTheTurnAtOnce) {
  Turn t;
  const fs::path pidfile = t.config_dir.path() / "helper.pid";
  const fs::path slow = codex_test::write_script(t.config_dir.path() / "bin", "codex",
                                                 codex_test::leave_command("setsid", pidfile) + "; exec sleep 1000");
  t.request.discovery.env = codex_test::env_of({{"QUENLARK_CODEX_BIN", slow.string()}});
  auto pending = std::async(std::launch::async, [&] { return t.run(); });
  const pid_t helper = codex_test::wait_for_pid(pidfile);
  ASSERT_GT(helper, 0);
  t.cancel.request_stop();
  ASSERT_EQ(pending.wait_for(test_support::kHangBound), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(told(r), codex::kCancelledText);
  EXPECT_FALSE(codex_test::running(helper));
  EXPECT_TRUE(child_process::all_members().empty());
  EXPECT_EQ(t.clock->now(), rt::ManualClock().now());
}

// The program's quit during a turn: every container is ended and waited for
// (the end hook's step), the helper with the agent, and the turn returns.
TEST(CodexTurn, TheProgramsQuitEndsTheAgentAndItsHelpers) {
  Turn t;
  const fs::path pidfile = t.config_dir.path() / "helper.pid";
  codex_test::Scenario scenario(turn_steps({codex_test::leave_step("double_fork", pidfile), delta("a", "working")}));
  auto pending = std::async(std::launch::async, [&] { return t.run(); });
  const pid_t helper = codex_test::wait_for_pid(pidfile);
  ASSERT_TRUE(t.collecting());
  EXPECT_FALSE(child_process::all_members().empty());
  child_process::end_all();
  EXPECT_FALSE(codex_test::running(helper));
  ASSERT_EQ(pending.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(child_process::all_members().empty());
}

TEST(CodexTurn, SilenceAndTheOverallLimitRunOnTheClock) {
  {
    Turn t;
    codex_test::Scenario scenario(turn_steps({delta("a", "thinking")}));
    auto pending = std::async(std::launch::async, [&] { return t.run(); });
    ASSERT_TRUE(t.collecting());
    t.clock->advance(codex::kTurnSilenceTimeout - std::chrono::seconds(1));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    t.clock->advance(std::chrono::seconds(1));
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(told(r), codex::kTimeoutText);
  }
  {
    Turn t;
    t.request.overall_limit = std::chrono::seconds(100);
    codex_test::Scenario scenario(turn_steps({delta("a", "thinking")}));
    auto pending = std::async(std::launch::async, [&] { return t.run(); });
    ASSERT_TRUE(t.collecting());
    t.clock->advance(std::chrono::seconds(100));
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(told(r), codex::kOverallLimitText);
  }
}

TEST(CodexTurn, GeneratedImageBecomesTheAnswerThroughTheClipboard) {
  Turn t;
  auto clipboard = test_support::echo_tool("clipboard", "copied");
  t.registry->register_tool(clipboard);
  const fs::path image = t.config_dir.path() / "codex" / "managed-home" / "generated_images" / "thr" / "pic.PNG";
  fs::create_directories(image.parent_path());
  codex_test::Scenario scenario(turn_steps({
      {{"write_file", image.string()}, {"bytes", 10}},
      note("item/completed", {{"threadId", "thr"}, {"item", {{"type", "imageGeneration"}, {"path", "file://" + image.string()}}}}),
      completed(),
  }));
  auto r = t.run();
  ASSERT_TRUE(r) << r.error().detail;
  EXPECT_EQ(r->text, edition::text("图片已生成并复制到剪贴板", "The image was generated and copied to the clipboard"));
  EXPECT_EQ(r->output_mode, agent::types::OutputMode::Notify);
  ASSERT_EQ(r->generated_outputs.size(), 1u);
  const auto& out = r->generated_outputs[0];
  EXPECT_TRUE(out.delivered && out.clipboard_copied && out.answer_image);
  const fs::path staged = t.config_dir.path() / "tmp" / "codex-generated-images" / "thr" / "pic.PNG";
  EXPECT_EQ(out.path, staged);
  EXPECT_EQ(fs::status(staged).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(staged.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(clipboard->calls(), 1);
  EXPECT_EQ(r->usage.tool_calls, 1u);
}

// The run's outcome tells the delivery what became of each image: the answer
// image wanted on the clipboard, whether it got there, and that it is the answer.
TEST(CodexTurn, TheOutcomeCarriesWhatBecameOfEachImage) {
  using agent::types::GeneratedOutput;
  codex::LocalGeneratedOutput answer{"/s/a.png", "a.png", "image/png", 3, true, false, true};
  EXPECT_EQ(codex::to_generated_output(answer),
            (GeneratedOutput{"/s/a.png", "a.png", "image/png", 3, true, false, true}));
  codex::LocalGeneratedOutput odd{"/s/b.png", "b.png", "image/png", 4, false, true, false};
  EXPECT_EQ(codex::to_generated_output(odd),
            (GeneratedOutput{"/s/b.png", "b.png", "image/png", 4, false, true, false}));
}

// The image's folder swapped for a link to another folder after it was
// judged by name: the file opened there is not the agent's and is not copied.
TEST(CodexTurn, AnImageWhoseFolderIsSwappedAfterTheCheckIsNotCopied) {
  test_support::TempDir config_dir, elsewhere;
  const fs::path folder = config_dir.path() / "codex" / "managed-home" / "generated_images" / "thr";
  fs::create_directories(folder);
  std::ofstream(folder / "pic.png") << "png";
  std::ofstream(elsewhere.path() / "pic.png") << "not the agent's";
  const codex::EnvLookup no_env = [](std::string_view) { return std::optional<std::string>(); };
  auto copied = codex::copy_generated_image_to_app_tmp(config_dir.path(), folder / "pic.png", no_env,
                                                       [&](const fs::path&) {
                                                         fs::rename(folder, folder.string() + ".old");
                                                         fs::create_directory_symlink(elsewhere.path(), folder);
                                                       });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), edition::text("生成图片不在受信目录中", "The generated image is not in a trusted folder"));
  EXPECT_FALSE(fs::exists(config_dir.path() / "tmp" / "codex-generated-images" / "thr" / "pic.png"));
}

// An image outside the agent's folders, and another name (a hard link) of
// the user's SSH key placed among the agent's images, are not handed on.
TEST(CodexTurn, UntrustedImageIsNotDeliveredAndTheUserIsWarned) {
  test_support::TempDir elsewhere;
  const fs::path key = test_support::sandbox_root() / "home" / ".ssh" / "id_rsa";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "PRIVATE KEY";
  const struct {
    const char* name;
    std::function<fs::path(const fs::path& config_dir)> place;
  } cases[] = {
      {"outside the agent's folders",
       [&](const fs::path&) {
         const fs::path image = elsewhere.path() / "generated_images" / "thr" / "pic.png";
         fs::create_directories(image.parent_path());
         std::ofstream(image) << "png";
         return image;
       }},
      {"another name of a key file",
       [&](const fs::path& config_dir) {
         const fs::path image = config_dir / "codex" / "managed-home" / "generated_images" / "thr" / "pic.png";
         fs::create_directories(image.parent_path());
         fs::create_hard_link(key, image);
         return image;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Turn t;
    auto clipboard = test_support::echo_tool("clipboard", "copied");
    t.registry->register_tool(clipboard);
    const fs::path image = c.place(t.config_dir.path());
    codex_test::Scenario scenario(turn_steps({
        note("item/completed", {{"threadId", "thr"}, {"item", {{"type", "imageGeneration"}, {"path", image.string()}}}}),
        completed(),
    }));
    auto r = t.run();
    ASSERT_TRUE(r) << r.error().detail;
    EXPECT_EQ(r->output_mode, agent::types::OutputMode::NotifyWarning);
    EXPECT_TRUE(r->generated_outputs.empty());
    EXPECT_EQ(clipboard->calls(), 0);
    EXPECT_FALSE(fs::exists(t.config_dir.path() / "tmp" / "codex-generated-images" / "thr" / "pic.png"));
  }
  fs::remove_all(key.parent_path());
}

TEST(CodexTurn, UserInputItems) {
  using agent::types::ContextImage;
  auto items = codex::build_local_codex_user_input(
      "hi", {ContextImage{"AAA", "", std::string(" shots/a.png ")}, ContextImage{" BBB ", "", std::string("  ")},
             ContextImage{"", "", std::nullopt}},
      "/base");
  EXPECT_EQ(items, json::parse(R"([{"type":"text","text":"hi"},{"type":"localImage","path":"/base/shots/a.png"},
                                   {"type":"image","url":"data:image/jpeg;base64,BBB"}])"));
  auto turn = codex::local_codex_turn_start_payload(false, "thr", json::array(), "/b",
                                                    codex::select_local_codex_model("gpt-5.3-codex", std::nullopt));
  EXPECT_FALSE(turn.contains("serviceTier"));
  EXPECT_FALSE(codex::native_mode_allowed());
}

}  // namespace
