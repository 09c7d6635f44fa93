#include "platform/linux/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/core.h>

#include "rt/mutex.hpp"

namespace platform::x11 {

namespace {

// The first error of each of our connections since its trap began, and the
// serials of the requests that failed (the first kMaxFailedSerials).
constexpr std::size_t kMaxFailedSerials = 4096;
struct ErrorSlot {
  unsigned long from_serial = 0;
  int code = 0;
  std::size_t errors = 0;
  bool trapping = false;
  std::vector<unsigned long> failed;
};

struct ErrorRegistry {
  rt::Mutex mutex;
  std::unordered_map<Display*, ErrorSlot> slots GUARDED_BY(mutex);
  XErrorHandler previous GUARDED_BY(mutex) = nullptr;
};

// Xlib has one error handler for the whole process, so the record of which of
// our connections is trapping is process-wide too. Never destroyed: a
// connection may close while the process exits.
ErrorRegistry& registry() {
  static auto* errors = new ErrorRegistry();
  return *errors;
}

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    auto it = r.slots.find(display);
    if (it != r.slots.end()) {
      auto& slot = it->second;
      if (slot.trapping && event->serial >= slot.from_serial) {
        if (slot.code == 0) slot.code = event->error_code;
        ++slot.errors;
        if (slot.failed.size() < kMaxFailedSerials) slot.failed.push_back(event->serial);
      }
      // An error outside a trap is a window that went away meanwhile: the
      // query that made it answers "missing", which is all it can mean.
      return 0;
    }
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

// (Re)installs our handler: GTK swaps in its own around its own traps and
// puts back what it found, so ours can be gone for a moment.
void ensure_handler() {
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  XErrorHandler current = XSetErrorHandler(on_x_error);
  if (current != on_x_error) r.previous = current;
}

}  // namespace

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> session_unavailable_reason() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::string_view(session) == "wayland") {
    return "this is a Wayland session, where one application cannot see or send another's input";
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return "no X11 display (DISPLAY is not set)";
  return std::nullopt;
}

std::string display_unanswered_reason() {
  const char* display = std::getenv("DISPLAY");
  return fmt::format("the X11 display {} does not answer", display ? display : "");
}

std::optional<std::string> unavailable_reason() {
  if (auto reason = session_unavailable_reason()) return reason;
  Display* probe = XOpenDisplay(nullptr);
  if (probe == nullptr) return display_unanswered_reason();
  XCloseDisplay(probe);
  return std::nullopt;
}

Result<std::unique_ptr<Connection>> Connection::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    return fail(fmt::format("Cannot open the X11 display {}", name ? name : "(DISPLAY is not set)"));
  }
  {
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    r.slots[display] = ErrorSlot{};
  }
  ensure_handler();
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Connection::~Connection() {
  XCloseDisplay(display_);
  {
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    r.slots.erase(display_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

WindowId Connection::root() const { return DefaultRootWindow(display_); }

int Connection::fd() const { return ConnectionNumber(display_); }

Atom Connection::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  Atom a = XInternAtom(display_, name, False);
  atoms_.emplace(name, a);
  return a;
}

std::optional<Connection::Property> Connection::property(WindowId window, Atom name, Atom type, long max_items) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, name, 0, max_items, False, type, &actual, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  if (actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  if (data != nullptr) {
    if (format == 8) {
      p.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 16) {
      auto* v = reinterpret_cast<const short*>(data);
      for (unsigned long i = 0; i < count; ++i) p.items.push_back(static_cast<unsigned short>(v[i]));
    } else if (format == 32) {
      auto* v = reinterpret_cast<const unsigned long*>(data);
      p.items.assign(v, v + count);
    }
    XFree(data);
  }
  return p;
}

std::optional<std::string> Connection::text_property(WindowId window, const char* name) {
  auto p = property(window, atom(name), AnyPropertyType);
  if (!p || p->format != 8) return std::nullopt;
  return p->bytes;
}

std::vector<unsigned long> Connection::list_property(WindowId window, const char* name, Atom type) {
  auto p = property(window, atom(name), type);
  if (!p || p->format != 32) return {};
  return p->items;
}

std::optional<WindowClass> Connection::window_class(WindowId window) {
  auto bytes = text_property(window, "WM_CLASS");
  if (!bytes) return std::nullopt;
  // Two NUL-terminated strings: instance, then class.
  WindowClass c;
  auto nul = bytes->find('\0');
  c.instance = bytes->substr(0, nul);
  if (nul != std::string::npos) {
    auto rest = bytes->substr(nul + 1);
    c.klass = rest.substr(0, rest.find('\0'));
  }
  return c;
}

std::optional<std::string> Connection::window_title(WindowId window) {
  if (auto p = property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")); p && p->format == 8) return p->bytes;
  // WM_NAME: Latin-1 (STRING) or UTF-8 in practice; compound text is rare.
  auto p = property(window, XA_WM_NAME, AnyPropertyType);
  if (!p || p->format != 8) return std::nullopt;
  if (p->type != XA_STRING) return p->bytes;
  return latin1_to_utf8(p->bytes);
}

std::optional<std::uint32_t> Connection::window_pid(WindowId window) {
  auto pids = list_property(window, "_NET_WM_PID", XA_CARDINAL);
  if (pids.empty() || pids.front() == 0) return std::nullopt;
  return static_cast<std::uint32_t>(pids.front());
}

WindowId Connection::client_window(WindowId window) {
  if (window == None || window == root()) return None;
  const Atom wm_state = atom("WM_STATE");
  // Breadth first, a few levels: frames nest their client shallowly.
  std::vector<WindowId> level{window};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<WindowId> next;
    for (WindowId w : level) {
      if (property(w, wm_state, AnyPropertyType, 1) || window_class(w)) return w;
      Window root_return, parent, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, w, &root_return, &parent, &children, &count) && children != nullptr) {
        next.insert(next.end(), children, children + count);
        XFree(children);
      }
    }
    level = std::move(next);
  }
  return None;
}

