#pragma once
// The voice assistant's run on the local Codex agent: the run's
// configuration, registry and cancel turned into one Codex turn, and its
// result into the run's outcome.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/runner.hpp"
#include "agent/types.hpp"

namespace agent::codex_runtime {

// What the run start lends the turn; the lists are the run record's.
struct LocalCodexAgentRun {
  platform::Shell* shell = nullptr;
  std::shared_ptr<rt::Clock> clock;
  std::string run_id;
  std::filesystem::path config_dir;
  std::string user_message;
  types::SessionUsage* usage = nullptr;
  std::vector<types::ToolExecutionTrace>* tool_traces = nullptr;
  std::vector<types::LocalCodexTraceEvent>* codex_traces = nullptr;
};

Result<types::AgentRunOutcome> run_local_codex_agent_run(const runner::RunRequest& request,
                                                         const LocalCodexAgentRun& run);

}  // namespace agent::codex_runtime
