#pragma once
// Screenshots as JPEG: a picture wider than the configured width is scaled
// down with a Lanczos-3 convolution (alpha premultiplied while resampling),
// transparency is flattened onto a near-white background, and the result is
// encoded as a baseline JPEG without chroma subsampling.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "screenshot/screen_capture_bridge.hpp"

namespace screenshot {

using screen_capture_bridge::RgbaImage;

struct ScreenshotConfig {
  // Scaled only when wider than this, to exactly this width; 0: never scaled.
  std::uint32_t max_width = 2048;
  // Height of a scaled picture; 0 follows the aspect ratio.
  std::uint32_t height = 0;
  // JPEG quality; 0 is taken as 1, above 100 as 100.
  std::uint8_t quality = 94;
};

// What the screen-activity record keeps of a capture, and its thumbnail.
inline constexpr ScreenshotConfig kRecallScreenshot{1920, 0, 82};
inline constexpr ScreenshotConfig kRecallThumbnail{420, 0, 76};

// The colour transparency is flattened onto.
inline constexpr std::array<std::uint8_t, 3> kScreenshotBackgroundRgb{249, 250, 251};

inline constexpr std::string_view kCreateSourceFailed = "Failed to create source image: {}";
inline constexpr std::string_view kResizeFailed = "Failed to resize image: {}";
inline constexpr std::string_view kEncodeFailed = "Failed to encode image as JPEG: {}";

// The size a `width` × `height` picture is scaled to; none when it is not scaled.
std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_size(std::uint32_t width, std::uint32_t height,
                                                                   const ScreenshotConfig& config);

// RGB bytes of RGBA bytes: an opaque pixel keeps its colour, any other is
// blended onto kScreenshotBackgroundRgb (rounded to nearest). Bytes beyond a
// multiple of 4 are ignored.
std::vector<std::uint8_t> flatten_rgba_onto_background(std::span<const std::uint8_t> rgba);

// The JPEG file's bytes. Consumes the picture. Runs on the caller's thread:
// callers on a task use the pool form below.
Result<std::string> encode_image_as_jpeg_bytes_sync(RgbaImage image, const ScreenshotConfig& config);
// The same as a job on the blocking pool; the caller waits for it.
Result<std::string> encode_image_as_jpeg_bytes(RgbaImage image, ScreenshotConfig config);

}  // namespace screenshot
