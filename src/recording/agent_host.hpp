#pragma once
// What the voice assistant's agent runs reach of the running program: the
// shared flags of the recording session, the lab gates, the agent log window
// and the configuration directory; and Escape as the run's cancel.
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "agent/runner.hpp"
#include "recording/recording_context.hpp"

namespace recording {

// The host of a voice-assistant run on `app`: the session's agent-running
// flag, the debug switch and log-window gate, the window itself, the
// trace-viewer gate, the configuration directory and the local Codex gate.
class AgentRunHost final : public agent::runner::RunHost {
 public:
  explicit AgentRunHost(AppHandle app) : app_(std::move(app)) {}

  std::shared_ptr<agent::cancel::AssistantRunSlot> assistant_run() const override;
  std::pair<bool, bool> debug_and_log_window() const override;
  Status show_log_window() const override;
  bool trace_viewer_available() const override;
  Result<std::filesystem::path> config_dir() const override;
  bool local_codex_available(std::string_view provider) const override;

 private:
  AppHandle app_;
};

// Shows the agent log window at the start of a voice-assistant request and
// announces the task, when the user may see the window; true when shown.
bool start_agent_log_window_if_available(const AppHandle& app, std::string_view task);

// Escape while the assistant runs: the session's cancel token, guarded by its
// agent-running flag and the text insertion flag.
bool try_trigger_agent_cancel_from_esc(const AppHandle& app);

}  // namespace recording
