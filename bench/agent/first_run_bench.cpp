// The assistant's first run after a start against the next one: the time
// from the run's start (its system prompt built from a memory of 40 notes
// under the read policy, its tool registry built, as every run builds them)
// to its request reaching the model, a loopback chat-completions service.
// Each iteration starts this program again as a child (told so by
// kFreshVariable), which does the program's warm-up after ready (the network
// library opened, the random source seeded, the prompt's patterns compiled,
// the read policy's places worked out and kept for the runs, as the program
// keeps them for its assistant) and then two runs, and prints both times in
// ms. Counters:
// the medians of the children. The floor, in the same run: the next run plus
// what any first request of a fresh process pays over its second (a child
// started with kBareVariable set sends two bare requests to the same service
// through the same network library, taking turns with the others); "ratio" =
// first / floor, at most "goal": the first run pays at most a quarter more
// than that. The run's tool context, which the program makes before the
// loop, is not part of it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "agent/cancel.hpp"
#include "agent/context.hpp"
#include "agent/read_policy.hpp"
#include "agent/registry.hpp"
#include "agent/runner.hpp"
#include "net/curl_api.hpp"
#include "net/http_client.hpp"
#include "platform/fake/shell.hpp"
#include "base/process_runner.hpp"
#include "rt/change_signal.hpp"
#include "rt/clock.hpp"
#include "support/fixed_jitter.hpp"
#include "support/memory_notes.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tool_pool.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kFreshVariable = "PLINVA_BENCH_FRESH_ASSISTANT";
constexpr const char* kBareVariable = "PLINVA_BENCH_BARE_REQUESTS";

struct Host final : agent::runner::RunHost {
  std::shared_ptr<agent::cancel::AssistantRunSlot> slot = std::make_shared<agent::cancel::AssistantRunSlot>(
      std::make_shared<std::atomic<bool>>(false), std::make_shared<rt::ChangeSignal>());
  test_support::TempDir dir;
  std::shared_ptr<agent::cancel::AssistantRunSlot> assistant_run() const override { return slot; }
  std::pair<bool, bool> debug_and_log_window() const override { return {false, false}; }
  Status show_log_window() const override { return {}; }
  bool trace_viewer_available() const override { return false; }
  Result<std::filesystem::path> config_dir() const override { return dir.path(); }
  std::optional<std::pair<std::string, std::string>> proxy_labels() const override { return std::nullopt; }
  bool local_codex_available(std::string_view) const override { return true; }
};

// The loopback model service both children ask; it notes when each request
// arrives.
class Service {
 public:
  Service() {
    server_.respond_with([this](const nlohmann::json&) {
      arrived_ = Clock::now().time_since_epoch().count();
      return test_support::ModelReply::with_text("done");
    });
  }
  const std::shared_ptr<rt::ManualClock>& clock() const { return clock_; }
  std::string base_url() const { return server_.base_url(); }
  // The ms from `start` to the last request's arrival; none when none came.
  std::optional<double> taken_since(Clock::time_point start) {
    const Clock::rep at = arrived_.exchange(0);
    if (at == 0) return std::nullopt;
    return std::chrono::duration<double, std::milli>(Clock::duration(at) - start.time_since_epoch()).count();
  }

 private:
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  test_support::ModelServer server_{clock_.get()};
  std::atomic<Clock::rep> arrived_{0};
};

int print_times(const double (&ms)[2]) {
  std::printf("%.6f %.6f\n", ms[0], ms[1]);
  std::fflush(stdout);
  return 0;
}

