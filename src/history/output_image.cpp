#include "history/output_image.hpp"

#include <webp/decode.h>

#include <cstring>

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

bool starts_with(std::span<const unsigned char> bytes, std::string_view prefix, std::size_t at = 0) {
  return bytes.size() >= at + prefix.size() && std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  auto* p = static_cast<unsigned char*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

std::optional<Format> recognise(std::span<const unsigned char> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(bytes, "\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return Format::Gif;
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return Format::Webp;
  if (starts_with(bytes, "BM")) return Format::Bmp;
  return std::nullopt;
}

std::string_view media_type(Format format) {
  switch (format) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
    case Format::Bmp: return "image/bmp";
  }
  return "";
}

Result<Size> dimensions(std::span<const unsigned char> bytes, Format format) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return fail("image too large");
  if (format == Format::Webp) {
    int w = 0;
    int h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return fail("invalid WebP header");
    return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  }
  int w = 0;
  int h = 0;
  int comp = 0;
  if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp) || w <= 0 || h <= 0) {
    return fail(stbi_failure_reason() ? stbi_failure_reason() : "invalid image header");
  }
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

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
