#pragma once
// The screen-capture bridge: the one seam through which the program sees the
// desktop's windows, displays, frames, focus and installed applications. It
// answers raw: a JSON text or an error text, a frame of pixels or an error text,
// exactly as the desktop gave them (texts are bytes, not yet checked as
// UTF-8). The readers in screenshot/ and total_recall/ apply the same rules
// to every implementation, the in-memory one of the tests included.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.hpp"
#include "base/result.hpp"

namespace platform {

inline constexpr std::string_view kScreenCaptureUnavailable = "Screen capture is not available on this desktop";

// What a JSON call answers. On success `json` is set, on failure `error`;
// both absent is an empty answer.
struct NativeJson {
  std::optional<std::string> json;
  std::optional<std::string> error;
};

// The order of a frame's four bytes per pixel.
enum class PixelOrder { bgra, rgba };

// One captured frame: `height` rows of `width` pixels, 4 bytes each in
// `order`, rows tightly packed; or, on failure, no pixels and the error text.
// A bridge that copies the pixels anyway hands them over as R, G, B, A, which
// spares the reader a second pass over the frame; it writes every byte, so
// they are not zeroed first.
struct NativeFrame {
  byte_buffer::ByteBuffer data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> error;
  PixelOrder order = PixelOrder::bgra;
};

// In the coordinates the displays' and windows' x and y use.
struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Thread-safe; every call blocks its caller until the desktop answers.
class ScreenCaptureBridge {
 public:
  virtual ~ScreenCaptureBridge() = default;
  // {"windows": [...], "displays": [...]}, windows front to back.
  virtual NativeJson shareable_content_json() = 0;
  // Display and window ids as the shareable content lists them.
  virtual NativeFrame capture_display(std::uint32_t display_id) = 0;
  virtual NativeFrame capture_window(std::uint32_t window_id) = 0;
  // {"app_name", "app_pid", "app_bundle_id", "window_title", "window_id"}.
  virtual NativeJson frontmost_focus_info_json() = 0;
  // An array of application objects, sorted by label.
  virtual NativeJson installed_apps_json() = 0;
  // {"icon_data_url": "data:image/png;base64,..." or null}; `path` holds no NUL.
  virtual NativeJson app_icon_data_url_json(std::string_view path) = 0;
  // Where the pointer is; none when the desktop does not say.
  virtual std::optional<PointerPosition> pointer_position() = 0;
  // Whether this process may capture the screen, without asking the user.
  virtual bool capture_access() = 0;
  // Asks for that access where the desktop asks; an error text when it cannot.
  virtual Status request_capture_access() = 0;
};

// A bridge whose every call answers `reason` (a desktop without X11).
std::shared_ptr<ScreenCaptureBridge> unavailable_screen_capture(
    std::string reason = std::string(kScreenCaptureUnavailable));

}  // namespace platform
