#include "platform/linux/x11_screen_capture.hpp"

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_windows.hpp"
#include "platform/linux/xdg_app_catalog.hpp"
// X11 last: its macros (Bool, Status, None) would rename words of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>

namespace platform::x11 {

namespace {

using nlohmann::json;

// Layers as the matching rules rank them: ordinary windows at 0, pop-ups
// (menus, tool tips) and panels above.
constexpr int kLayerNormal = 0;
constexpr int kLayerAbove = 3;
constexpr int kLayerDock = 20;
constexpr int kLayerPopup = 101;

NativeJson answer(const json& value) {
  // Titles are other programs' bytes: invalid UTF-8 becomes U+FFFD, never a throw.
  return {value.dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt};
}

NativeJson json_error(std::string text) { return {std::nullopt, std::move(text)}; }

NativeFrame frame_error(std::string text) {
  NativeFrame frame;
  frame.error = std::move(text);
  return frame;
}

bool has(const std::vector<unsigned long>& items, Atom a) { return std::find(items.begin(), items.end(), a) != items.end(); }

// A row of the server's native 32-bit pixels (0xAARRGGBB, little-endian) as
// R, G, B, A bytes, `fill` or'd into each: red and blue change places while
// copying, four pixels at a time, so no second pass over the frame is needed.
void native_row_to_rgba(const std::uint8_t* src, std::uint8_t* dst, unsigned count, std::uint32_t fill) {
  using Quad = std::uint32_t __attribute__((vector_size(16)));
  const auto swap = [fill](auto v) { return (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16) | fill; };
  unsigned x = 0;
  for (; x + 4 <= count; x += 4) {
    Quad v;
    std::memcpy(&v, src + 4 * x, sizeof v);
    v = swap(v);
    std::memcpy(dst + 4 * x, &v, sizeof v);
  }
  for (; x < count; ++x) {
    std::uint32_t v;
    std::memcpy(&v, src + 4 * x, 4);
    v = swap(v);
    std::memcpy(dst + 4 * x, &v, 4);
  }
}

// Copies an image into tightly packed R, G, B, A rows. A depth-24 image's
// fourth byte is padding and becomes opaque; a depth-32 one carries
// premultiplied alpha, undone here.
NativeFrame frame_of(XImage* image, int depth) {
  static_assert(std::endian::native == std::endian::little, "native pixels are read as little-endian words");
  NativeFrame frame;
  const unsigned w = static_cast<unsigned>(image->width), h = static_cast<unsigned>(image->height);
  frame.width = w;
  frame.height = h;
  frame.order = PixelOrder::rgba;
  frame.data = byte_buffer::ByteBuffer::for_overwrite(static_cast<std::size_t>(w) * h * 4);
  const bool native = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  std::uint8_t* out = frame.data.data();
  if (native) {
    const std::uint32_t fill = depth == 32 ? 0 : 0xFF000000u;
    for (unsigned y = 0; y < h; ++y) {
      native_row_to_rgba(reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::size_t>(y) * image->bytes_per_line,
                         out + static_cast<std::size_t>(y) * w * 4, w, fill);
    }
  } else {
    // Any other layout (16-bit displays, big-endian servers): pixel by pixel.
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      if (mask == 0) return 0;
      int shift = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      const unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    for (unsigned y = 0; y < h; ++y) {
      for (unsigned x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
        std::uint8_t* px = out + (static_cast<std::size_t>(y) * w + x) * 4;
        px[0] = channel(p, image->red_mask);
        px[1] = channel(p, image->green_mask);
        px[2] = channel(p, image->blue_mask);
        px[3] = depth == 32 ? static_cast<std::uint8_t>(p >> 24) : 255;
      }
    }
  }
  if (depth == 32) {
    for (std::size_t i = 0; i < frame.data.size(); i += 4) {
      const unsigned a = out[i + 3];
      if (a == 255) continue;
      for (int c = 0; c < 3; ++c) out[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (out[i + c] * 255u + a / 2) / a));
    }
  }
  return frame;
}

// The window's top-level ancestor: the child of the root that holds it
// (a window manager's frame, or the window itself).
Window top_level_of(Display* d, Window root, Window w) {
  for (int i = 0; i < 64; ++i) {
    Window root_return, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root_return, &parent, &children, &count)) return None;
    if (children) XFree(children);
    if (parent == root || parent == None) return w;
    w = parent;
  }
  return None;
}

}  // namespace

