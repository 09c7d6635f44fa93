#pragma once
// The primary selection of the tests' user: another application that owns it
// with a text (as one does where the user selected that text) and serves it
// on a thread of its own, and a reader of whatever a selection holds now.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace test_support {

class SelectionOwner {
 public:
  // Owns `selection` (e.g. "PRIMARY") with `text` as UTF8_STRING until dropped
  // or until another client takes it.
  SelectionOwner(const std::string& display, const char* selection, std::string text)
      : display_(XOpenDisplay(display.c_str())), text_(std::move(text)) {
    if (!display_) return;
    selection_ = XInternAtom(display_, selection, False);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    owned_ = XGetSelectionOwner(display_, selection_) == window_;
    XSync(display_, False);
    thread_ = std::thread([this] { serve(); });
  }
  ~SelectionOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) XCloseDisplay(display_);
  }
  bool owned() const { return owned_; }

 private:
  void serve() {
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom targets = XInternAtom(display_, "TARGETS", False);
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest) continue;
        const auto& request = event.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        const Atom property = request.property != None ? request.property : request.target;
        if (request.target == targets) {
          Atom offered[] = {targets, utf8, XA_STRING};
          XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(offered), 3);
          reply.xselection.property = property;
        } else if (request.target == utf8 || request.target == XA_STRING) {
          XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
          reply.xselection.property = property;
        }
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  Display* display_;
  std::string text_;
  Atom selection_ = None;
  Window window_ = None;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The UTF-8 text `selection` holds now; none when it has no owner or no text.
inline std::optional<std::string> selection_text(const std::string& display_name, const char* selection) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return std::nullopt;
  const Atom atom = XInternAtom(display, selection, False);
  std::optional<std::string> out;
  if (XGetSelectionOwner(display, atom) != None) {
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const Atom property = XInternAtom(display, "TEST_SELECTION", False);
    XConvertSelection(display, atom, XInternAtom(display, "UTF8_STRING", False), property, window, CurrentTime);
    XFlush(display);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    XEvent event;
    bool notified = false;
    while (!notified && std::chrono::steady_clock::now() < until) {
      if (XCheckTypedWindowEvent(display, window, SelectionNotify, &event)) {
        notified = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (notified && event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
          data != nullptr) {
        out = std::string(reinterpret_cast<char*>(data), count);
        XFree(data);
      }
    }
  }
  XCloseDisplay(display);
  return out;
}

}  // namespace test_support
