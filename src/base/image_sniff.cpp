#include "base/image_sniff.hpp"

namespace image_sniff {
namespace {

std::uint32_t byte(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }
std::uint32_t be16(std::string_view b, std::size_t i) { return byte(b, i) << 8 | byte(b, i + 1); }
std::uint32_t le16(std::string_view b, std::size_t i) { return byte(b, i) | byte(b, i + 1) << 8; }
std::uint32_t be32(std::string_view b, std::size_t i) { return be16(b, i) << 16 | be16(b, i + 2); }
std::uint32_t le24(std::string_view b, std::size_t i) { return le16(b, i) | byte(b, i + 2) << 16; }
std::uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i) | le16(b, i + 2) << 16; }

std::string_view text_of(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::optional<Size> jpeg_size(std::string_view b) {
  std::size_t i = 2;
  while (i + 4 <= b.size()) {
    if (byte(b, i) != 0xFF) return std::nullopt;
    std::uint32_t marker = byte(b, i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    std::uint32_t length = be16(b, i + 2);
    if (length < 2) return std::nullopt;
    // Start-of-frame markers, except DHT (C4), JPG (C8) and DAC (CC).
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (i + 9 > b.size()) return std::nullopt;
      return Size{be16(b, i + 7), be16(b, i + 5)};
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // end or scan before any frame
    i += 2 + length;
  }
  return std::nullopt;
}

std::optional<Size> webp_size(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    if (byte(b, 23) != 0x9D || byte(b, 24) != 0x01 || byte(b, 25) != 0x2A) return std::nullopt;
    return Size{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
  }
  if (chunk == "VP8L") {
    if (byte(b, 20) != 0x2F) return std::nullopt;
    std::uint32_t bits = byte(b, 21) | byte(b, 22) << 8 | byte(b, 23) << 16 | byte(b, 24) << 24;
    return Size{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8X") return Size{le24(b, 24) + 1, le24(b, 27) + 1};
  return std::nullopt;
}

// The core header's 16-bit size, or the info header's signed 32-bit size (a
// negative height is a top-down image).
std::optional<Size> bmp_size(std::string_view b) {
  if (b.size() < 18) return std::nullopt;
  const std::uint32_t header = le32(b, 14);
  if (header == 12) {
    if (b.size() < 22) return std::nullopt;
    const std::uint32_t w = le16(b, 18), h = le16(b, 20);
    if (w == 0 || h == 0) return std::nullopt;
    return Size{w, h};
  }
  if (header < 16 || b.size() < 26) return std::nullopt;
  const auto w = static_cast<std::int32_t>(le32(b, 18));
  const auto h = static_cast<std::int64_t>(static_cast<std::int32_t>(le32(b, 22)));
  if (w <= 0 || h == 0) return std::nullopt;
  return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h < 0 ? -h : h)};
}

}  // namespace

std::optional<Format> recognise(std::span<const unsigned char> bytes) { return recognise(text_of(bytes)); }

std::optional<Size> dimensions(std::span<const unsigned char> bytes, Format format) {
  return dimensions(text_of(bytes), format);
}

std::optional<Format> recognise(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (b.size() >= 3 && byte(b, 0) == 0xFF && byte(b, 1) == 0xD8 && byte(b, 2) == 0xFF) return Format::Jpeg;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Format::Gif;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  if (b.starts_with("BM")) return Format::Bmp;
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return Format::Tiff;
  return std::nullopt;
}

std::string_view media_type(Format format) {
  switch (format) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
    case Format::Bmp: return "image/bmp";
    case Format::Tiff: return "image/tiff";
  }
  return "application/octet-stream";
}

std::optional<Size> dimensions(std::string_view b, Format format) {
  switch (format) {
    case Format::Png:
      if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
      return Size{be32(b, 16), be32(b, 20)};
    case Format::Gif:
      if (b.size() < 10) return std::nullopt;
      return Size{le16(b, 6), le16(b, 8)};
    case Format::Jpeg: return jpeg_size(b);
    case Format::Webp: return webp_size(b);
    case Format::Bmp: return bmp_size(b);
    case Format::Tiff: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace image_sniff
