// The iteration loop end to end: scripted model replies from the loopback
// model server and fake tools in; events, traces and the outcome out.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "agent/runner.hpp"
#include "agent/tool_calls.hpp"
#include "base/edition.hpp"
#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "support/fake_tools.hpp"
#include "support/fixed_jitter.hpp"
#include "support/model_server.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
using test_support::ModelReply;
using test_support::ModelServer;
using test_support::ScriptedToolCall;
namespace runner = agent::runner;
namespace types = agent::types;
namespace ts = test_support;

ModelReply call(std::string name, json args = json::object(), std::string id = "") {
  if (id.empty()) id = "call_" + name;
  return ModelReply::with_tool_calls({ScriptedToolCall{id, name, args.dump()}});
}
ModelReply calls(std::vector<ScriptedToolCall> list, std::optional<std::string> text = {}) {
  return ModelReply::with_tool_calls(std::move(list), std::move(text));
}
ModelReply text(std::string t, test_support::ScriptedUsage usage = {}) { return ModelReply::with_text(std::move(t), usage); }

// What a loop run leaves behind.
struct LoopResult {
  Result<types::AgentRunOutcome> result = fail("not run");
  runner::Messages messages;
  std::vector<json> events;  // the "agent-event" payloads
  std::vector<types::LlmCallTrace> llm_traces;
  std::vector<types::ToolExecutionTrace> tool_traces;
  std::vector<types::AgentRuntimeTraceEvent> runtime_traces;
  std::vector<std::string> image_paths;
  types::SessionUsage usage;

  // "type" or "status_change:<status>" of every event.
  std::vector<std::string> event_kinds() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string kind = e["type"];
      if (kind == "status_change") kind += ":" + e["status"].get<std::string>();
      out.push_back(kind);
    }
    return out;
  }
  std::vector<std::string> trace_names() const {
    std::vector<std::string> out;
    for (const auto& t : runtime_traces) out.push_back(t.event);
    return out;
  }
  std::size_t count(std::string_view kind) const {
    auto kinds = event_kinds();
    return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }
  std::vector<json> tool_messages() const {
    std::vector<json> out;
    for (const auto& m : messages) {
      if (m["role"] == "tool") out.push_back(m);
    }
    return out;
  }
};

// A fake respond tool: {"mode", "text"}; {"fail": "..."} fails.
runner::RespondExecutor fake_respond() {
  return [](const json& args, const types::VisibleActionEvidence&, const types::ToolContext&, std::stop_token)
             -> Result<runner::RespondDelivery> {
    if (args.contains("fail")) return fail(args["fail"].get<std::string>());
    runner::RespondDelivery d;
    d.text = args.value("text", "");
    std::string mode = args.value("mode", "paste_at_cursor");
    d.mode = mode == "notify" ? types::OutputMode::Notify
             : mode == "reply_bundle" ? types::OutputMode::ReplyBundle
                                      : types::OutputMode::PasteAtCursor;
    if (d.mode == types::OutputMode::ReplyBundle) d.bundle = types::ReplyBundle{d.text, {}};
    return d;
  };
}

class Harness {
 public:
  Harness() : server(clock.get()) {
    context->app.tool_pool = pool;
    registry->register_tool(ts::echo_tool("echo"));
    registry->register_tool(ts::failing_tool("broken", "disk on fire"));
    registry->register_tool(ts::image_tool("look", "/shots/tool.jpg"));
    registry->register_tool(ts::plan_tool(), {.updates_plan = true});
    registry->register_tool(gate);
    // Acts on the focused application: its row, not its name, says so.
    registry->register_tool(text_field, {.runs_alone = true});
    // The run itself answers a respond call (fake_respond); the registry row
    // offers it and says that it ends the turn.
    registry->register_tool(ts::echo_tool("respond"), {.ends_turn = true});
    context->app.shell = &shell;
    context->app.clock = clock;
    config.provider = "custom";
    config.model = "m";
    config.endpoint = server.base_url();
    config.api_key = "sk-test-key-123";
  }

