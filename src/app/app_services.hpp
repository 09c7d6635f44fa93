#pragma once
// Plugs the subsystems that exist into the start-up sequence and answers the
// few commands the pages need before the command layer takes them over.
#include <optional>
#include <string>

#include "app/startup.hpp"
#include "base/result.hpp"
#include "config/store/commands.hpp"
#include "platform/desktop.hpp"
#include "platform/shell.hpp"

namespace app_services {

// The start-up services of this process. The application state they create
// lives until the process ends. With a desktop that has global taps, the
// keyboard and mouse monitors run on them; `input_unavailable` says why the
// desktop has none (logged once at start-up, the monitor commands' answer).
startup::Services make_services(platform::Desktop desktop = {},
                                std::optional<std::string> input_unavailable = std::nullopt);

// What a configuration save does to running subsystems, as far as they are
// plugged in here (the keyboard and mouse monitors, the proxy setting of the
// shared HTTP clients).
config::ConfigSideEffects config_side_effects();

// "get_config", "save_config", "refresh_http_client", "show_main_window", the
// input monitors' "init_keyboard_monitor", "restart_keyboard_monitor",
// "init_mouse_monitor" and "stop_mouse_monitor", the history commands
// (history_commands), the memory, skill and attachment commands
// (app/memory_commands) and the correction core's "test_ai_correction" and
// "list_openrouter_model_endpoints"; every other name is "Command {} not
// found".
Result<std::string> invoke(const platform::InvokeRequest& request);

}  // namespace app_services
