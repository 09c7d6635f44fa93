#include "recording/agent_host.hpp"

#include <nlohmann/json.hpp>

#include "agent/cancel.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/lab_gates.hpp"
#include "platform/shell.hpp"
#include "shell/ui_utils.hpp"

namespace recording {

std::shared_ptr<agent::cancel::AssistantRunSlot> AgentRunHost::assistant_run() const {
  return app_->session->assistant.run;
}

std::pair<bool, bool> AgentRunHost::debug_and_log_window() const {
  auto gate = config::agent_log_window_gate(const_cast<config::AppState&>(app_->state));
  return {gate.debug_mode, gate.available};
}

Status AgentRunHost::show_log_window() const {
  if (app_->shell == nullptr) return fail("no shell");
  return ui_utils::show_agent_log_window(*app_->shell, *app_->agent_log_shows);
}

bool AgentRunHost::trace_viewer_available() const {
  return config::agent_trace_viewer_available(const_cast<config::AppState&>(app_->state));
}

Result<std::filesystem::path> AgentRunHost::config_dir() const { return config::get_config_dir(); }

bool AgentRunHost::local_codex_available(std::string_view provider) const {
  return config::local_codex_provider_available(const_cast<config::AppState&>(app_->state), provider);
}

bool start_agent_log_window_if_available(const AppHandle& app, std::string_view task) {
  auto gate = config::agent_log_window_gate(const_cast<config::AppState&>(app->state));
  if (!gate.available || app->shell == nullptr) return false;
  if (auto shown = ui_utils::show_agent_log_window(*app->shell, *app->agent_log_shows); !shown) {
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
