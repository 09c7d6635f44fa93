#pragma once
// One connection to the X server and the small helpers every X11 backend
// needs: atoms, window properties, the window that has the focus, errors of
// one request at a time, and a wait on the connection that a stop can break.
//
// Xlib reports errors through one process-wide handler; ours records the
// errors of our own connections and hands every other connection's (GTK's)
// to the handler that was there before, so GTK keeps its own error policy.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

typedef struct _XDisplay Display;
typedef unsigned long XID;
typedef unsigned long Atom;
typedef unsigned long KeySym;

namespace platform::x11 {

using WindowId = XID;

// STRING properties and selections are Latin-1.
std::string latin1_to_utf8(std::string_view latin1);

// Why global input cannot work in this session, or none when an X server answers.
std::optional<std::string> unavailable_reason();
// The part of that the session's variables tell, without asking a server.
std::optional<std::string> session_unavailable_reason();
// The reason given when no X server answers at $DISPLAY.
std::string display_unanswered_reason();

struct WindowClass {
  std::string instance;  // res_name
  std::string klass;     // res_class
};

// Not thread-safe: each backend owns its connection, or guards it with a mutex.
class Connection {
 public:
  // The display of $DISPLAY; an error text when none answers.
  static Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  WindowId root() const;
  int fd() const;
  Atom atom(const char* name);

  // A property's raw items (8, 16 or 32 bits each, the latter as longs); none
  // when the window or the property is missing.
  struct Property {
    Atom type = 0;
    int format = 0;
    std::string bytes;  // for format 8
    std::vector<unsigned long> items;  // for formats 16 and 32
  };
  std::optional<Property> property(WindowId window, Atom name, Atom type, long max_items = 1 << 20);
  std::optional<std::string> text_property(WindowId window, const char* name);
  std::vector<unsigned long> list_property(WindowId window, const char* name, Atom type);

  std::optional<WindowClass> window_class(WindowId window);
  // _NET_WM_NAME, else WM_NAME.
  std::optional<std::string> window_title(WindowId window);
  std::optional<std::uint32_t> window_pid(WindowId window);
  // The window itself when it carries WM_STATE or WM_CLASS, else its first
  // descendant that does (a window manager's frame around its client).
  WindowId client_window(WindowId window);
  // _NET_ACTIVE_WINDOW where a window manager keeps it, else the top-level
  // client that holds the input focus; 0 when none.
  WindowId active_window();

  // Blocks until the connection has events, `wake` is written, `stop` is
  // requested or `timeout` passes; false once the stop is requested.
  bool wait(std::chrono::milliseconds timeout, std::stop_token stop);
  // The same without a time limit: for a thread with nothing due.
  bool wait(std::stop_token stop);
  // Breaks the current `wait` from another thread.
  void wake();

 private:
  explicit Connection(Display* display);
  bool wait_ms(int timeout_ms, std::stop_token stop);  // -1: no limit
  Display* display_;
  int wake_fd_ = -1;
  std::unordered_map<std::string, Atom> atoms_;
};

// Catches the errors of the requests made on one connection while it lives.
// Used only on the connection's own thread.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to answer every request made so far; the first
  // error's code since the trap was made, 0 when none.
  int sync();
  // The same wait; how many requests since the trap was made failed.
  std::size_t sync_counting();
  // The same wait; how many requests failed, and the serials of the first
  // few thousand of them.
  struct Failures {
    std::size_t count = 0;
    std::vector<unsigned long> serials;
  };
  Failures sync_failed();

 private:
  Connection& connection_;
  unsigned long first_serial_;
};

// The bits of the modifier mask the keys of each kind set on this keyboard.
struct ModifierMasks {
  unsigned shift = 0;
  unsigned control = 0;
  unsigned alt = 0;
  unsigned super = 0;
  unsigned num_lock = 0;
  unsigned caps_lock = 0;
};
ModifierMasks read_modifier_masks(Display* display);

}  // namespace platform::x11
