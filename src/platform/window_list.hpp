#pragma once
// The on-screen window list, front to back. A field the window server left out
// (or gave in an unexpected form) is absent.
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct WindowBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct WindowInfo {
  std::optional<bool> is_onscreen;
  std::optional<double> alpha;
  std::optional<WindowBounds> bounds;
  std::optional<std::string> owner_name;
  std::optional<std::string> window_name;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The on-screen windows without desktop elements; nullopt when the list
  // cannot be had.
  virtual std::optional<std::vector<WindowInfo>> on_screen_windows() = 0;
};

}  // namespace platform