WindowId Connection::active_window() {
  auto active = list_property(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active.front() != None) return active.front();
  // No window manager: walk up from the focus to the root's child, then down
  // to its client.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  if (focus == None || focus == PointerRoot || focus == root()) return None;
  Window w = focus;
  for (int i = 0; i < 64; ++i) {
    if (property(w, atom("WM_STATE"), AnyPropertyType, 1) || window_class(w)) return w;
    Window root_return, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, w, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root() || parent == None) return client_window(w);
    w = parent;
  }
  return None;
}

bool Connection::wait(std::chrono::milliseconds timeout, std::stop_token stop) {
  return wait_ms(static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)), std::move(stop));
}

bool Connection::wait(std::stop_token stop) { return wait_ms(-1, std::move(stop)); }

bool Connection::wait_ms(int timeout_ms, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (XPending(display_) > 0) return true;
  std::stop_callback on_stop(stop, [this] { wake(); });
  pollfd fds[2] = {{fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  ::poll(fds, 2, timeout_ms);
  if (fds[1].revents & POLLIN) {
    std::uint64_t drained = 0;
    (void)!::read(wake_fd_, &drained, sizeof drained);
  }
  return !stop.stop_requested();
}

void Connection::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

ErrorTrap::ErrorTrap(Connection& connection) : connection_(connection), first_serial_(NextRequest(connection.get())) {
  ensure_handler();
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  auto& slot = r.slots[connection_.get()];
  slot = ErrorSlot{first_serial_, 0, 0, true, {}};
}

ErrorTrap::~ErrorTrap() {
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  auto it = r.slots.find(connection_.get());
  if (it != r.slots.end()) it->second.trapping = false;
}

int ErrorTrap::sync() {
  XSync(connection_.get(), False);
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  return r.slots[connection_.get()].code;
}

std::size_t ErrorTrap::sync_counting() {
  XSync(connection_.get(), False);
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  return r.slots[connection_.get()].errors;
}

ErrorTrap::Failures ErrorTrap::sync_failed() {
  XSync(connection_.get(), False);
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  const auto& slot = r.slots[connection_.get()];
  return {slot.errors, slot.failed};
}

ModifierMasks read_modifier_masks(Display* display) {
  ModifierMasks masks;
  masks.shift = ShiftMask;
  masks.control = ControlMask;
  masks.caps_lock = LockMask;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return masks;
  for (int mod = 3; mod < 8; ++mod) {  // Mod1 to Mod5
    for (int k = 0; k < map->max_keypermod; ++k) {
      KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
      if (code == 0) continue;
      const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
      const unsigned bit = 1u << mod;
      if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L) masks.alt |= bit;
      if (sym == XK_Super_L || sym == XK_Super_R) masks.super |= bit;
      if (sym == XK_Num_Lock) masks.num_lock |= bit;
    }
  }
  XFreeModifiermap(map);
  if (masks.alt == 0) masks.alt = Mod1Mask;
  if (masks.super == 0) masks.super = Mod4Mask;
  return masks;
}

}  // namespace platform::x11
