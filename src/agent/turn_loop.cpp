#include "agent/turn_loop.hpp"

#include <nlohmann/json.hpp>

#include "agent/llm_client.hpp"

namespace agent::turn_loop {
namespace {

using tool_calls::argument_error_text;

void run_calls(Profile& profile, Calls calls, bool one_by_one, const tool_calls::Env& tools) {
  profile.calls_starting(calls);
  std::vector<tool_calls::Outcome> outcomes;
  outcomes.reserve(calls.size());
  if (one_by_one) {
    for (const auto* call : calls) {
      profile.call_starting(*call);
      outcomes.push_back(tool_calls::run_one(*call, tools));
      profile.call_finished(*call, outcomes.back());
    }
  } else {
    outcomes = tool_calls::run_together(calls, tools);
    for (std::size_t i = 0; i < calls.size(); ++i) profile.call_finished(*calls[i], outcomes[i]);
  }
  profile.calls_finished(calls, outcomes);
}

}  // namespace

void run(Profile& profile, const tool_calls::Env& tools) {
  const Limits& limits = profile.limits();
  for (std::uint32_t done = 0;;) {
    // The cap is tested before the cancel.
    if (done >= limits.max_rounds) {
      profile.round_cap();
      return;
    }
    const std::uint32_t round = ++done;
    if (tools.cancel.stop_requested()) {
      profile.cancelled(round);
      return;
    }
    if (profile.prepare_round(round) == Next::End) return;

    Next next = Next::Go;
    std::optional<types::LlmResponse> reply = profile.call_model(round, next);
    if (!reply) {
      if (next == Next::End) return;
      continue;
    }
    std::vector<types::ToolCall> calls = llm_client::extract_tool_calls(*reply);
    std::optional<std::string> text = llm_client::extract_content(*reply);
    if (calls.empty()) {
      if (profile.text_reply(*reply, std::move(text)) == Next::NextRound) continue;
      return;
    }
    if (profile.calls_asked(*reply, calls, text) == Next::End) return;

    // The traits of each call's row decide its place.
    std::vector<const types::ToolCall*> ordinary, plans, enders;
    bool one_by_one = !limits.calls_together;
    for (const auto& call : calls) {
      const auto traits = tools.registry->traits(call.name);
      if (traits.ends_turn) {
        enders.push_back(&call);
      } else if (traits.updates_plan && limits.plans_last) {
        plans.push_back(&call);
      } else {
        ordinary.push_back(&call);
        one_by_one = one_by_one || traits.runs_alone;
      }
    }
    if (!ordinary.empty()) run_calls(profile, ordinary, one_by_one, tools);
    for (const auto* call : plans) {
      profile.plan_finished(*call, call->argument_error
                                       ? Result<types::ToolResult>(fail(argument_error_text(*call)))
                                       : tools.registry->execute(call->name, *call->arguments, *tools.context));
    }
    if (profile.calls_done(enders) == Next::End) return;
    if (!enders.empty()) {
      std::vector<const types::ToolCall*> others(enders.begin() + 1, enders.end());
      if (profile.end_turn(*enders.front(), others) == Next::NextRound) continue;
      return;
    }
    if (profile.round_done(round) == Next::End) return;
  }
}

}  // namespace agent::turn_loop
