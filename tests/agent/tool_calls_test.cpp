// Tool calls on the shared pool: each call's limit on the run's clock, the
// run's cancel reaching running and waiting calls, the failure kinds, and a
// reply of thousands of calls on a bounded number of threads.
#include "agent/tool_calls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/edition.hpp"
#include "support/fake_tools.hpp"
#include "support/switch_premise.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
namespace tc = agent::tool_calls;
namespace ts = test_support;
namespace types = agent::types;

// The threads of this process, as the system counts them.
int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

types::ToolCall call_of(std::string id, std::string name, json args = json::object()) {
  return types::ToolCall{std::move(id), std::move(name), std::move(args), std::nullopt, std::nullopt};
}

struct Fixture {
  Fixture() {
    context->app.tool_pool = pool;
    registry->register_tool(gate);
    registry->register_tool(ts::echo_tool("echo"));
    registry->register_tool(ts::failing_tool("broken", "disk on fire"));
  }
  tc::Env env() { return {registry, context, clock, cancel.get_token()}; }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry =
      std::make_shared<agent::tool_registry::ToolRegistry>(clock);
  std::shared_ptr<ts::GateTool> gate = std::make_shared<ts::GateTool>("gate");
  // The run's calls run on a pool of the test's own, as on the program's.
  std::shared_ptr<tc::ToolPool> pool = std::make_shared<tc::ToolPool>();
  std::shared_ptr<types::ToolContext> context = std::make_shared<types::ToolContext>();
  std::stop_source cancel;
};

// Runs the calls on a thread of the test's own; `get()` waits for the outcomes.
std::future<std::vector<tc::Outcome>> start(const std::vector<types::ToolCall>& calls, tc::Env env) {
  return std::async(std::launch::async, [calls, env] {
    std::vector<const types::ToolCall*> pointers;
    for (const auto& c : calls) pointers.push_back(&c);
    return tc::run_together(pointers, env);
  });
}

using Switch = test_support::SwitchPremise;

// A call is judged as it would start, not as its reply arrived: one that
// waited for a place on the pool while the user took the run back never
// starts, and says why; the calls already running keep their answers.
TEST(ToolCalls, ACallThatWaitedWhileTheUserTookTheRunBackIsNotStarted) {
  Fixture f;
  auto premise = std::make_shared<Switch>();
  f.context->premise = premise;
  const std::size_t share = f.pool->run_share();
  std::vector<types::ToolCall> calls;
  for (std::size_t i = 0; i <= share; ++i) calls.push_back(call_of("c" + std::to_string(i), "gate"));
  auto running = start(calls, f.env());
  ASSERT_TRUE(f.gate->wait_running(static_cast<int>(share)));
  premise->turn_off();
  f.gate->release();
  auto answered = running.get();
  for (std::size_t i = 0; i < share; ++i) EXPECT_TRUE(answered[i]) << i;
  ASSERT_FALSE(answered[share]);
  EXPECT_EQ(answered[share].error().text, "switched off");
  EXPECT_EQ(f.gate->max_running(), static_cast<int>(share));
}

// The limit is each call's own: a call that answers in time keeps its answer
// while another one runs past its limit and is stopped.
TEST(ToolCalls, OneCallsLimitLeavesTheOthersAnswer) {
  Fixture f;
  auto slow = start({call_of("a", "gate")}, f.env());
  ASSERT_TRUE(f.gate->wait_running(1));
  auto quick = start({call_of("b", "echo"), call_of("c", "broken")}, f.env());
  auto answered = quick.get();
  ASSERT_TRUE(answered[0]) << answered[0].error().text;
  EXPECT_EQ(answered[0]->output, "ok");
  ASSERT_FALSE(answered[1]);
  EXPECT_EQ(answered[1].error().kind, tc::FailureKind::Failed);
  EXPECT_EQ(answered[1].error().text, "disk on fire");

  ASSERT_TRUE(f.clock->wait_for_sleepers(1, ts::kHangBound));  // the slow call's limit is armed
  f.clock->advance(std::chrono::seconds(119));
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  f.clock->advance(std::chrono::seconds(1));
  auto late = slow.get();
  ASSERT_FALSE(late[0]);
  EXPECT_EQ(late[0].error().kind, tc::FailureKind::TimedOut);
  EXPECT_EQ(late[0].error().text, "Tool 'gate' timed out after 120s");
  EXPECT_TRUE(ts::wait_until([&] { return f.gate->saw_stop(); })) << "the tool itself was stopped";
}

