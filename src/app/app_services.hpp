#pragma once
// Plugs the subsystems that exist into the start-up sequence and answers the
// few commands the pages need before the command layer takes them over.
#include <string>

#include "app/startup.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"

namespace app_services {

// The start-up services of this process. The application state they create
// lives until the process ends.
startup::Services make_services();

// "get_config", "show_main_window" and the memory, skill and attachment
// commands (app/memory_commands); every other name is "Command {} not found".
Result<std::string> invoke(const platform::InvokeRequest& request);

}  // namespace app_services
