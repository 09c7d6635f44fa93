#pragma once
// Which raster format a file holds, judged from its leading bytes, and the
// image's size from its header alone (no pixel is decoded). The one sniffer
// of the program: the assistant's image inspection and the history's
// previews both ask it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace image_sniff {

enum class Format { Png, Jpeg, Gif, Webp, Bmp, Tiff };

std::optional<Format> recognise(std::string_view bytes);
std::optional<Format> recognise(std::span<const unsigned char> bytes);
// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/tiff".
std::string_view media_type(Format format);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// PNG, JPEG, GIF, WebP and BMP; nothing for TIFF and for a header that cannot
// be read.
std::optional<Size> dimensions(std::string_view bytes, Format format);
std::optional<Size> dimensions(std::span<const unsigned char> bytes, Format format);

}  // namespace image_sniff
