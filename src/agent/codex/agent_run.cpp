#include "agent/codex/agent_run.hpp"

#include "agent/codex/app_server.hpp"
#include "agent/codex/turn.hpp"
#include "config/llm_catalog.hpp"

namespace agent::codex_runtime {

std::string turn_auth_mode(std::string_view provider, std::string_view configured) {
  if (config::llm_catalog::codex_auth_mode(provider) == "managed") return "managed";
  return config::llm_catalog::normalize_local_codex_auth_mode(configured);
}

std::optional<std::string> AgentRunCodex::refusal() {
  const auto& provider = request_.config.provider;
  if (!run_.available || run_.available(provider)) return std::nullopt;
  return std::string(config::llm_catalog::codex_unavailable_message(provider));
}

void AgentRunCodex::refused(std::string text) {
  refused_ = true;
  failed(std::move(text));
}

void AgentRunCodex::cancelled_before() { failed(std::string(kCancelledText)); }

void AgentRunCodex::failed(std::string text) {
  runner::emit_event(run_.shell, types::event::Error{text}, request_.config.event_profile, run_.run_id);
  result_ = fail(std::move(text));
}

LocalCodexTurnRequest AgentRunCodex::request() {
  const auto& config = request_.config;
  LocalCodexTurnRequest turn;
  turn.text = run_.user_message;
  turn.instructions = config.system_prompt;
  turn.model_spec = config.model;
  turn.effort_override = config.codex_reasoning_effort;
  turn.auth_mode = turn_auth_mode(config.provider, config.codex_auth_mode);
  turn.base_dir = run_.config_dir;
  turn.proxy = config.codex_proxy;
  turn.images = config.images;
  if (turn.images.empty() && config.screenshot_base64) {
    turn.images.push_back({*config.screenshot_base64, "", config.screenshot_path});
  }
  turn.bridge = {request_.registry, request_.context, run_.shell, run_.run_id, config.event_profile, run_.clock,
                 request_.cancel, request_.respond};
  return turn;
}

TurnOutcome AgentRunCodex::run_turn(const LocalCodexTurnRequest& request) {
  return run_local_codex_turn(request, {run_.tool_traces, run_.codex_traces});
}

void AgentRunCodex::answered(TurnOutcome result) {
  if (!result) {
    // The run's error is what the card and the record show: the kind's
    // reason, never the agent's own words.
    failed(std::string(turn_failure_reason(result.error())));
    return;
  }
  if (run_.usage) *run_.usage = result->usage;
  types::AgentRunOutcome outcome;
  outcome.usage = result->usage;
  outcome.final_text = result->text;
  outcome.output_mode = result->output_mode;
  outcome.reply_bundle = result->reply_bundle;
  for (const auto& out : result->generated_outputs) outcome.generated_outputs.push_back(to_generated_output(out));
  if (!result->screenshot_paths.empty()) outcome.screenshot_path = result->screenshot_paths.front();
  result_ = std::move(outcome);
}

}  // namespace agent::codex_runtime
