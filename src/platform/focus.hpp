#pragma once
// The frontmost application and its focused window.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/focus_info.hpp"

namespace platform {

class FocusProvider {
 public:
  virtual ~FocusProvider() = default;
  // The frontmost application and window; an error text when it cannot be told.
  virtual Result<config::FocusInfo> frontmost_focus() = 0;
  // The frontmost application's display name, if any.
  virtual std::optional<std::string> frontmost_app_name() = 0;
  // Whether the focused window is a terminal: a program runs in it, and
  // keystrokes and pastes reach that program (Ctrl+C interrupts it, a line
  // break runs a command).
  virtual bool frontmost_is_terminal() { return false; }
};

}  // namespace platform