// Complete before the constructor, whose unwinding destroys the member.
struct X11ScreenCapture::SharedSegment {
  XShmSegmentInfo info{};
  std::size_t size = 0;
};

Result<std::shared_ptr<X11ScreenCapture>> X11ScreenCapture::create(Options options) {
  auto connection = Connection::open();
  if (!connection) return fail(connection.error());
  return std::shared_ptr<X11ScreenCapture>(new X11ScreenCapture(std::move(*connection), std::move(options)));
}

X11ScreenCapture::X11ScreenCapture(std::unique_ptr<Connection> connection, Options options)
    : connection_(std::move(connection)), options_(std::move(options)) {
  Display* d = connection_->get();
  int major = 0, minor = 0, event_base = 0, error_base = 0;
  Bool pixmaps = False;
  shm_ = options_.use_shm && XShmQueryVersion(d, &major, &minor, &pixmaps);
  if (XRRQueryExtension(d, &event_base, &error_base) && XRRQueryVersion(d, &major, &minor)) {
    randr_ = major > 1 || (major == 1 && minor >= 5);  // monitors came with 1.5
  }
  if (XCompositeQueryExtension(d, &event_base, &error_base)) {
    major = 0, minor = 4;
    composite_ = XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);  // window pixmaps: 0.2
  }
}

bool X11ScreenCapture::reserve_segment(std::size_t bytes) {
  if (segment_ && segment_->size >= bytes) return true;
  release_segment();
  auto segment = std::make_unique<SharedSegment>();
  segment->info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (segment->info.shmid < 0) return false;
  void* memory = shmat(segment->info.shmid, nullptr, 0);
  if (memory == reinterpret_cast<void*>(-1)) {
    shmctl(segment->info.shmid, IPC_RMID, nullptr);
    return false;
  }
  segment->info.shmaddr = static_cast<char*>(memory);
  segment->info.readOnly = False;
  segment->size = bytes;
  Display* d = connection_->get();
  ErrorTrap trap(*connection_);
  const bool attached = XShmAttach(d, &segment->info) && trap.sync() == 0;
  // Gone as soon as both sides let go, even if this process dies meanwhile.
  shmctl(segment->info.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(memory);
    return false;
  }
  segment_ = std::move(segment);
  return true;
}

void X11ScreenCapture::release_segment() {
  if (!segment_) return;
  XShmDetach(connection_->get(), &segment_->info);
  XSync(connection_->get(), False);
  shmdt(segment_->info.shmaddr);
  segment_.reset();
}

X11ScreenCapture::~X11ScreenCapture() {
  rt::MutexLock lock(mutex_);
  release_segment();
}

