#pragma once
// Image handling for output previews: decoding and PNG thumbnails (the
// format and the header's size come from base/image_sniff).
#include <cstdint>
#include <span>
#include <vector>

#include "base/image_sniff.hpp"
#include "base/result.hpp"

namespace transcription_output::image {

using image_sniff::Format;
using image_sniff::Size;

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 to 4
  std::vector<unsigned char> data;
};
// PNG, JPEG, GIF, BMP and WebP.
Result<Pixels> decode(std::span<const unsigned char> bytes, Format format);

// The largest size within `max_width` x `max_height` with the aspect ratio kept.
Size fit_within(Size size, std::uint32_t max_width, std::uint32_t max_height);
// The image scaled to `size` and encoded as PNG.
Result<std::vector<unsigned char>> png_thumbnail(const Pixels& pixels, Size size);

}  // namespace transcription_output::image
