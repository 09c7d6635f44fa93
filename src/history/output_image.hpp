#pragma once
// Image handling for output previews: the format recognised from content,
// dimensions from the header alone, decoding, and PNG thumbnails.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace transcription_output::image {

enum class Format { Png, Jpeg, Gif, Webp, Bmp };

// From the leading bytes; nullopt for anything else.
std::optional<Format> recognise(std::span<const unsigned char> bytes);
std::string_view media_type(Format format);

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Reads only the header.
Result<Size> dimensions(std::span<const unsigned char> bytes, Format format);

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;  // 1 to 4
  std::vector<unsigned char> data;
};
Result<Pixels> decode(std::span<const unsigned char> bytes, Format format);

// The largest size within `max_width` x `max_height` with the aspect ratio kept.
Size fit_within(Size size, std::uint32_t max_width, std::uint32_t max_height);
// The image scaled to `size` and encoded as PNG.
Result<std::vector<unsigned char>> png_thumbnail(const Pixels& pixels, Size size);

}  // namespace transcription_output::image
