#pragma once
// A plain X11 client for the tests: another application the user types in,
// and the user's own keyboard and mouse (XTest).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "support/wait.hpp"

namespace test_support {

// Shows `pixels` (w by h, 32 bits each) as the root window's background, so
// the picture stays on the screen for whoever reads it. False when the server
// would not take the image.
inline bool paint_root_background(Display* d, std::vector<std::uint32_t>& pixels, int w, int h) {
  const int screen = DefaultScreen(d);
  const auto depth = static_cast<unsigned>(DefaultDepth(d, screen));
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), depth, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()),
                               static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
  if (image == nullptr) return false;
  Pixmap pixmap = XCreatePixmap(d, DefaultRootWindow(d), static_cast<unsigned>(w), static_cast<unsigned>(h), depth);
  XPutImage(d, pixmap, DefaultGC(d, screen), image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  image->data = nullptr;  // the vector's
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(d, DefaultRootWindow(d), pixmap);
  XClearWindow(d, DefaultRootWindow(d));
  XFreePixmap(d, pixmap);
  XSync(d, False);
  return true;
}

// What an X11 client (another application the user types in) sees.
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (display_) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }

  // The first window, top-down, whose WM_NAME is `title`.
  Window find(const std::string& title) {
    return tolerating_errors([&] { return find_in(DefaultRootWindow(display_), title); });
  }

  // Where `w` is on the screen and how large it is, as the user sees it.
  struct Frame {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::optional<Frame> frame(Window w) {
    return tolerating_errors([&]() -> std::optional<Frame> {
      XWindowAttributes attrs;
      if (!XGetWindowAttributes(display_, w, &attrs)) return std::nullopt;
      int x = 0, y = 0;
      Window child = None;
      if (!XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) return std::nullopt;
      return Frame{x, y, attrs.width, attrs.height};
    });
  }

  bool viewable(Window w) {
    return tolerating_errors([&] {
      XWindowAttributes attrs;
      return XGetWindowAttributes(display_, w, &attrs) && attrs.map_state == IsViewable;
    });
  }

  Window focus() {
    Window focused = None;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused;
  }

  std::vector<Atom> atoms(Window w, const char* property) {
    return tolerating_errors([&] { return atoms_of(w, property); });
  }
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  // A plain top-level window of another application, mapped and raised.
  Window create_window(const char* title, int x, int y, unsigned width, unsigned height, long events = 0) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, 0, 0xffffff);
    XStoreName(display_, w, title);
    if (events != 0) XSelectInput(display_, w, events);
    XMapRaised(display_, w);
    XSync(display_, False);
    return w;
  }

  bool window_manager_running() {
    if (display_ == nullptr) return false;
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = XGetWindowProperty(display_, DefaultRootWindow(display_), atom("_NET_SUPPORTING_WM_CHECK"), 0, 1,
                                    False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                 count == 1;
    if (data) XFree(data);
    return found;
  }


  // Keys and buttons as the user's hardware would send them.
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  void button(unsigned int number, bool down) {
    XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
    XSync(display_, False);
  }

  // A window with a class, where key and button events can be watched.
  Window create_class_window(const char* title, const char* instance, const char* klass, int x, int y,
                             unsigned width, unsigned height, bool override_redirect = false) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = override_redirect ? True : False;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    Window w = XCreateWindow(display_, DefaultRootWindow(display_), x, y, width, height, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XStoreName(display_, w, title);
    XClassHint hint{const_cast<char*>(instance), const_cast<char*>(klass)};
    XSetClassHint(display_, w, &hint);
    XMapRaised(display_, w);
    XSync(display_, False);
    return w;
  }

  // The key presses and button presses a window received so far.
  struct Seen {
    std::vector<KeySym> keys;
    std::vector<unsigned int> buttons;
  };
  Seen drain(Window w) {
    Seen seen;
    XSync(display_, False);
    XEvent e;
    while (XCheckWindowEvent(display_, w, KeyPressMask | ButtonPressMask, &e)) {
      if (e.type == KeyPress) seen.keys.push_back(XLookupKeysym(&e.xkey, 0));
      if (e.type == ButtonPress) seen.buttons.push_back(e.xbutton.button);
    }
    return seen;
  }

  // Where a click at (x, y) would go now, for a failing test's message: the
  // top-level windows over that point, top-down, with whether their input
  // region takes it, the one the server finds under the pointer, and whether
  // some client holds the pointer. Moves the pointer there.
  std::string describe_point(int x, int y) {
    return tolerating_errors([&] {
      std::string out = "\n--- at " + std::to_string(x) + "," + std::to_string(y) + " ---\n";
      Window root = DefaultRootWindow(display_);
      XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
      XSync(display_, False);
      Window r, child = None;
      int rx, ry, wx, wy;
      unsigned int mask;
      XQueryPointer(display_, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
      out += "under the pointer: " + name_of(child) + "\n";
      int status = XGrabPointer(display_, root, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      if (status == GrabSuccess) XUngrabPointer(display_, CurrentTime);
      out += std::string("pointer ") + (status == GrabSuccess ? "free" : "grabbed by another client") + "\n";
      Window up, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(display_, root, &r, &up, &children, &count)) return out;
      for (unsigned int i = count; i-- > 0;) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
        if (x < a.x || y < a.y || x >= a.x + a.width || y >= a.y + a.height) continue;
        int n = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(display_, children[i], ShapeInput, &n, &ordering);
        bool takes = false;
        for (int k = 0; k < n; ++k) {
          int lx = x - a.x, ly = y - a.y;
          takes = takes || (lx >= rects[k].x && ly >= rects[k].y && lx < rects[k].x + rects[k].width &&
                            ly < rects[k].y + rects[k].height);
        }
        if (rects) XFree(rects);
        out += "  " + name_of(children[i]) + " at " + std::to_string(a.x) + "," + std::to_string(a.y) + " " +
               std::to_string(a.width) + "x" + std::to_string(a.height) + ", input region of " +
               std::to_string(n) + " rectangles" + (takes ? ", takes the point" : ", passes it on") + "\n";
      }
      if (children) XFree(children);
      return out;
    });
  }

  // The window with the keyboard focus, named by itself or by its nearest
  // named ancestor (a toolkit may focus an inner window), for a failing
  // test's message.
  std::string describe_focus() {
    return tolerating_errors([&] {
      Window w = focus();
      if (w == PointerRoot) return std::string("the window under the pointer");
      for (int depth = 0; w != None && depth < 8; ++depth) {
        if (title_of(w)) break;
        Window root, parent, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, w, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        if (parent == root) break;
        w = parent;
      }
      return name_of(w);
    });
  }

  // Gives `w` the keyboard focus once it is viewable, as a window manager
  // would; false when it never is within `limit`.
  bool focus_when_viewable(Window w, std::chrono::milliseconds limit) {
    if (!wait_until([&] { return viewable(w); }, limit)) return false;
    tolerating_errors([&] {
      XRaiseWindow(display_, w);
      XSetInputFocus(display_, w, RevertToParent, CurrentTime);
      XSync(display_, False);
      return 0;
    });
    return true;
  }

  // Watches the keyboard map changes the server tells every client of; the
  // events of this connection received so far are dropped.
  bool watch_map_changes() {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) return false;
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
    }
    return true;
  }
  // The keyboard map changes since the watch began or the last call. The
  // server tells each change once for each keyboard device it applies to.
  std::size_t map_changes() {
    XSync(display_, False);
    std::map<int, std::size_t> per_device;
    while (XPending(display_) > 0) {
      XEvent e;
      XNextEvent(display_, &e);
      const auto* xkb = reinterpret_cast<const XkbEvent*>(&e);
      if (e.type == xkb_event_ && xkb->any.xkb_type == XkbMapNotify) ++per_device[xkb->map.device];
    }
    std::size_t most = 0;
    for (const auto& [device, count] : per_device) most = std::max(most, count);
    return most;
  }

  // A passive grab of another program; true when the server granted it.
  bool grab_key(KeySym sym, unsigned int modifiers) {
    tolerating_errors([&] {
      return XGrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, DefaultRootWindow(display_), False,
                      GrabModeAsync, GrabModeAsync);
    });
    return !failed_;
  }
  // Whether another program could grab the key now; a grab granted to find
  // out is given back at once.
  bool key_free(KeySym sym, unsigned int modifiers) {
    if (!grab_key(sym, modifiers)) return false;
    XUngrabKey(display_, XKeysymToKeycode(display_, sym), modifiers, DefaultRootWindow(display_));
    XSync(display_, False);
    return true;
  }

 private:
  // Runs `query` with X errors of this connection recorded in failed_ instead
  // of ending the process, Xlib's default: another program's window can go
  // away between two requests (while the tree is walked, or as it quits), and
  // a query about it then means "missing".
  template <typename Query>
  std::invoke_result_t<Query&> tolerating_errors(Query&& query) {
    XSync(display_, False);
    failed_ = false;
    trapping_ = display_;
    auto previous = XSetErrorHandler(record_error);
    previous_ = previous;
    auto result = query();
    XSync(display_, False);
    XSetErrorHandler(previous);
    trapping_ = nullptr;
    return result;
  }
  static int record_error(Display* display, XErrorEvent* event) {
    if (display == trapping_) {
      failed_ = true;
      return 0;
    }
    // Another connection of this process (the backends under test).
    return previous_ ? previous_(display, event) : 0;
  }

  // A window's title: _NET_WM_NAME (UTF-8, as toolkits set it, so a title
  // in Chinese is found) or else WM_NAME; nothing when it has neither.
  std::optional<std::string> title_of(Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      std::string out(reinterpret_cast<char*>(data), count);
      XFree(data);
      if (format == 8) return out;
    }
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name != nullptr) {
      std::string out = name;
      XFree(name);
      return out;
    }
    return std::nullopt;
  }

  // A window's title and id.
  std::string name_of(Window w) {
    if (w == None) return "none";
    const std::string out = title_of(w).value_or("");
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(w));
    return "\"" + out + "\" (" + id + ")";
  }

  std::vector<Atom> atoms_of(Window w, const char* property) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      auto* list = reinterpret_cast<Atom*>(data);
      out.assign(list, list + count);
      XFree(data);
    }
    return out;
  }

  // Only the program's own windows (class "Plinva"): the tray's stand-in
  // window carries the product name too.
  Window find_in(Window parent, const std::string& title) {
    if (auto name = title_of(parent)) {
      bool match = title == *name;
      XClassHint hint{};
      if (match && XGetClassHint(display_, parent, &hint)) {
        match = hint.res_class != nullptr && std::string(hint.res_class) == "Plinva";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (match) return parent;
      }
    }
    Window root, up, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return None;
    Window found = None;
    for (unsigned int i = count; i-- > 0 && found == None;) found = find_in(children[i], title);
    if (children) XFree(children);
    return found;
  }

  Display* display_;
  int xkb_event_ = -1;
  static inline std::atomic<bool> failed_ = false;
  static inline std::atomic<Display*> trapping_ = nullptr;
  static inline std::atomic<XErrorHandler> previous_ = nullptr;
};

}  // namespace test_support
