#include "platform/launch.hpp"

#include <fmt/core.h>

namespace platform {

namespace {

Result<std::string> null_or(const Status& status) {
  if (!status) return fail(status.error());
  return std::string("null");
}

Result<std::string> unavailable(std::string_view command) {
  return fail(fmt::format("Command {} is not available on this platform", command));
}

}  // namespace

std::optional<Result<std::string>> run_launch_command(std::string_view command, Autostart* autostart,
                                                      Relauncher* relauncher, const std::function<void()>& exit) {
  if (command == "process|restart") {
    if (!relauncher) return unavailable(command);
    relauncher->request();
    if (exit) exit();
    return std::string("null");
  }
  if (!command.starts_with("autostart|")) return std::nullopt;
  if (command != "autostart|enable" && command != "autostart|disable" && command != "autostart|is_enabled") {
    return std::nullopt;
  }
  if (!autostart) return unavailable(command);
  if (command == "autostart|enable") return null_or(autostart->enable());
  if (command == "autostart|disable") return null_or(autostart->disable());
  auto enabled = autostart->is_enabled();
  if (!enabled) return fail(enabled.error());
  return std::string(*enabled ? "true" : "false");
}

}  // namespace platform