NativeJson X11ScreenCapture::shareable_content_json() {
  rt::MutexLock lock(mutex_);
  Connection& x = *connection_;
  Display* d = x.get();
  const Window root = x.root();
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root_return, &parent, &children, &count)) return json_error("Cannot read the X11 window stack");
  std::vector<Window> stack(children, children + count);
  if (children) XFree(children);

  const Atom desktop = x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"), dock = x.atom("_NET_WM_WINDOW_TYPE_DOCK");
  const Atom above = x.atom("_NET_WM_STATE_ABOVE"), wm_state = x.atom("WM_STATE");
  const WindowId active = x.active_window();
  json windows = json::array();
  // The tree lists the bottom first; the bridge lists front to back.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, *it, &attrs) || attrs.c_class == InputOnly) continue;
    const bool viewable = attrs.map_state == IsViewable;
    WindowId client = attrs.override_redirect ? *it : x.client_window(*it);
    if (client == None) {
      if (!viewable) continue;
      client = *it;
    }
    // Unmapped windows that no window manager keeps (toolkits' helpers) are not windows a user sees.
    if (!viewable && !x.property(client, wm_state, AnyPropertyType, 1)) continue;
    const auto types = x.list_property(client, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (has(types, desktop)) continue;
    XWindowAttributes client_attrs = attrs;
    int root_x = attrs.x, root_y = attrs.y;
    if (client != *it) {
      Window child;
      if (!XGetWindowAttributes(d, client, &client_attrs) ||
          !XTranslateCoordinates(d, client, root, 0, 0, &root_x, &root_y, &child)) {
        continue;
      }
    }
    int layer = kLayerNormal;
    if (attrs.override_redirect) layer = kLayerPopup;
    else if (has(types, dock)) layer = kLayerDock;
    else if (has(x.list_property(client, "_NET_WM_STATE", XA_ATOM), above)) layer = kLayerAbove;

    const config::FocusInfo who = identify_window(x, client, entries_);
    json w = {{"window_id", static_cast<std::uint32_t>(client)},
              {"app_pid", who.app_pid.value_or(0)},
              {"app_name", who.app_name},
              {"x", root_x},
              {"y", root_y},
              {"width", static_cast<std::uint32_t>(std::max(client_attrs.width, 0))},
              {"height", static_cast<std::uint32_t>(std::max(client_attrs.height, 0))},
              {"window_layer", layer},
              {"on_screen", viewable},
              {"active", client == active}};
    w["title"] = who.window_title ? json(*who.window_title) : json(nullptr);
    auto bundle = who.app_bundle_id ? who.app_bundle_id : who.window_class;
    w["bundle_id"] = bundle ? json(*bundle) : json(nullptr);
    windows.push_back(std::move(w));
  }

  json displays = json::array();
  if (randr_) {
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; i < n; ++i) {
      displays.push_back({{"display_id", static_cast<std::uint32_t>(monitors[i].name)},
                          {"x", monitors[i].x},
                          {"y", monitors[i].y},
                          {"width", static_cast<std::uint32_t>(std::max(monitors[i].width, 0))},
                          {"height", static_cast<std::uint32_t>(std::max(monitors[i].height, 0))}});
    }
    if (monitors) XRRFreeMonitors(monitors);
  }
  if (displays.empty()) {
    // Without monitors the whole root window is the one display, id 0.
    const int screen = DefaultScreen(d);
    displays.push_back({{"display_id", 0},
                        {"x", 0},
                        {"y", 0},
                        {"width", static_cast<std::uint32_t>(DisplayWidth(d, screen))},
                        {"height", static_cast<std::uint32_t>(DisplayHeight(d, screen))}});
  }
  return answer({{"windows", std::move(windows)}, {"displays", std::move(displays)}});
}

NativeFrame X11ScreenCapture::capture_root_area(Area area) {
  Display* d = connection_->get();
  const Window root = connection_->root();
  const int screen = DefaultScreen(d);
  const int depth = DefaultDepth(d, screen);
  if (shm_) {
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(depth), ZPixmap, nullptr,
                                    nullptr, area.width, area.height);
    if (image != nullptr) {
      std::optional<NativeFrame> frame;
      if (reserve_segment(static_cast<std::size_t>(image->bytes_per_line) * image->height)) {
        image->data = segment_->info.shmaddr;
        image->obdata = reinterpret_cast<char*>(&segment_->info);
        ErrorTrap trap(*connection_);
        if (XShmGetImage(d, root, image, area.x, area.y, AllPlanes) && trap.sync() == 0) frame = frame_of(image, depth);
      }
      image->data = nullptr;
      XDestroyImage(image);
      if (frame) return std::move(*frame);
      // A server that cannot share memory with us (a remote one): the plain way.
      release_segment();
      shm_ = false;
    }
  }
  ErrorTrap trap(*connection_);
  XImage* image = XGetImage(d, root, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
  trap.sync();
  if (image == nullptr) return frame_error(fmt::format("Cannot read the screen area {}x{}+{}+{}", area.width, area.height, area.x, area.y));
  NativeFrame frame = frame_of(image, depth);
  XDestroyImage(image);
  return frame;
}

