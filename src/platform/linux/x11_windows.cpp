#include "platform/linux/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <filesystem>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_synthetic_input.hpp"

namespace platform::x11 {

namespace {

std::optional<std::string> executable_of(std::uint32_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  return target.string();
}

}  // namespace

Result<std::shared_ptr<X11Windows>> X11Windows::create() {
  auto connection = Connection::open();
  if (!connection) return fail(connection.error());
  return std::shared_ptr<X11Windows>(new X11Windows(std::move(*connection)));
}

X11Windows::X11Windows(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}

X11Windows::~X11Windows() = default;

config::FocusInfo identify_window(Connection& x, WindowId window, const desktop_entries::Installed& entries) {
  auto window_class = x.window_class(window).value_or(WindowClass{});
  config::FocusInfo info;
  info.window_id = static_cast<std::uint32_t>(window);
  info.window_title = x.window_title(window);
  info.app_pid = x.window_pid(window);
  if (info.app_pid) info.app_executable = executable_of(*info.app_pid);
  if (!window_class.klass.empty()) info.window_class = window_class.klass;
  auto entry = desktop_entries::match(entries.entries(), window_class.klass, window_class.instance,
                                      info.app_executable.value_or(""));
  if (entry) {
    info.app_name = entry->name;
    info.app_bundle_id = entry->id;
  } else if (!window_class.klass.empty()) {
    info.app_name = window_class.klass;
  } else if (info.app_executable) {
    info.app_name = std::filesystem::path(*info.app_executable).filename().string();
  }
  return info;
}

Result<config::FocusInfo> X11Windows::frontmost_focus() {
  rt::MutexLock lock(mutex_);
  const WindowId window = connection_->active_window();
  if (window == 0) return fail("No window has the focus");
  auto info = identify_window(*connection_, window, entries_);
  if (info.app_name.empty()) return fail("The focused window does not name its application");
  return info;
}

std::optional<std::string> X11Windows::frontmost_app_name() {
  auto focus = frontmost_focus();
  if (!focus) return std::nullopt;
  return focus->app_name;
}

bool X11Windows::frontmost_is_terminal() {
  rt::MutexLock lock(mutex_);
  const WindowId window = connection_->active_window();
  if (window == 0) return false;
  auto window_class = connection_->window_class(window);
  return window_class && is_terminal_class(*window_class);
}

std::optional<std::uint32_t> X11Windows::focused_pid() {
  rt::MutexLock lock(mutex_);
  const WindowId window = connection_->active_window();
  if (window == 0) return std::nullopt;
  return connection_->window_pid(window);
}

std::optional<std::vector<WindowInfo>> X11Windows::on_screen_windows() {
  rt::MutexLock lock(mutex_);
  Connection& x = *connection_;
  Display* d = x.get();
  Window root_return, parent, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, x.root(), &root_return, &parent, &children, &count)) return std::nullopt;
  std::vector<Window> stack(children, children + count);
  if (children) XFree(children);

  const Atom desktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  const Atom dock = x.atom("_NET_WM_WINDOW_TYPE_DOCK");
  std::vector<WindowInfo> out;
  // The tree lists the bottom first.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, *it, &attrs) || attrs.map_state != IsViewable || attrs.c_class == InputOnly) continue;
    WindowId client = attrs.override_redirect ? *it : x.client_window(*it);
    if (client == 0) client = *it;
    auto types = x.list_property(client, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (std::find(types.begin(), types.end(), desktop) != types.end() ||
        std::find(types.begin(), types.end(), dock) != types.end()) {
      continue;
    }
    WindowInfo info;
    info.is_onscreen = true;
    info.bounds = WindowBounds{static_cast<double>(attrs.x), static_cast<double>(attrs.y),
                               static_cast<double>(attrs.width), static_cast<double>(attrs.height)};
    if (auto c = x.window_class(client)) info.owner_name = !c->klass.empty() ? c->klass : c->instance;
    info.window_name = x.window_title(client);
    for (WindowId w : {client, static_cast<WindowId>(*it)}) {
      auto value = x.list_property(w, "_NET_WM_WINDOW_OPACITY", XA_CARDINAL);
      if (!value.empty()) {
        info.alpha = static_cast<double>(value.front() & 0xFFFFFFFFul) / 4294967295.0;
        break;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace platform::x11
