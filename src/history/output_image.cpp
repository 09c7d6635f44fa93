#include "history/output_image.hpp"

#include <webp/decode.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#include <stb/stb_image.h>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace transcription_output::image {

namespace {

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  auto* p = static_cast<unsigned char*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

Result<Pixels> decode(std::span<const unsigned char> bytes, Format format) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("image too large");
  Pixels out;
  if (format == Format::Webp) {
    int w = 0;
    int h = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    if (rgba == nullptr) return fail("invalid WebP image");
    out = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4,
           std::vector<unsigned char>(rgba, rgba + static_cast<std::size_t>(w) * h * 4)};
    WebPFree(rgba);
    return out;
  }
  int w = 0;
  int h = 0;
  int comp = 0;
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp, 0);
  if (pixels == nullptr) return fail(stbi_failure_reason() ? stbi_failure_reason() : "invalid image");
  out = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), comp,
         std::vector<unsigned char>(pixels, pixels + static_cast<std::size_t>(w) * h * comp)};
  stbi_image_free(pixels);
  return out;
}

Size fit_within(Size size, std::uint32_t max_width, std::uint32_t max_height) {
  if (size.width == 0 || size.height == 0) return {1, 1};
  std::uint64_t w = size.width;
  std::uint64_t h = size.height;
  if (w * max_height >= h * max_width) {
    std::uint64_t nh = (h * max_width + w / 2) / w;
    return {max_width, static_cast<std::uint32_t>(nh == 0 ? 1 : nh)};
  }
  std::uint64_t nw = (w * max_height + h / 2) / h;
  return {static_cast<std::uint32_t>(nw == 0 ? 1 : nw), max_height};
}

Result<std::vector<unsigned char>> png_thumbnail(const Pixels& pixels, Size size) {
  std::vector<unsigned char> scaled(static_cast<std::size_t>(size.width) * size.height * pixels.channels);
  if (!stbir_resize_uint8(pixels.data.data(), static_cast<int>(pixels.width), static_cast<int>(pixels.height), 0,
                          scaled.data(), static_cast<int>(size.width), static_cast<int>(size.height), 0,
                          pixels.channels)) {
    return fail("resize failed");
  }
  std::vector<unsigned char> png;
  if (!stbi_write_png_to_func(append_bytes, &png, static_cast<int>(size.width), static_cast<int>(size.height),
                              pixels.channels, scaled.data(), static_cast<int>(size.width) * pixels.channels) ||
      png.empty()) {
    return fail("PNG encoding failed");
  }
  return png;
}

}  // namespace transcription_output::image
