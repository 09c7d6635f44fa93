#pragma once
// Plugs the subsystems that exist into the start-up sequence and answers the
// few commands the pages need before the command layer takes them over.
#include <string>

#include "app/startup.hpp"
#include "base/result.hpp"
#include "config/store/commands.hpp"
#include "platform/shell.hpp"

namespace app_services {

// The start-up services of this process. The application state they create
// lives until the process ends.
startup::Services make_services();

// What a configuration save does to running subsystems, as far as they are
// plugged in here (the proxy setting of the shared HTTP clients).
config::ConfigSideEffects config_side_effects();

// "get_config", "refresh_http_client" and "show_main_window"; every other
// name is "Command {} not found".
Result<std::string> invoke(const platform::InvokeRequest& request);

}  // namespace app_services