// A call whose limit passes while other runs hold every thread never ran:
// it says it could not start, not that it took too long.
TEST(ToolCalls, ACallNoThreadTookUpSaysItCouldNotStart) {
  Fixture f;
  f.pool = std::make_shared<tc::ToolPool>(2);
  f.context->app.tool_pool = f.pool;
  ASSERT_EQ(f.pool->run_share(), 1u);
  auto first = start({call_of("a", "gate")}, f.env());
  auto second = start({call_of("b", "gate")}, f.env());
  ASSERT_TRUE(f.gate->wait_running(2));
  tc::Env brief = f.env();
  brief.limit = std::chrono::seconds(2);
  auto waiting = start({call_of("c", "echo")}, brief);
  ASSERT_TRUE(f.clock->wait_for_sleepers(3, ts::kHangBound));
  f.clock->advance(std::chrono::seconds(2));
  auto answered = waiting.get();
  ASSERT_FALSE(answered[0]);
  EXPECT_EQ(answered[0].error().kind, tc::FailureKind::NotStarted);
  EXPECT_EQ(answered[0].error().text, edition::text("工具 'echo' 未能启动：其他任务占用了全部线程 2 秒",
                                                    "Tool 'echo' could not start: other runs held every thread for 2s"));
  EXPECT_EQ(tc::model_text(answered[0].error()), "Error: " + answered[0].error().text);
  f.gate->release();
  for (auto* run : {&first, &second}) {
    auto done = run->get();
    ASSERT_TRUE(done[0]) << done[0].error().text;
  }
}

// A cancel ends the wait at once, whatever the clock: the running tools are
// stopped and the calls still waiting for a thread never run.
TEST(ToolCalls, ACancelEndsRunningAndWaitingCallsAtOnce) {
  Fixture f;
  const int running = static_cast<int>(f.pool->run_share());
  std::vector<types::ToolCall> calls;
  for (int i = 0; i < running + 4; ++i) calls.push_back(call_of("g" + std::to_string(i), "gate", {{"i", i}}));
  auto pending = start(calls, f.env());
  ASSERT_TRUE(f.gate->wait_running(running));
  f.cancel.request_stop();
  auto outcomes = pending.get();
  for (const auto& o : outcomes) {
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().kind, tc::FailureKind::Cancelled);
    EXPECT_EQ(o.error().text, "Cancelled by user");
  }
  EXPECT_TRUE(ts::wait_until([&] { return f.gate->running() == 0; })) << "every running tool was stopped";
  EXPECT_EQ(f.gate->max_running(), running) << "no waiting call started after the cancel";

  // Once cancelled, nothing runs at all.
  auto late = tc::run_one(call_of("e", "echo"), f.env());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, tc::FailureKind::Cancelled);
}

TEST(ToolCalls, ArgumentsThatAreNotJsonAreAnsweredWithoutRunningTheTool) {
  Fixture f;
  auto bad = call_of("x", "echo");
  bad.argument_error = "expected value at line 1";
  auto outcome = tc::run_one(bad, f.env());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, tc::FailureKind::Failed);
  EXPECT_TRUE(outcome.error().text.starts_with("the arguments of tool call 'echo' are not valid JSON"))
      << outcome.error().text;
}

