#include "recording/agent_host.hpp"

#include <nlohmann/json.hpp>

#include "agent/cancel.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/lab_gates.hpp"
#include "platform/shell.hpp"
#include "shell/ui_utils.hpp"

namespace recording {

agent::runner::RunHost agent_run_host(const AppHandle& app) {
  agent::runner::RunHost host;
  host.assistant_run = app->session->assistant.run;
  host.debug_and_log_window = [app] {
    auto gate = config::agent_log_window_gate(const_cast<config::AppState&>(app->state));
    return std::pair{gate.debug_mode, gate.available};
  };
  host.show_log_window = [app]() -> Status {
    if (app->shell == nullptr) return fail("no shell");
    return ui_utils::show_agent_log_window(*app->shell);
  };
  host.trace_viewer_available = [app] {
    return config::agent_trace_viewer_available(const_cast<config::AppState&>(app->state));
  };
  host.config_dir = [] { return config::get_config_dir(); };
  host.local_codex_available = [app](std::string_view provider) {
    return config::local_codex_provider_available(const_cast<config::AppState&>(app->state), provider);
  };
  return host;
}

bool start_agent_log_window_if_available(const AppHandle& app, std::string_view task) {
  auto gate = config::agent_log_window_gate(const_cast<config::AppState&>(app->state));
  if (!gate.available || app->shell == nullptr) return false;
  if (auto shown = ui_utils::show_agent_log_window(*app->shell); !shown) {
    logging::warn("[Agent] Failed to show agent log window early: {}", shown.error());
    return false;
  }
  agent::runner::emit_event(app->shell, agent::types::event::TaskStart{std::string(task)},
                            agent::types::AgentRunProfile::VoiceAssistant, std::nullopt);
  return true;
}

bool try_trigger_agent_cancel_from_esc(const AppHandle& app) {
  return agent::cancel::try_trigger_agent_cancel_from_esc(
      {app->shell, app->session->assistant.run, app->state.is_injecting});
}

}  // namespace recording
