#pragma once
// How the program is started other than by the user: at login, and again
// after it closed (an installed update takes effect that way).
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform {

// Starting the program when the user logs in. Thread-safe.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// A new start of the program once this process is done with its windows.
// `request` only marks it: the caller then ends the event loop, and the
// program's entry calls `relaunch` after the shell has closed. Thread-safe.
class Relauncher {
 public:
  virtual ~Relauncher() = default;
  void request() { requested_ = true; }
  bool requested() const { return requested_.load(); }
  // Replaces this process by a new start of the program; comes back only
  // when that cannot be done.
  virtual Status relaunch() = 0;

 private:
  std::atomic<bool> requested_{false};
};

// The shell's module commands on these ("autostart|enable", "autostart|disable",
// "autostart|is_enabled", "process|restart"): the answer as JSON text, or none
// when `command` is not one of them. A restart calls `exit` after marking the
// request. A facility that is absent answers that the command is not available.
std::optional<Result<std::string>> run_launch_command(std::string_view command, Autostart* autostart,
                                                      Relauncher* relauncher, const std::function<void()>& exit);

}  // namespace platform
