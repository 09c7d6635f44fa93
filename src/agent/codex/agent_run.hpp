#pragma once
// The agent runs' side of a turn on the local Codex agent: the run's
// configuration, registry and cancel turned into one Codex turn, and its
// result into the run's outcome, usage and traces.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine.hpp"
#include "agent/runner.hpp"
#include "agent/types.hpp"

namespace agent::codex_runtime {

// The sign-in a turn runs with: the managed home for codex_oauth, else the
// configured mode.
std::string turn_auth_mode(std::string_view provider, std::string_view configured);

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
  // Whether a provider may run here; empty: every provider may.
  std::function<bool(std::string_view provider)> available;
};

class AgentRunCodex final : public engine::CodexSide {
 public:
  AgentRunCodex(const runner::RunRequest& request, LocalCodexAgentRun run)
      : request_(request), run_(std::move(run)) {}

  std::optional<std::string> refusal() override;
  void refused(std::string text) override;
  void cancelled_before() override;
  LocalCodexTurnRequest request() override;
  TurnOutcome run_turn(const LocalCodexTurnRequest& request) override;
  void answered(TurnOutcome result) override;

  // The run's outcome, or its error (already shown as an "error" event).
  Result<types::AgentRunOutcome> take_result() { return std::move(result_); }
  // Refused before any turn: there is nothing to store.
  bool was_refused() const { return refused_; }

 private:
  void failed(std::string text);

  const runner::RunRequest& request_;
  LocalCodexAgentRun run_;
  Result<types::AgentRunOutcome> result_ = fail("");
  bool refused_ = false;
};

}  // namespace agent::codex_runtime