// A program that runs no tool pays for no tool thread: the pool starts its
// threads with its first job, all of them then, and they end with it.
TEST(ToolCalls, ThePoolStartsItsThreadsWithItsFirstJob) {
  const int before = process_threads();
  ASSERT_GT(before, 0);
  auto pool = std::make_unique<tc::ToolPool>();
  EXPECT_LT(process_threads() - before, static_cast<int>(tc::ToolPool::kThreads));
  EXPECT_EQ(pool->threads(), tc::ToolPool::kThreads);
  std::promise<void> ran;
  pool->submit([&ran] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_GE(process_threads() - before, static_cast<int>(tc::ToolPool::kThreads));
  pool.reset();
  EXPECT_LT(process_threads() - before, static_cast<int>(tc::ToolPool::kThreads));
}

// A reply may ask for thousands of calls at once: they wait their turn on
// the pool instead of each starting threads of its own, and the registry's
// rate limit refuses all but the first 50.
TEST(ToolCalls, ThousandsOfCallsRunOnTheBoundedPool) {
  Fixture f;
  const auto pool = static_cast<int>(f.pool->threads());
  // The pool's own threads start with its first job; counted from there on.
  std::promise<void> first;
  f.pool->submit([&first] { first.set_value(); });
  first.get_future().wait();
  const int before = process_threads();
  ASSERT_GT(before, 0);
  std::vector<types::ToolCall> calls;
  for (int i = 0; i < 3000; ++i) calls.push_back(call_of("c" + std::to_string(i), "gate", {{"i", i}}));
  auto pending = start(calls, f.env());
  ASSERT_TRUE(f.gate->wait_running(static_cast<int>(f.pool->run_share())));
  // The calls' own waiting thread and nothing per call.
  EXPECT_LE(process_threads() - before, 2);
  f.gate->release();
  auto outcomes = pending.get();
  ASSERT_EQ(outcomes.size(), 3000u);
  int answered = 0, refused = 0;
  for (const auto& o : outcomes) {
    if (o) {
      ++answered;
    } else if (o.error().kind == tc::FailureKind::Failed && o.error().text.starts_with("Rate limit:")) {
      ++refused;
    }
  }
  EXPECT_EQ(answered, 50);
  EXPECT_EQ(refused, 2950);
  EXPECT_LE(f.gate->max_running(), pool);
  EXPECT_LE(process_threads() - before, 2);
}

// More calls than a run may have on the pool at once: each call's limit
// counts from its own start, so none loses its time waiting for a thread,
// and the run leaves threads of the shared pool to the other runs.
TEST(ToolCalls, CallsPastTheRunsShareKeepTheirWholeLimitAndLeaveThreadsToOthers) {
  Fixture f;
  const rt::Duration takes = std::chrono::seconds(90);  // each call, of its 120 s limit
  std::atomic<int> running{0}, most{0};
  f.registry->register_tool(std::make_shared<ts::ScriptedTool>("work", [&](const json&, std::stop_token stop) {
    most = std::max(most.load(), ++running);
    const bool finished = f.clock->sleep_until(f.clock->now() + takes, stop);
    --running;
    if (!finished) return Result<types::ToolResult>(fail("stopped"));
    types::ToolResult r;
    r.output = "done";
    return Result<types::ToolResult>(std::move(r));
  }));
  const int share = static_cast<int>(f.pool->run_share());
  ASSERT_LT(share, static_cast<int>(f.pool->threads()));
  std::vector<types::ToolCall> calls;
  for (int i = 0; i < 3 * share; ++i) calls.push_back(call_of("w" + std::to_string(i), "work", {{"i", i}}));
  auto pending = start(calls, f.env());
  for (int wave = 0; wave < 3; ++wave) {
    // The wave's calls asleep on the clock, and the wait for them.
    ASSERT_TRUE(f.clock->wait_for_sleepers(share + 1, ts::kHangBound)) << "wave " << wave;
    if (wave == 0) {
      // Meanwhile another run still finds a thread free, with no time passing.
      auto other = start({call_of("e", "echo")}, f.env());
      ASSERT_EQ(other.wait_for(ts::kHangBound), std::future_status::ready);
      auto answered = other.get();
      ASSERT_TRUE(answered[0]) << answered[0].error().text;
    }
    f.clock->advance(takes);
  }
  ASSERT_EQ(pending.wait_for(ts::kHangBound), std::future_status::ready);
  for (const auto& o : pending.get()) {
    ASSERT_TRUE(o) << o.error().text;
    EXPECT_EQ(o->output, "done");
  }
  EXPECT_EQ(most.load(), share);
}

}  // namespace