int fresh_runs() {
  const bench_notes::Scene notes;
  const auto places = std::make_shared<agent::read_policy::Keeper>();
  Service service;
  const auto& clock = service.clock();
  platform::fake::FakeShell shell;
  Host host;
  auto context = std::make_shared<agent::types::ToolContext>();
  context->app.tool_pool = test_support::shared_tool_pool();
  context->app.shell = &shell;
  context->app.clock = clock;
  context->app.read_places = places;
  context->data_dir = notes.dir();
  double ms[2] = {0, 0};
  // The program's warm-up after ready, where the assistant is set up.
  if (!agent::runner::warm_up()) return 2;
  (void)places->get(notes.dir());
  for (double& taken : ms) {
    const auto start = Clock::now();
    agent::runner::RunRequest request;
    request.user_text = "what is on my screen";
    request.config.provider = "custom";
    request.config.model = "m";
    request.config.endpoint = service.base_url();
    request.config.system_prompt = agent::context::build_system_prompt_with_runtime_context(
        *agent::read_policy::places(places.get(), notes.dir()), std::nullopt,
        agent::context::ScreenContextStatus::NoScreenshot, std::nullopt);
    request.registry = agent::build_registry(clock);
    request.registry->set_model_context(request.config.model);
    request.context = context;
    request.cancel = host.slot->take_for_new_run().get_token();
    auto outcome = agent::runner::run_agent_loop(std::move(request), host,
                                                 {.clock = clock.get(), .jitter = &test_support::kNoJitter});
    const auto arrived = service.taken_since(start);
    if (!outcome || !arrived) return 3;
    taken = *arrived;
  }
  return print_times(ms);
}

// Two requests of a fresh process, nothing of the assistant: the time from
// each one's start to its arrival at the service, as the runs are timed.
int bare_requests() {
  Service service;
  double ms[2] = {0, 0};
  if (!net::curl()) return 2;
  const auto client = net::get_http_client_no_proxy();
  for (double& taken : ms) {
    const auto start = Clock::now();
    net::HttpRequest request;
    request.method = "POST";
    request.url = service.base_url() + "/chat/completions";
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = R"({"model":"m","messages":[{"role":"user","content":"what is on my screen"}]})";
    const bool sent = client.send(request).has_value();
    const auto arrived = service.taken_since(start);
    if (!sent || !arrived) return 3;
    taken = *arrived;
  }
  return print_times(ms);
}

// A child started with kFreshVariable or kBareVariable set does its two runs
// or requests and ends before the benchmarks run.
const bool kFreshChild = [] {
  if (std::getenv(kFreshVariable) != nullptr) std::exit(fresh_runs());
  if (std::getenv(kBareVariable) != nullptr) std::exit(bare_requests());
  return false;
}();

// The two times a child printed; none when it failed.
std::optional<std::pair<double, double>> child_times(process_runner::SystemRunner& runner, const char* variable,
                                                     std::string& error) {
  ::setenv(variable, "1", 1);
  auto ran = runner.run("/proc/self/exe", {}, std::chrono::minutes(2));
  ::unsetenv(variable);
  double first = 0, next = 0;
  if (!ran || ran->exit_code != 0 || std::sscanf(ran->stdout_text.c_str(), "%lf %lf", &first, &next) != 2) {
    error = ran ? "exit " + std::to_string(ran->exit_code) + ": " + ran->stderr_text : ran.error();
    return std::nullopt;
  }
  return std::pair{first, next};
}

void AssistantFirstRunAgainstNext(benchmark::State& state) {
  std::vector<double> firsts, nexts, bare_extras;
  process_runner::SystemRunner runner;
  for (auto _ : state) {
    std::string error;
    auto runs = child_times(runner, kFreshVariable, error);
    if (!runs) {
      state.SkipWithError(("the fresh process failed: " + error).c_str());
      return;
    }
    auto bare = child_times(runner, kBareVariable, error);
    if (!bare) {
      state.SkipWithError(("the bare process failed: " + error).c_str());
      return;
    }
    firsts.push_back(runs->first);
    nexts.push_back(runs->second);
    bare_extras.push_back(bare->first - bare->second);
    state.SetIterationTime(runs->first / 1000.0);
  }
  // Medians: one process start that a busy machine delays says nothing of
  // the program.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double first = median(firsts), next = median(nexts), bare_extra = std::max(0.0, median(bare_extras));
  const double floor = next + bare_extra;
  state.counters["first_ms"] = first;
  state.counters["next_ms"] = next;
  state.counters["extra_ms"] = first - next;
  state.counters["bare_extra_ms"] = bare_extra;
  state.counters["floor_ms"] = floor;
  state.counters["ratio"] = floor > 0 ? first / floor : 0.0;
  state.counters["goal"] = 1.25;
}
BENCHMARK(AssistantFirstRunAgainstNext)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace
