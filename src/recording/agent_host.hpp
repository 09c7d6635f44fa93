#pragma once
// What the voice assistant's agent runs reach of the running program: the
// shared flags of the recording session, the lab gates, the agent log window
// and the configuration directory; and Escape as the run's cancel.
#include <string_view>

#include "agent/runner.hpp"
#include "recording/recording_context.hpp"

namespace recording {

// The host of a voice-assistant run: the session's agent-running flag, the
// debug switch and log-window gate, the window itself, the trace-viewer gate
// and the configuration directory.
agent::runner::RunHost agent_run_host(const AppHandle& app);

// Shows the agent log window at the start of a voice-assistant request and
// announces the task, when the user may see the window; true when shown.
bool start_agent_log_window_if_available(const AppHandle& app, std::string_view task);

// Escape while the assistant runs: the session's cancel token, guarded by its
// agent-running flag and the text insertion flag.
bool try_trigger_agent_cancel_from_esc(const AppHandle& app);

}  // namespace recording
