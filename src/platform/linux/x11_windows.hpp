#pragma once
// The focused window and the window stack on X11. The focused application is
// the window in _NET_ACTIVE_WINDOW (or, without a window manager, the
// top-level window that holds the input focus), named by its desktop entry,
// else by its WM_CLASS; the stack is the server's own, front to back, with
// the pop-ups that window managers leave out of their lists (input-method
// candidate windows among them).
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/focus.hpp"
#include "platform/window_list.hpp"
#include "rt/mutex.hpp"

namespace platform::x11 {

// Who a client window belongs to: its process and executable, its WM_CLASS,
// its title, and the application's name and desktop entry id (`app_name`
// and `app_bundle_id`), or its class where no entry names it. `app_name` is
// empty when nothing names the application. Used on the connection's thread.
config::FocusInfo identify_window(Connection& x, WindowId window, const desktop_entries::Installed& entries);

// Thread-safe.
class X11Windows final : public FocusProvider, public WindowList {
 public:
  static Result<std::shared_ptr<X11Windows>> create();
  ~X11Windows() override;

  Result<config::FocusInfo> frontmost_focus() override;
  std::optional<std::string> frontmost_app_name() override;
  // By its WM_CLASS, against the table of the terminals typing knows.
  bool frontmost_is_terminal() override;
  std::optional<std::vector<WindowInfo>> on_screen_windows() override;
  // The process of the focused window, where it names one.
  std::optional<std::uint32_t> focused_pid();

 private:
  explicit X11Windows(std::unique_ptr<Connection> connection);
  rt::Mutex mutex_;
  std::unique_ptr<Connection> connection_ GUARDED_BY(mutex_);
  desktop_entries::Installed entries_;
};

}  // namespace platform::x11
