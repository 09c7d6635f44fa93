// The one image sniffer: every format either of its users knew, with the
// size read from the header alone.
#include "base/image_sniff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using image_sniff::Format;

std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(std::uint32_t v) { return {char(v), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }

std::string png(std::uint32_t w, std::uint32_t h) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5);
}
std::string jpeg(std::uint32_t w, std::uint32_t h) {
  std::string app0 = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 20);
  std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) + char(h >> 8) + char(h) + char(w >> 8) + char(w) +
                    std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return app0 + sof;
}
std::string gif(std::uint32_t w, std::uint32_t h) { return "GIF89a" + le16(w) + le16(h) + std::string("\0\0\0", 3); }
std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
  auto le24 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16)}; };
  return std::string("RIFF\x1e\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0", 24) + le24(w - 1) + le24(h - 1) + "pad";
}
// A BMP file header and an info header (40 bytes) or a core header (12 bytes).
std::string bmp(std::int32_t w, std::int32_t h) {
  return "BM" + le32(70) + le32(0) + le32(54) + le32(40) + le32(static_cast<std::uint32_t>(w)) +
         le32(static_cast<std::uint32_t>(h)) + le16(1) + le16(24) + std::string(24, '\0');
}
std::string bmp_core(std::uint16_t w, std::uint16_t h) {
  return "BM" + le32(32) + le32(0) + le32(26) + le32(12) + le16(w) + le16(h) + le16(1) + le16(24);
}

TEST(ImageSniff, RecognisesEveryFormatAndReadsTheHeaderSize) {
  const struct {
    const char* name;
    std::string bytes;
    Format format;
    std::string_view media_type;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  } cases[] = {
      {"png", png(640, 480), Format::Png, "image/png", std::pair(640u, 480u)},
      {"jpeg", jpeg(6000, 6000), Format::Jpeg, "image/jpeg", std::pair(6000u, 6000u)},
      {"gif", gif(3, 2), Format::Gif, "image/gif", std::pair(3u, 2u)},
      {"webp", webp_vp8x(8000, 5000), Format::Webp, "image/webp", std::pair(8000u, 5000u)},
      {"bmp", bmp(31, 17), Format::Bmp, "image/bmp", std::pair(31u, 17u)},
      {"top-down bmp", bmp(31, -17), Format::Bmp, "image/bmp", std::pair(31u, 17u)},
      {"core bmp", bmp_core(9, 4), Format::Bmp, "image/bmp", std::pair(9u, 4u)},
      {"bmp without size", bmp(0, 5), Format::Bmp, "image/bmp", std::nullopt},
      {"little-endian tiff", std::string("II*\0\x08\0\0\0", 8), Format::Tiff, "image/tiff", std::nullopt},
      {"big-endian tiff", std::string("MM\0*\0\0\0\x08", 8), Format::Tiff, "image/tiff", std::nullopt},
      {"truncated png", std::string("\x89PNG\r\n\x1a\n", 8), Format::Png, "image/png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = image_sniff::recognise(c.bytes);
    ASSERT_EQ(format, c.format);
    EXPECT_EQ(image_sniff::media_type(*format), c.media_type);
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(image_sniff::recognise(bytes), c.format);
    auto size = image_sniff::dimensions(bytes, *format);
    ASSERT_EQ(size.has_value(), c.size.has_value());
    if (size) EXPECT_EQ(std::pair(size->width, size->height), *c.size);
  }
  for (const std::string other : {"", "plain text", "RIFF\0\0\0\0WAVE", "GIF88a"}) {
    EXPECT_EQ(image_sniff::recognise(other), std::nullopt) << other;
  }
}

}  // namespace