  // Starts the loop on a task of its own; `finish()` waits for it.
  void start(std::vector<ModelReply> script, std::string user = "do it") {
    server.script(std::move(script));
    run.messages = {json{{"role", "system"}, {"content", "sys"}}};
    run.messages.insert(run.messages.end(), history.begin(), history.end());
    run.messages.push_back(json{{"role", "user"}, {"content", user}});
    task = rt::spawn("loop-test", [this](std::stop_token) {
      runner::LoopRun loop{.shell = &shell,
                           .clock = clock,
                           .run_id = "run_1_abc",
                           .messages = run.messages,
                           .api_tools = api_tools,
                           .config = config,
                           .registry = registry,
                           .context = context,
                           .usage = run.usage,
                           .cancel = cancel.get_token(),
                           .context_image_paths = run.image_paths,
                           .llm_traces = run.llm_traces,
                           .tool_traces = run.tool_traces,
                           .runtime_traces = run.runtime_traces,
                           .debug = true,
                           .call_env = {.clock = clock.get(), .jitter = &test_support::kNoJitter},
                           .respond = fake_respond(),
                           .cancel_ends_model_call = cancel_ends_model_call};
      auto result = runner::run_agent_loop_with_messages(loop);
      std::lock_guard lock(mutex);
      run.result = std::move(result);
      done = true;
    });
  }
  LoopResult& finish() {
    EXPECT_TRUE(task.join_for(ts::kHangBound)) << "the loop did not end";
    for (const auto& e : shell.events_named("agent-event")) run.events.push_back(json::parse(e.payload_json));
    return run;
  }
  LoopResult& go(std::vector<ModelReply> script, std::string user = "do it") {
    start(std::move(script), std::move(user));
    return finish();
  }

  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  ModelServer server;
  platform::fake::FakeShell shell;
  std::shared_ptr<ts::GateTool> gate = std::make_shared<ts::GateTool>("gate");
  std::shared_ptr<ts::GateTool> text_field = std::make_shared<ts::GateTool>("poke_window");
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry =
      std::make_shared<agent::tool_registry::ToolRegistry>(clock);
  std::shared_ptr<agent::tool_calls::ToolPool> pool = std::make_shared<agent::tool_calls::ToolPool>();
  std::shared_ptr<types::ToolContext> context = std::make_shared<types::ToolContext>();
  types::AgentRunConfig config;
  runner::Messages history;  // between the system prompt and the task
  std::vector<json> api_tools;
  std::stop_source cancel;
  bool cancel_ends_model_call = true;
  rt::TaskHandle task;
  std::mutex mutex;
  bool done = false;
  LoopResult run;
};

// --- the scenario table ---

struct Scenario {
  const char* name;
  std::vector<ModelReply> script;
  std::optional<std::string> error;  // the run's error; else an outcome
  std::string final_text;
  types::OutputMode mode = types::OutputMode::PasteAtCursor;
  std::vector<std::string> traces;  // the runtime trace names, in order
  std::vector<std::string> last_events;  // the last event kinds, in order
  std::size_t model_calls = 0;
};

std::vector<ModelReply> repeat(std::size_t n, const std::function<ModelReply(std::size_t)>& make) {
  std::vector<ModelReply> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}