NativeFrame X11ScreenCapture::capture_display(std::uint32_t display_id) {
  rt::MutexLock lock(mutex_);
  Display* d = connection_->get();
  const int screen = DefaultScreen(d);
  std::optional<Area> area;
  int n = 0;
  XRRMonitorInfo* monitors = randr_ ? XRRGetMonitors(d, connection_->root(), True, &n) : nullptr;
  for (int i = 0; i < n; ++i) {
    if (static_cast<std::uint32_t>(monitors[i].name) == display_id) {
      area = Area{monitors[i].x, monitors[i].y, static_cast<unsigned>(std::max(monitors[i].width, 1)),
                  static_cast<unsigned>(std::max(monitors[i].height, 1))};
      break;
    }
  }
  if (monitors) XRRFreeMonitors(monitors);
  if (!area && n == 0 && display_id == 0) {
    area = Area{0, 0, static_cast<unsigned>(DisplayWidth(d, screen)), static_cast<unsigned>(DisplayHeight(d, screen))};
  }
  if (!area) return frame_error(fmt::format("No X11 display found for display_id={}", display_id));
  // A monitor may reach past the root window; only the part on it has pixels.
  const int right = std::min(area->x + static_cast<int>(area->width), DisplayWidth(d, screen));
  const int bottom = std::min(area->y + static_cast<int>(area->height), DisplayHeight(d, screen));
  area->x = std::max(area->x, 0);
  area->y = std::max(area->y, 0);
  if (right <= area->x || bottom <= area->y) return frame_error(fmt::format("The display {} shows no part of the screen", display_id));
  area->width = static_cast<unsigned>(right - area->x);
  area->height = static_cast<unsigned>(bottom - area->y);
  return capture_root_area(*area);
}

NativeFrame X11ScreenCapture::capture_window(std::uint32_t window_id) {
  rt::MutexLock lock(mutex_);
  Display* d = connection_->get();
  const Window root = connection_->root();
  const Window window = window_id;
  XWindowAttributes attrs;
  {
    ErrorTrap trap(*connection_);
    if (!XGetWindowAttributes(d, window, &attrs) || trap.sync() != 0) {
      return frame_error(fmt::format("No X11 window found for window_id={}", window_id));
    }
  }
  if (attrs.map_state != IsViewable) return frame_error(fmt::format("The window {} is not on the screen", window_id));
  const Window top = top_level_of(d, root, window);
  if (top == None) return frame_error(fmt::format("No X11 window found for window_id={}", window_id));

  if (composite_) {
    // Where a compositor redirects the window, its pixmap holds its own
    // pixels, even where other windows cover it.
    XWindowAttributes top_attrs;
    int cx = 0, cy = 0;
    Window child;
    ErrorTrap trap(*connection_);
    Pixmap pixmap = XCompositeNameWindowPixmap(d, top);
    const bool redirected = trap.sync() == 0;
    if (redirected && XGetWindowAttributes(d, top, &top_attrs) &&
        (top == window || XTranslateCoordinates(d, window, top, 0, 0, &cx, &cy, &child))) {
      // The pixmap includes the top-level window's border.
      const int border = top_attrs.border_width;
      XImage* image = XGetImage(d, pixmap, cx + border, cy + border, static_cast<unsigned>(attrs.width),
                                static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
      const bool read = trap.sync() == 0 && image != nullptr;
      std::optional<NativeFrame> frame;
      if (read) {
        // A pixmap has no visual, so its image names no colour masks: the window's visual has them.
        if (image->red_mask == 0 && image->green_mask == 0 && image->blue_mask == 0 && top_attrs.visual != nullptr) {
          image->red_mask = top_attrs.visual->red_mask;
          image->green_mask = top_attrs.visual->green_mask;
          image->blue_mask = top_attrs.visual->blue_mask;
        }
        frame = frame_of(image, top_attrs.depth);
      }
      if (image) XDestroyImage(image);
      XFreePixmap(d, pixmap);
      if (frame) return std::move(*frame);
    } else if (redirected) {
      XFreePixmap(d, pixmap);
    }
  }

  // Not redirected: what the screen shows where the window is.
  int x = 0, y = 0;
  Window child;
  if (!XTranslateCoordinates(d, window, root, 0, 0, &x, &y, &child)) {
    return frame_error(fmt::format("No X11 window found for window_id={}", window_id));
  }
  const int screen = DefaultScreen(d);
  const int left = std::max(x, 0), top_edge = std::max(y, 0);
  const int right = std::min(x + attrs.width, DisplayWidth(d, screen));
  const int bottom = std::min(y + attrs.height, DisplayHeight(d, screen));
  if (right <= left || bottom <= top_edge) return frame_error(fmt::format("The window {} is outside the screen", window_id));
  return capture_root_area(
      Area{left, top_edge, static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top_edge)});
}

