#pragma once
// Gates of the lab features that belong to the running program rather than to
// one subsystem's settings.
#include <string_view>

namespace config {

struct AppState;

inline constexpr std::string_view kAgentTraceViewerFeature = "labs.agent_trace_viewer";

// Whether agent runs are stored as run records and may be shown: always in an
// internal build; otherwise only for a signed-in user who holds the lab
// feature. Takes the session lock, releases it, then the configuration lock.
bool agent_trace_viewer_available(AppState& state);

}  // namespace config
