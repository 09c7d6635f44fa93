#pragma once
// The tool calls of a turn as jobs on one bounded pool of the program, so
// that however many calls a model reply holds, the threads stay few. Each
// call has its time limit on the run's clock and watches the run's cancel:
// at either, the tool is asked to stop (it kills the processes it started
// and aborts its transfers) and the call ends at once with a failure of that
// kind, whether or not the tool has returned yet. A call abandoned this way
// keeps what it uses alive until it has returned.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_registry.hpp"
#include "agent/types.hpp"
#include "rt/clock.hpp"

namespace agent::tool_calls {

inline constexpr std::chrono::seconds kToolCallLimit{120};
inline constexpr std::string_view kCancelledText = "Cancelled by user";

// Why a call gave no result.
enum class FailureKind {
  Failed,    // the tool's own refusal or error, or arguments that were not JSON
  TimedOut,  // the call's time limit passed
  Cancelled  // the run was cancelled before or while the call ran
};

struct Failure {
  FailureKind kind = FailureKind::Failed;
  std::string text;  // what the model reads (after "Error: ")
};

using Outcome = std::expected<types::ToolResult, Failure>;

// The failure text of a call whose arguments were not JSON.
std::string argument_error_text(const types::ToolCall& call);
// "Tool '{}' timed out after {}s".
std::string timed_out_text(std::string_view tool, rt::Duration limit = kToolCallLimit);

struct Env {
  std::shared_ptr<tool_registry::ToolRegistry> registry;
  std::shared_ptr<const types::ToolContext> context;
  std::shared_ptr<rt::Clock> clock;  // the limit's clock; empty: the default clock
  std::stop_token cancel;            // the run's cancel
  rt::Duration limit = kToolCallLimit;
};

// Runs the calls at once and waits until each has answered, passed its limit
// (counted from now) or been cancelled. Outcomes in the calls' order.
std::vector<Outcome> run_together(std::span<const types::ToolCall* const> calls, const Env& env);
// One call alone; a cancel already asked for runs nothing.
Outcome run_one(const types::ToolCall& call, const Env& env);

// The threads of the pool every run's calls share.
std::size_t pool_threads();

}  // namespace agent::tool_calls
