#pragma once
// The screen-capture bridge on X11. Windows come from the server's stacking
// order, front to back, named by _NET_WM_PID, _NET_WM_NAME and WM_CLASS (the
// desktop entry's id, else the class, standing in for a bundle id); displays
// are the XRandR monitors, else the root window. Frames are 32-bit RGBA,
// read with XShm where the server offers it, else XGetImage: a window's own
// pixels through XComposite where a compositor redirects it, else the part
// of the screen it covers. Focus is _NET_ACTIVE_WINDOW, the pointer
// XQueryPointer. The installed applications are the desktop entries, their
// icons drawn from the icon theme. X11 asks no permission to capture.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/screen_capture.hpp"
#include "rt/mutex.hpp"

namespace platform::x11 {

class Connection;

// Thread-safe.
class X11ScreenCapture final : public ScreenCaptureBridge {
 public:
  struct Options {
    bool use_shm = true;  // off: every frame through XGetImage
    // The icon theme to draw with; empty: the toolkit's default.
    std::string icon_theme;
  };
  static Result<std::shared_ptr<X11ScreenCapture>> create(Options options);
  ~X11ScreenCapture() override;

  NativeJson shareable_content_json() override;
  NativeFrame capture_display(std::uint32_t display_id) override;
  NativeFrame capture_window(std::uint32_t window_id) override;
  NativeJson frontmost_focus_info_json() override;
  NativeJson installed_apps_json() override;
  NativeJson app_icon_data_url_json(std::string_view path) override;
  std::optional<PointerPosition> pointer_position() override;
  bool capture_access() override { return true; }
  Status request_capture_access() override { return {}; }

  // Whether frames go through XShm on this server. A failed capture turns it
  // off under the lock, so it is read under the lock too.
  bool uses_shm() const {
    rt::MutexLock lock(mutex_);
    return shm_;
  }

 private:
  X11ScreenCapture(std::unique_ptr<Connection> connection, Options options);
  struct Area {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
  };
  NativeFrame capture_root_area(Area area) REQUIRES(mutex_);
  // The shared memory XShm reads into, kept from one capture to the next: a
  // fresh segment would cost both sides a page fault on every page.
  struct SharedSegment;
  bool reserve_segment(std::size_t bytes) REQUIRES(mutex_);
  void release_segment() REQUIRES(mutex_);

  mutable rt::Mutex mutex_;
  std::unique_ptr<Connection> connection_ GUARDED_BY(mutex_);
  Options options_;  // set once, by the constructor
  bool shm_ GUARDED_BY(mutex_) = false;
  // Set once, by the constructor.
  bool randr_ = false;
  bool composite_ = false;
  std::unique_ptr<SharedSegment> segment_ GUARDED_BY(mutex_);
  // Read once, on the first window a capture names.
  desktop_entries::Installed entries_;
};

// The bridge of this desktop: X11 where a server answers (and the session is
// not Wayland), else one whose every call answers kScreenCaptureUnavailable.
// It connects to the server on its first call. Call on the main thread after
// the toolkit has started: the icon theme is read from its settings.
std::shared_ptr<ScreenCaptureBridge> make_screen_capture();

}  // namespace platform::x11
