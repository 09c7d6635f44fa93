#pragma once
// The tool calls of a turn as jobs on one bounded pool of the program, so
// that however many calls a model reply holds, the threads stay few. Each
// call has its time limit on the run's clock and watches the run's cancel:
// at either, the tool is asked to stop (it kills the processes it started
// and aborts its transfers) and the call ends at once with a failure of that
// kind, whether or not the tool has returned yet. A call abandoned this way
// keeps what it uses alive until it has returned.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_registry.hpp"
#include "agent/types.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace rt {
class BlockingPool;
}

namespace agent::tool_calls {

inline constexpr std::chrono::seconds kToolCallLimit{120};
inline constexpr std::string_view kCancelledText = "Cancelled by user";

// Why a call gave no result.
enum class FailureKind {
  Failed,    // the tool's own refusal or error, or arguments that were not JSON
  TimedOut,  // the call's time limit passed while it ran
  NotStarted,  // the limit passed before a thread of the pool was free for it
  Cancelled,  // the run was cancelled before or while the call ran
  Declined    // the user did not allow what the call would do (the text says so)
};

struct Failure {
  FailureKind kind = FailureKind::Failed;
  std::string text;  // what the model reads (after "Error: ")
};

using Outcome = std::expected<types::ToolResult, Failure>;

// The content of the call's tool message for the model: "Error: " and the
// text, or the decline as it is (a decline is the user's answer, no error).
std::string model_text(const Failure& failure);

// The failure text of a call whose arguments were not JSON.
std::string argument_error_text(const types::ToolCall& call);
// "Tool '{}' timed out after {}s".
std::string timed_out_text(std::string_view tool, rt::Duration limit = kToolCallLimit);
// A call that waited its whole limit for a thread held by other runs.
std::string not_started_text(std::string_view tool, rt::Duration limit = kToolCallLimit);

// The pool the tool calls of every run of the program share, and the stops of
// the calls on it: at its end every call still running is asked to stop
// before the threads are joined. Tools mostly wait (for a process, a
// transfer, the user's application), so it is wider than the machine; what it
// bounds is a reply asking for thousands of calls at once. The program owns
// one and hands it to each run (`AgentApp::tool_pool`, weakly: no call is
// ever the last to hold it). Its threads start with its first job: most
// starts of the program run no tool for a long while, or never. Thread-safe.
class ToolPool {
 public:
  static constexpr std::size_t kThreads = 16;
  explicit ToolPool(std::size_t threads = kThreads);
  ~ToolPool();
  ToolPool(const ToolPool&) = delete;
  ToolPool& operator=(const ToolPool&) = delete;

  void submit(std::function<void()> job);
  // Registers a call that starts; false at the pool's end.
  bool started(std::uint64_t id, std::stop_source stop);
  void ended(std::uint64_t id);
  std::uint64_t next_id() { return ++ids_; }
  std::size_t threads() const { return threads_; }
  // The most calls of one wait on the pool at once: half of it, so that one
  // run's long calls leave threads to the others.
  std::size_t run_share() const;

 private:
  // Made once, by the first job, and kept until the end.
  rt::BlockingPool& started_pool();

  const std::size_t threads_;
  rt::Mutex mutex_;
  std::unique_ptr<rt::BlockingPool> pool_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::map<std::uint64_t, std::stop_source> running_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> ids_{0};
};

inline constexpr std::string_view kNoPoolText = "The tools cannot run here";

struct Env {
  std::shared_ptr<tool_registry::ToolRegistry> registry;
  // Its app's tool pool runs the calls; without one each call fails with kNoPoolText.
  std::shared_ptr<const types::ToolContext> context;
  std::shared_ptr<rt::Clock> clock;  // the limit's clock; empty: the default clock
  std::stop_token cancel;            // the run's cancel
  rt::Duration limit = kToolCallLimit;
};

// Runs the calls, up to the pool's run share at once, and waits until each
// has answered, passed its limit or been cancelled. A call whose action the
// context's approval gate covers runs only once the user allowed it; the
// questions are asked one by one, in the calls' order, before any call
// starts. A call's limit counts from its start on a thread (and bounds its
// wait for one from when it is handed to the pool).
// Outcomes in the calls' order.
std::vector<Outcome> run_together(std::span<const types::ToolCall* const> calls, const Env& env);
// One call alone; a cancel already asked for runs nothing.
Outcome run_one(const types::ToolCall& call, const Env& env);


}  // namespace agent::tool_calls