std::vector<std::string> repeat_names(std::size_t n, std::vector<std::string> names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), names.begin(), names.end());
  return out;
}
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AgentLoop, ScenarioTable) {
  const std::string runaway = "Runaway loop detected: tool 'echo' called 3 times with identical arguments. Aborting.";
  const Scenario scenarios[] = {
      {"direct text", {text("hello there")}, {}, "hello there", types::OutputMode::PasteAtCursor,
       {"iteration_start", "final_delivery"}, {"thinking_complete", "status_change:completed", "completed"}, 1},
      {"tool then text", {call("echo", {{"a", 1}}), text("done")}, {}, "done", types::OutputMode::PasteAtCursor,
       {"iteration_start", "iteration_start", "final_delivery"}, {"status_change:completed", "completed"}, 2},
      {"respond notify", {call("respond", {{"mode", "notify"}, {"text", "sent it"}})}, {}, "sent it",
       types::OutputMode::Notify, {"iteration_start", "final_delivery"}, {"status_change:completed", "completed"}, 1},
      {"respond reply bundle ends at tool_running",
       {call("respond", {{"mode", "reply_bundle"}, {"text", "bundle"}})}, {}, "bundle", types::OutputMode::ReplyBundle,
       {"iteration_start", "reply_bundle_validated"}, {"thinking_complete", "status_change:tool_running"}, 1},
      {"failed respond, then a good one",
       {call("respond", {{"fail", "Unknown respond mode: x"}}), call("respond", {{"text", "ok"}})}, {}, "ok",
       types::OutputMode::PasteAtCursor, {"iteration_start", "iteration_start", "final_delivery"},
       {"status_change:completed", "completed"}, 2},
      {"runaway after three identical calls", repeat(3, [](std::size_t) { return call("echo", {{"same", true}}); }),
       runaway, "", {}, {"iteration_start", "iteration_start", "iteration_start", "runaway_loop_detected"},
       {"status_change:error", "error"}, 3},
      {"three identical calls in one turn",
       {calls({{"c1", "echo", R"({"x":1,"y":2})"}, {"c2", "echo", R"({"y":2,"x":1})"}, {"c3", "echo", R"({"x":1,"y":2})"}})},
       runaway, "", {}, {"iteration_start", "runaway_loop_detected"}, {"status_change:error", "error"}, 1},
      {"three empty replies fail the run", {text(""), text("  \n"), text("")}, std::string(runner::kNoAnswerText), "",
       {}, {"iteration_start", "empty_response_retry", "iteration_start", "empty_response_retry", "iteration_start",
            "empty_response_exhausted"},
       {"status_change:error", "error"}, 3},
      {"two empty replies then text", {text(""), text(""), text("late")}, {}, "late", types::OutputMode::PasteAtCursor,
       {"iteration_start", "empty_response_retry", "iteration_start", "empty_response_retry", "iteration_start",
        "final_delivery"},
       {"status_change:completed", "completed"}, 3},
      {"context-window error then success", {ModelReply::context_overflow(), text("fits now")}, {}, "fits now",
       types::OutputMode::PasteAtCursor, {"iteration_start", "context_overflow_retry", "final_delivery"},
       {"status_change:completed", "completed"}, 2},
      {"context-window error twice", {ModelReply::context_overflow(), ModelReply::context_overflow()}, std::nullopt,
       "", {}, {"iteration_start", "context_overflow_retry"}, {"status_change:thinking"}, 2},
      {"40-iteration cap", repeat(40, [](std::size_t i) { return call("echo", {{"i", i}}); }),
       std::string(runner::kIterationCapText), "", {},
       concat(repeat_names(40, {"iteration_start"}), {"max_iterations_reached"}), {"status_change:error", "error"},
       40},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Harness h;
    LoopResult& run = h.go(s.script);
    if (s.error) {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error(), *s.error);
    } else if (std::string(s.name) == "context-window error twice") {
      ASSERT_FALSE(run.result);
      EXPECT_NE(run.result.error().find("400"), std::string::npos) << run.result.error();
    } else {
      ASSERT_TRUE(run.result) << run.result.error();
      EXPECT_EQ(run.result->final_text, s.final_text);
      EXPECT_EQ(run.result->output_mode, s.mode);
    }
    EXPECT_EQ(run.trace_names(), s.traces);
    auto kinds = run.event_kinds();
    ASSERT_GE(kinds.size(), s.last_events.size());
    EXPECT_EQ(std::vector<std::string>(kinds.end() - static_cast<std::ptrdiff_t>(s.last_events.size()), kinds.end()),
              s.last_events);
    EXPECT_EQ(h.server.calls().size(), s.model_calls);
    const auto answered = std::count_if(s.script.begin(), s.script.begin() + static_cast<std::ptrdiff_t>(s.model_calls),
                                        [](const ModelReply& r) { return r.status == 200; });
    EXPECT_EQ(run.usage.llm_calls, static_cast<std::uint32_t>(answered));
    for (const auto& e : run.events) EXPECT_EQ(e["run_id"], "run_1_abc");
  }
}

// The summary a long run asks for goes to the same service as its turns,
// with the run's fast service tier too.
TEST(AgentLoop, TheCompactionRequestCarriesTheRunsServiceTier) {
  Harness h;
  h.config.provider = "volcengine";
  h.config.service_tier = "fast";
  for (int i = 0; i < 10; ++i) h.history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(10000, 'a')}});
  LoopResult& run = h.go({text("- the summary"), text("done")});
  ASSERT_TRUE(run.result) << run.result.error();
  auto sent = h.server.calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].body["messages"][1]["content"].get<std::string>().starts_with("User: aaa")) << "not the summary";
  for (const auto& call : sent) EXPECT_EQ(call.body.value("service_tier", ""), "fast") << call.body.dump().substr(0, 200);
}

TEST(AgentLoop, EveryCallIdIsAnsweredAndOnlyTheFirstRespondRuns) {
  Harness h;
  LoopResult& run = h.go({calls({{"r1", "respond", R"({"text":"first"})"}, {"r2", "respond", R"({"text":"second"})"}})});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->final_text, "first");
  auto tools = run.tool_messages();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["tool_call_id"], "r1");
  EXPECT_EQ(tools[1]["tool_call_id"], "r2");
  EXPECT_EQ(tools[1]["content"], runner::kSecondRespondText);

  Harness failing;
  LoopResult& failed = failing.go({calls({{"r1", "respond", R"({"fail":"bad mode"})"}, {"r2", "respond", "{}"}}),
                            text("gave up")});
  ASSERT_TRUE(failed.result);
  auto answered = failed.tool_messages();
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0]["content"], "Error: bad mode");
  EXPECT_EQ(answered[1]["content"], runner::kSecondRespondText);
  // The next request carries both answers, so the model sees no unanswered id.
  auto second = failing.server.calls()[1].body["messages"];
  EXPECT_EQ(second.back()["tool_call_id"], "r2");

  // A runaway stop does not run the turn's respond call, and still answers it.
  Harness runaway;
  LoopResult& stopped = runaway.go({calls({{"e1", "echo", "{}"}, {"e2", "echo", "{}"}, {"e3", "echo", "{}"},
                                           {"r", "respond", R"({"text":"never"})"}})});
  ASSERT_FALSE(stopped.result);
  auto last = stopped.tool_messages().back();
  EXPECT_EQ(last["tool_call_id"], "r");
  EXPECT_TRUE(last["content"].get<std::string>().starts_with("Error: Runaway loop detected"));
}

