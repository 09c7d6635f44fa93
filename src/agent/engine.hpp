#pragma once
// The engine a turn runs on, chosen once per run from its provider by one
// factory: the one turn loop over the model, or one turn of the local Codex
// agent, which runs the caller's tools through its bridge. The caller gives
// both sides; the engine uses the one it needs.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/codex/turn.hpp"
#include "agent/tool_calls.hpp"
#include "agent/turn_loop.hpp"
#include "base/result.hpp"

namespace agent::engine {

// What a turn on the local Codex agent needs of its caller.
class CodexSide {
 public:
  virtual ~CodexSide() = default;
  // Why the provider may not run here (a managed sign-in without its grant);
  // none: it may.
  virtual std::optional<std::string> refusal() = 0;
  virtual void refused(std::string text) = 0;
  // The cancel was asked for before the turn started.
  virtual void cancelled_before() = 0;
  virtual codex_runtime::LocalCodexTurnRequest request() = 0;
  // Runs the turn; the caller may keep its traces or put a fake agent here.
  virtual codex_runtime::TurnOutcome run_turn(const codex_runtime::LocalCodexTurnRequest& request) {
    return codex_runtime::run_local_codex_turn(request, {});
  }
  // The turn's answer, or why it failed: the caller tells the user by the
  // failure's kind.
  virtual void answered(codex_runtime::TurnOutcome result) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Runs the turn to its end; the caller's sides hold what it gave.
  virtual void run(turn_loop::Profile& loop, CodexSide& codex, const tool_calls::Env& tools) const = 0;
  virtual bool local_codex() const = 0;
};

// The engine of `provider`'s runs.
std::unique_ptr<const Engine> make_engine(std::string_view provider);

}  // namespace agent::engine
