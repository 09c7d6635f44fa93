#pragma once
// The program commands whose bodies live in the shell: windows, build and
// edition information, the update check, the install record, dock and quit.
// The command layer hands these names here; `run` uses this table alone until
// the command layer exists.
#include <optional>
#include <string>
#include <string_view>

#include "app/startup.hpp"
#include "base/result.hpp"
#include "platform/shell.hpp"
#include "shell/update_check.hpp"

namespace shell_commands {

struct Dependencies {
  const startup::Services* services = nullptr;
  UpdateCheckSettings update_settings = default_update_check_settings();
  std::vector<std::string> args;  // the process's arguments
  // Puts a verified package in place; the desktop build supplies it. Without
  // one, "download_and_install_update" fails before downloading anything.
  updater::Installer installer;
};

// nullopt when `request.command` is not one of the shell's commands; otherwise
// the result as JSON text or the error text.
std::optional<Result<std::string>> handle(platform::Shell& shell, const platform::InvokeRequest& request,
                                          const Dependencies& deps);

}  // namespace shell_commands