TEST(AgentLoop, ToolResultsFailuresImagesAndPlansReachTheConversationInModelOrder) {
  Harness h;
  LoopResult& run = h.go({calls({{"a", "look", "{}"}, {"b", "broken", "{}"}, {"p", "plan", R"({"steps":[["read","done"]],"explanation":"why"})"},
                          {"c", "echo", "{}"}, {"bad", "echo", "{not json"}}),
                   text("finished")});
  ASSERT_TRUE(run.result) << run.result.error();
  auto tools = run.tool_messages();
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0]["tool_call_id"], "a");
  EXPECT_TRUE(tools[0]["content"].is_array());
  EXPECT_EQ(tools[0]["content"][1]["image_url"]["url"], "data:image/png;base64,AAAA");
  EXPECT_EQ(tools[1]["content"], "Error: disk on fire");
  EXPECT_EQ(tools[2]["tool_call_id"], "c");
  EXPECT_EQ(tools[3]["tool_call_id"], "bad");
  EXPECT_TRUE(tools[3]["content"].get<std::string>().starts_with("Error: the arguments of tool call 'echo'"));
  EXPECT_EQ(tools[4]["tool_call_id"], "p");
  EXPECT_EQ(tools[4]["content"], "Plan updated.");
  EXPECT_EQ(run.image_paths, std::vector<std::string>{"/shots/tool.jpg"});
  EXPECT_EQ(run.result->screenshot_path, "/shots/tool.jpg");
  EXPECT_EQ(run.usage.tool_calls, 4u);  // the plan call is not counted
  ASSERT_EQ(run.tool_traces.size(), 5u);
  EXPECT_EQ(run.tool_traces[1].status, "error");
  EXPECT_EQ(run.count("tool_activity"), 4u);
  EXPECT_EQ(run.count("tool_error"), 2u);
  EXPECT_EQ(run.count("plan_update"), 1u);
  EXPECT_EQ(run.count("usage_update"), 1u);
  for (const auto& e : run.events) {
    if (e["type"] == "plan_update") {
      EXPECT_EQ(e["steps"], json::parse(R"([{"status":"done","step":"read"}])"));
      EXPECT_EQ(e["explanation"], "why");
    }
  }
}

TEST(AgentLoop, TheIterationNoteIsAddedAfterIteration36Once) {
  Harness h;
  LoopResult& run = h.go(repeat(40, [](std::size_t i) { return call("echo", {{"i", i}}, "c" + std::to_string(i)); }));
  ASSERT_FALSE(run.result);
  auto requests = h.server.calls();
  ASSERT_EQ(requests.size(), 40u);
  auto last_tool_text = [&](std::size_t request) {
    auto messages = requests[request].body["messages"];
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if ((*it)["role"] == "tool") return (*it)["content"].get<std::string>();
    }
    return std::string();
  };
  EXPECT_EQ(last_tool_text(35), "ok");  // after iteration 35: no note
  EXPECT_TRUE(last_tool_text(36).ends_with("\n\n[system note: you are running out of iterations. On your NEXT turn, "
                                           "stop calling tools and either return your final answer as plain text, or "
                                           "call respond() to wrap up.]"));
  EXPECT_EQ(last_tool_text(37), "ok");  // never a second note
  EXPECT_EQ(run.count("iteration_start"), 40u);
}

TEST(AgentLoop, OrdinaryCallsRunTogetherUnlessOneActsOnTheFocusedApplication) {
  {
    Harness h;
    h.start({calls({{"g1", "gate", "{}"}, {"g2", "gate", "{}"}}), text("both")});
    ASSERT_TRUE(h.gate->wait_running(2));
    h.gate->release();
    LoopResult& run = h.finish();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(h.gate->max_running(), 2);
  }
  {
    Harness h;
    h.start({calls({{"g1", "gate", "{}"}, {"t", "poke_window", "{}"}, {"g2", "gate", "{}"}}), text("one by one")});
    ASSERT_TRUE(h.gate->wait_running(1));
    EXPECT_EQ(h.text_field->running(), 0);
    h.gate->release();
    ASSERT_TRUE(h.text_field->wait_running(1));
    EXPECT_EQ(h.gate->running(), 0);
    h.text_field->release();
    LoopResult& run = h.finish();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(h.gate->max_running(), 1);
    auto tools = run.tool_messages();
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]["tool_call_id"], "g1");
    EXPECT_EQ(tools[1]["tool_call_id"], "t");
    EXPECT_EQ(tools[2]["tool_call_id"], "g2");
  }
}

TEST(AgentLoop, ACallPastTheLimitIsStoppedAndTheRunGoesOn) {
  Harness h;
  h.start({call("gate"), text("after the limit")});
  ASSERT_TRUE(h.gate->wait_running(1));
  ASSERT_TRUE(h.clock->wait_for_sleepers(1, ts::kHangBound));  // the call's limit is armed
  h.clock->advance(std::chrono::seconds(119));
  EXPECT_EQ(h.gate->running(), 1);
  h.clock->advance(std::chrono::seconds(1));
  LoopResult& run = h.finish();
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->final_text, "after the limit");
  auto tools = run.tool_messages();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["content"], "Error: Tool 'gate' timed out after 120s");
  EXPECT_EQ(run.tool_traces.at(0).status, "error");
  EXPECT_TRUE(ts::wait_until([&] { return h.gate->saw_stop(); }));  // the tool itself was stopped
}

