#include "config/store/lab_gates.hpp"

#include "base/build_info.hpp"
#include "config/llm_catalog.hpp"
#include "config/store/app_state.hpp"
#include "config/store/asr_accessors.hpp"
#include "config/text.hpp"

namespace config {

bool agent_trace_viewer_available(AppState& state) {
  if (build_info::current_flavor().value == build_info::BuildFlavor::Internal) return true;
  auto token = state.session_token->get();
  if (!token || token->empty()) return false;
  return state.config->with([](const AppConfig& c) { return has_lab_feature_grant(c, kAgentTraceViewerFeature); });
}

AgentLogWindowGate agent_log_window_gate(AppState& state) {
  return state.config->with([&](const AppConfig& c) {
    auto token = state.session_token->get();
    const bool signed_in = token && !token->empty();
    const bool debug = c.debug_mode.value_or(false);
    return AgentLogWindowGate{debug,
                              signed_in && has_lab_feature_grant(c, kAgentLogWindowFeature) && debug};
  });
}

bool local_codex_provider_available(AppState& state, std::string_view provider) {
  const auto* row = llm_catalog::find_loose(provider);
  return !row || !row->managed_sign_in || managed_codex_sign_in_available(state);
}

bool managed_codex_sign_in_available(AppState& state) {
  auto token = state.session_token->get();
  if (!token || token->empty()) return false;
  return state.config->with([](const AppConfig& c) { return has_lab_feature_grant(c, kLocalCodexRuntimeFeature); });
}

}  // namespace config
