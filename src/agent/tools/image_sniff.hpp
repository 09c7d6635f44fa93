#pragma once
// Which raster format a file holds, judged from its leading bytes, and the
// image's size from its header alone (no pixel is decoded).
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::tools::image_sniff {

enum class Format { Png, Jpeg, Gif, Webp, Bmp, Tiff };

std::optional<Format> recognise(std::string_view bytes);
// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/tiff".
std::string_view media_type(Format format);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// PNG, JPEG, GIF and WebP; nothing for a header that cannot be read.
std::optional<Size> dimensions(std::string_view bytes, Format format);

}  // namespace agent::tools::image_sniff