// The threads of this process, as the system counts them.
int process_threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A reply that asks for thousands of calls at once: they wait their turn on
// the tool pool, no call starts threads of its own, and the run goes on.
TEST(AgentLoop, AReplyWithThousandsOfCallsRunsOnABoundedNumberOfThreads) {
  Harness h;
  const auto pool = static_cast<int>(h.pool->threads());
  std::vector<ScriptedToolCall> many;
  for (int i = 0; i < 3000; ++i) many.push_back({"c" + std::to_string(i), "gate", json{{"i", i}}.dump()});
  // The pool's own threads start with its first job; counted from there on.
  std::promise<void> first;
  h.pool->submit([&first] { first.set_value(); });
  first.get_future().wait();
  const int before = process_threads();
  h.start({calls(std::move(many)), text("all done")});
  // A run holds at most its share of the shared pool.
  ASSERT_TRUE(h.gate->wait_running(static_cast<int>(h.pool->run_share())));
  // The loop's own thread and the model service's connection, nothing per call.
  EXPECT_LE(process_threads() - before, 4);
  h.gate->release();
  LoopResult& run = h.finish();
  // So many answers fill the model's window: the run stops before asking again.
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), runner::kTokenCeilingText);
  EXPECT_EQ(run.tool_messages().size(), 3000u);
  EXPECT_EQ(run.usage.tool_calls, 3000u);
  EXPECT_LE(h.gate->max_running(), pool);
}

TEST(AgentLoop, CancelAtEachOfItsThreePoints) {
  {
    SCOPED_TRACE("before the iteration");
    Harness h;
    h.cancel.request_stop();
    LoopResult& run = h.go({text("never asked")});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->final_text, "");
    EXPECT_EQ(run.result->output_mode, types::OutputMode::Notify);
    EXPECT_EQ(run.trace_names(), std::vector<std::string>{"cancelled_before_iteration"});
    EXPECT_EQ(run.event_kinds(), std::vector<std::string>{"status_change:cancelled"});
    EXPECT_EQ(h.server.calls().size(), 0u);
  }
  {
    SCOPED_TRACE("while the model call fails");
    Harness h;
    auto failing = ModelReply::raw(400, R"({"error":{"message":"bad request"}})");
    failing.delay = std::chrono::milliseconds(1000);
    h.start({failing});
    ASSERT_TRUE(h.server.wait_for_calls(1));
    ASSERT_TRUE(h.clock->wait_for_sleepers(1, ts::kHangBound));
    h.cancel.request_stop();
    h.clock->advance(std::chrono::milliseconds(1000));
    LoopResult& run = h.finish();
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(run.trace_names(),
              (std::vector<std::string>{"iteration_start", "cancelled_during_llm_wait", "cancelled_before_iteration"}));
    EXPECT_EQ(run.event_kinds().back(), "status_change:cancelled");
  }
  {
    SCOPED_TRACE("after the model answered");
    Harness h;
    h.cancel_ends_model_call = false;  // the request is left to finish
    auto answer = text("too late", {.prompt_tokens = 7, .completion_tokens = 3});
    answer.delay = std::chrono::milliseconds(1000);
    h.start({answer});
    ASSERT_TRUE(h.server.wait_for_calls(1));
    ASSERT_TRUE(h.clock->wait_for_sleepers(1, ts::kHangBound));
    h.cancel.request_stop();
    h.clock->advance(std::chrono::milliseconds(1000));
    LoopResult& run = h.finish();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->final_text, "");
    EXPECT_EQ(run.trace_names(), (std::vector<std::string>{"iteration_start", "cancelled_after_llm_response"}));
    EXPECT_EQ(run.usage.input_tokens, 7u);  // the answer's tokens still count
    EXPECT_EQ(run.messages.size(), 2u);    // and the conversation is not extended
  }
  {
    SCOPED_TRACE("while a tool runs");
    Harness h;
    h.start({call("gate"), text("never asked")});
    ASSERT_TRUE(h.gate->wait_running(1));
    h.cancel.request_stop();
    LoopResult& run = h.finish();
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->output_mode, types::OutputMode::Notify);
    EXPECT_TRUE(ts::wait_until([&] { return h.gate->saw_stop(); }));
    EXPECT_EQ(run.tool_messages().at(0)["content"], "Error: Cancelled by user");
    EXPECT_EQ(run.trace_names().back(), "cancelled_before_iteration");
    EXPECT_EQ(h.server.calls().size(), 1u);
  }
}

