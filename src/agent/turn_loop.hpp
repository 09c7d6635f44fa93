#pragma once
// The one loop every turn on the model goes through, the voice assistant's,
// the chat's and the learning run's alike: rounds of a model call and the
// tool calls its reply asks for, until an answer, a limit, a failure or the
// cancel ends the turn. What differs between callers is their profile: the
// limits, how the model is called, where events go, what is stored after
// each step and how a turn ends. The loop knows tools only by the traits of
// their registry rows: a call that runs alone makes the reply's calls run one
// by one, a plan call runs after the others, and a call that ends the turn
// (respond) runs last, once, through the profile.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/tool_calls.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent::turn_loop {

struct Limits {
  std::uint32_t max_rounds = 40;
  // The ordinary calls of one reply run at the same time (unless one of them
  // runs alone); otherwise strictly one after another.
  bool calls_together = true;
  // Plan calls run after the reply's other calls; otherwise in their place.
  bool plans_last = true;
};

// What a step tells the loop: go on with the round, start the next round at
// once, or stop (the profile has recorded how the turn ended).
enum class Next { Go, NextRound, End };

using Calls = std::span<const types::ToolCall* const>;

// The caller's side of the loop. Every step runs on the turn's thread.
class Profile {
 public:
  virtual ~Profile() = default;

  virtual const Limits& limits() const = 0;

  // --- the head of a round ---
  // Every round was used and the last one asked for tools.
  virtual void round_cap() = 0;
  // The cancel was found asked for at the start of `round`.
  virtual void cancelled(std::uint32_t round) = 0;
  // Before the model call: what the profile keeps ready for it.
  virtual Next prepare_round(std::uint32_t round) = 0;

  // --- the model ---
  // The reply, or none with `next` saying whether to start the next round
  // or to stop.
  virtual std::optional<types::LlmResponse> call_model(std::uint32_t round, Next& next) = 0;
  // A reply without tool calls: End, or NextRound to ask again.
  virtual Next text_reply(const types::LlmResponse& reply, std::optional<std::string> text) = 0;
  // A reply with tool calls, before any of them runs.
  virtual Next calls_asked(const types::LlmResponse& reply, const std::vector<types::ToolCall>& calls,
                           const std::optional<std::string>& text) = 0;

  // --- the calls ---
  // Before the reply's ordinary calls run (all of them, together or not).
  virtual void calls_starting(Calls calls) { (void)calls; }
  // Right before one call runs on its own.
  virtual void call_starting(const types::ToolCall& call) { (void)call; }
  // One call's outcome, in the model's order: right after it when the calls
  // run one by one, after the last of them when they run together.
  virtual void call_finished(const types::ToolCall& call, const tool_calls::Outcome& outcome) {
    (void)call;
    (void)outcome;
  }
  // Every ordinary call of the reply has an outcome (in the calls' order).
  virtual void calls_finished(Calls calls, std::vector<tool_calls::Outcome>& outcomes) {
    (void)calls;
    (void)outcomes;
  }
  // A plan call run after the others (without the tool limit).
  virtual void plan_finished(const types::ToolCall& call, Result<types::ToolResult> result) {
    (void)call;
    (void)result;
  }
  // After the calls, before the one that ends the turn: End stops the turn
  // (`enders` are the reply's calls that end it, none of them run).
  virtual Next calls_done(Calls enders) {
    (void)enders;
    return Next::Go;
  }
  // The reply's first call that ends the turn; `others` are its further ones,
  // which never run. End, or NextRound when it failed.
  virtual Next end_turn(const types::ToolCall& call, Calls others) = 0;
  // The round is over with its calls answered: Go on to the next, or End.
  virtual Next round_done(std::uint32_t round) = 0;
};

// Runs one turn to its end. `tools` runs the ordinary calls (its cancel is
// the turn's, looked at at the head of every round).
void run(Profile& profile, const tool_calls::Env& tools);

}  // namespace agent::turn_loop
