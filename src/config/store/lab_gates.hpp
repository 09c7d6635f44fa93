#pragma once
// Gates of the lab features that belong to the running program rather than to
// one subsystem's settings.
#include <string_view>

namespace config {

struct AppState;

inline constexpr std::string_view kAgentTraceViewerFeature = "labs.agent_trace_viewer";
inline constexpr std::string_view kAgentLogWindowFeature = "labs.agent_log_window";

// Whether agent runs are stored as run records and may be shown: always in an
// internal build; otherwise only for a signed-in user who holds the lab
// feature. Takes the session lock, releases it, then the configuration lock.
bool agent_trace_viewer_available(AppState& state);

struct AgentLogWindowGate {
  bool debug_mode = false;
  bool available = false;  // signed in, holding the lab feature, with debug mode on
};
// Read under the configuration lock with the session lock inside it; the
// build flavour plays no part.
AgentLogWindowGate agent_log_window_gate(AppState& state);

inline constexpr std::string_view kLocalCodexRuntimeFeature = "labs.local_codex_runtime";

// Whether a provider may run now: one that signs the local Codex agent in
// through the system's managed home (trimmed, any case) needs a signed-in
// user holding the local Codex lab feature; every other provider passes.
// Same locks as above.
bool local_codex_provider_available(AppState& state, std::string_view provider);
// The managed sign-in's half of that gate: a signed-in user holding the lab feature.
bool managed_codex_sign_in_available(AppState& state);

}  // namespace config