NativeJson X11ScreenCapture::frontmost_focus_info_json() {
  rt::MutexLock lock(mutex_);
  const WindowId window = connection_->active_window();
  if (window == None) return json_error("No window has the focus");
  const config::FocusInfo who = identify_window(*connection_, window, entries_);
  json focus = {{"app_name", who.app_name}, {"window_id", static_cast<std::uint32_t>(window)}};
  focus["app_pid"] = who.app_pid ? json(*who.app_pid) : json(nullptr);
  auto bundle = who.app_bundle_id ? who.app_bundle_id : who.window_class;
  focus["app_bundle_id"] = bundle ? json(*bundle) : json(nullptr);
  focus["window_title"] = who.window_title ? json(*who.window_title) : json(nullptr);
  return answer(focus);
}

NativeJson X11ScreenCapture::installed_apps_json() { return xdg_apps::installed_apps_json(); }

NativeJson X11ScreenCapture::app_icon_data_url_json(std::string_view path) {
  return xdg_apps::icon_data_url_json(path, options_.icon_theme);
}

std::optional<PointerPosition> X11ScreenCapture::pointer_position() {
  rt::MutexLock lock(mutex_);
  Display* d = connection_->get();
  Window root_return, child;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, connection_->root(), &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return std::nullopt;  // on another screen of the server
  }
  return PointerPosition{root_x, root_y};
}

namespace {

// Connects on its first call: the connection and its extensions cost
// milliseconds at start, and most runs never capture the screen.
class ConnectedOnFirstUse final : public ScreenCaptureBridge {
 public:
  explicit ConnectedOnFirstUse(X11ScreenCapture::Options options) : options_(std::move(options)) {}

  NativeJson shareable_content_json() override { return bridge()->shareable_content_json(); }
  NativeFrame capture_display(std::uint32_t display_id) override { return bridge()->capture_display(display_id); }
  NativeFrame capture_window(std::uint32_t window_id) override { return bridge()->capture_window(window_id); }
  NativeJson frontmost_focus_info_json() override { return bridge()->frontmost_focus_info_json(); }
  NativeJson installed_apps_json() override { return bridge()->installed_apps_json(); }
  NativeJson app_icon_data_url_json(std::string_view path) override { return bridge()->app_icon_data_url_json(path); }
  std::optional<PointerPosition> pointer_position() override { return bridge()->pointer_position(); }
  bool capture_access() override { return bridge()->capture_access(); }
  // Result<void>: Xlib defines `Status` as a macro.
  Result<void> request_capture_access() override { return bridge()->request_capture_access(); }

 private:
  std::shared_ptr<ScreenCaptureBridge> bridge() {
    rt::MutexLock lock(mutex_);
    if (bridge_ == nullptr) {
      auto made = unavailable_reason() ? Result<std::shared_ptr<X11ScreenCapture>>(fail("no X11"))
                                       : X11ScreenCapture::create(options_);
      if (made) bridge_ = *made;
      else bridge_ = unavailable_screen_capture();
    }
    return bridge_;
  }

  const X11ScreenCapture::Options options_;
  rt::Mutex mutex_;
  std::shared_ptr<ScreenCaptureBridge> bridge_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<ScreenCaptureBridge> make_screen_capture() {
  if (session_unavailable_reason()) return unavailable_screen_capture();
  X11ScreenCapture::Options options;
  if (GtkSettings* settings = gdk_display_get_default() ? gtk_settings_get_default() : nullptr) {
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-icon-theme-name", &theme, nullptr);
    if (theme) options.icon_theme = theme;
    g_free(theme);
  }
  return std::make_shared<ConnectedOnFirstUse>(std::move(options));
}

}  // namespace platform::x11