// Escape during a long model request ends the run at once, not when the
// model answers.
TEST(AgentLoop, ACancelEndsAModelRequestInFlight) {
  Harness h;
  auto slow = text("much later");
  slow.delay = std::chrono::milliseconds(60000);
  h.start({slow});
  ASSERT_TRUE(h.server.wait_for_calls(1));
  h.cancel.request_stop();
  EXPECT_TRUE(h.task.join_for(ts::kHangBound));  // the server's clock has not moved
  h.clock->advance(std::chrono::milliseconds(60000));
  LoopResult& run = h.finish();
  ASSERT_TRUE(run.result) << run.result.error();
  EXPECT_EQ(run.result->output_mode, types::OutputMode::Notify);
  EXPECT_EQ(run.trace_names(),
            (std::vector<std::string>{"iteration_start", "cancelled_during_llm_wait", "cancelled_before_iteration"}));
  EXPECT_EQ(run.usage.llm_calls, 0u);
  EXPECT_TRUE(run.llm_traces.empty());  // the unfinished request leaves no trace
}

TEST(AgentLoop, TheHardStopComesBeforeAModelCallAtNinetyTwoPercent) {
  Harness h;
  LoopResult& run = h.go({text("unreachable")}, std::string(200000, 'w') + " end");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error(), runner::kTokenCeilingText);
  EXPECT_EQ(run.trace_names().back(), "hard_token_limit_exceeded");
  for (const auto& t : run.llm_traces) EXPECT_NE(t.phase, "agent_loop");
}

TEST(AgentLoop, UsageSumsTokensCacheReadsAndCredits) {
  Harness h;
  LoopResult& run = h.go({call("echo", {{"a", 1}}), text("done", {.prompt_tokens = 10, .completion_tokens = 5, .cached_tokens = 4, .credits = 0.5})});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.usage.llm_calls, 2u);
  EXPECT_EQ(run.usage.input_tokens, 10u);
  EXPECT_EQ(run.usage.output_tokens, 5u);
  EXPECT_EQ(run.usage.cache_read_tokens, 4u);
  EXPECT_EQ(run.usage.tool_calls, 1u);
  EXPECT_EQ(run.result->usage, run.usage);
}

TEST(AgentLoop, SilencesTheClosingRemarkAfterVisibleWrites) {
  Harness h;
  auto typer = std::make_shared<ts::ScriptedTool>("keyboard", [](const json&, std::stop_token) {
    types::ToolResult r;
    r.title = "typed";
    return Result<types::ToolResult>(r);
  });
  h.registry->register_tool(typer);
  LoopResult& run = h.go({calls({{"k1", "keyboard", R"({"action":"type","text":"Dear Bob"})"}}),
                   calls({{"k2", "keyboard", R"({"action":"type","text":"Regards"})"}}), text("I typed it for you")});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->output_mode, types::OutputMode::Notify);
  EXPECT_EQ(run.result->final_text, edition::text("已填 2 项", "Filled 2 fields"));
  EXPECT_EQ(run.runtime_traces.back().message, "silent_terminal_after_visible_action");
}

}  // namespace
