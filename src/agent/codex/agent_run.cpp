#include "agent/codex/agent_run.hpp"

#include "agent/codex/turn.hpp"
#include "config/llm_catalog.hpp"

namespace agent::codex_runtime {

Result<types::AgentRunOutcome> run_local_codex_agent_run(const runner::RunRequest& request,
                                                         const LocalCodexAgentRun& run) {
  const auto& config = request.config;
  LocalCodexTurnRequest turn;
  turn.text = run.user_message;
  turn.instructions = config.system_prompt;
  turn.model_spec = config.model;
  turn.effort_override = config.codex_reasoning_effort;
  // A managed-sign-in provider always runs in the managed home; the others as configured.
  turn.auth_mode = config::llm_catalog::codex_auth_mode(config.provider) == "managed"
                       ? std::string("managed")
                       : config::llm_catalog::normalize_local_codex_auth_mode(config.codex_auth_mode);
  turn.base_dir = run.config_dir;
  turn.proxy = config.codex_proxy;
  turn.images = config.images;
  if (turn.images.empty() && config.screenshot_base64) {
    turn.images.push_back({*config.screenshot_base64, "", config.screenshot_path});
  }
  turn.bridge = {request.registry, request.context, run.shell, run.run_id, config.event_profile, run.clock,
                 request.cancel, request.respond};
  auto result = run_local_codex_turn(turn, {run.tool_traces, run.codex_traces});
  if (!result) return fail(result.error());
  if (run.usage) *run.usage = result->usage;
  types::AgentRunOutcome outcome;
  outcome.usage = result->usage;
  outcome.final_text = result->text;
  outcome.output_mode = result->output_mode;
  outcome.reply_bundle = result->reply_bundle;
  for (const auto& out : result->generated_outputs) outcome.generated_images.push_back(out.path.string());
  if (!result->screenshot_paths.empty()) outcome.screenshot_path = result->screenshot_paths.front();
  return outcome;
}

}  // namespace agent::codex_runtime
