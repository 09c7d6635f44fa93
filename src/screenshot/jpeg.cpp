#include "screenshot/jpeg.hpp"

#include <fmt/core.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <emmintrin.h>
#include <exception>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <thread>

#include "base/logging.hpp"
#include "rt/blocking_pool.hpp"

namespace screenshot {

namespace {

constexpr std::uint8_t kOpaque = 255;

std::uint8_t blend(std::uint32_t c, std::uint32_t a, std::uint32_t background) {
  return static_cast<std::uint8_t>((a * c + (255 - a) * background + 127) / 255);
}

std::uint32_t unpremultiply(std::uint32_t c, std::uint32_t a) {
  if (a == 0) return 0;
  return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
}

// RGBA (or, scaled, premultiplied RGBA) to RGB, reading each pixel before
// writing it, so `rgb` may be `rgba` itself (the writes never reach a pixel
// not yet read).
template <bool Premultiplied>
void flatten_into(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb) {
  const std::uint32_t br = kScreenshotBackgroundRgb[0], bg = kScreenshotBackgroundRgb[1],
                      bb = kScreenshotBackgroundRgb[2];
  auto colour = [](std::uint32_t c, std::uint32_t a) { return Premultiplied ? unpremultiply(c, a) : c; };
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2], a = rgba[4 * i + 3];
    if (a == kOpaque) {
      rgb[3 * i] = r;
      rgb[3 * i + 1] = g;
      rgb[3 * i + 2] = b;
    } else {
      rgb[3 * i] = blend(colour(r, a), a, br);
      rgb[3 * i + 1] = blend(colour(g, a), a, bg);
      rgb[3 * i + 2] = blend(colour(b, a), a, bb);
    }
  }
}

bool all_opaque(const std::uint8_t* rgba, std::size_t pixels) {
  std::uint8_t all = kOpaque;
  for (std::size_t i = 0; i < pixels; ++i) all &= rgba[4 * i + 3];
  return all == kOpaque;
}

void premultiply(std::uint8_t* rgba, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) {
    std::uint8_t* p = rgba + 4 * i;
    const std::uint32_t a = p[3];
    if (a == kOpaque) continue;
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>((p[c] * a + 127) / 255);
  }
}

// A separable Lanczos-3 convolution in 14-bit fixed point, as convolution
// resizers do it: each output pixel weighs the source pixels whose centres
// lie within 3 filter widths of its own centre, the filter widened by the
// scale factor when shrinking; weights are normalised to sum to one.
constexpr int kWeightBits = 14;
constexpr std::int32_t kWeightOne = 1 << kWeightBits;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

struct Taps {
  std::size_t stride = 0;             // weights per output pixel
  std::vector<std::uint32_t> first;   // first source pixel of each output pixel
  std::vector<std::uint32_t> count;   // its number of source pixels
  std::vector<std::int16_t> weights;  // output × stride
};

Taps taps_for(std::uint32_t source, std::uint32_t target) {
  const double ratio = static_cast<double>(source) / target;
  const double scale = std::max(1.0, ratio);
  const double support = 3.0 * scale;
  Taps t;
  t.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 2;
  t.first.resize(target);
  t.count.resize(target);
  t.weights.assign(t.stride * target, 0);
  std::vector<double> w(t.stride);
  for (std::uint32_t x = 0; x < target; ++x) {
    const double centre = (x + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(centre - support + 0.5)));
    const auto hi = std::min<std::int64_t>(source, static_cast<std::int64_t>(std::floor(centre + support + 0.5)));
    std::size_t n = 0;
    double sum = 0;
    for (std::int64_t i = lo; i < hi && n < t.stride; ++i, ++n) {
      w[n] = lanczos3((static_cast<double>(i) + 0.5 - centre) / scale);
      sum += w[n];
    }
    if (n == 0 || sum == 0) {  // cannot happen for a downscale; keep the nearest pixel
      n = 1;
      w[0] = sum = 1;
    }
    t.first[x] = static_cast<std::uint32_t>(std::min<std::int64_t>(lo, source - 1));
    t.count[x] = static_cast<std::uint32_t>(n);
    std::int16_t* out = &t.weights[t.stride * x];
    std::int32_t total = 0;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = static_cast<std::int16_t>(std::lround(w[k] / sum * kWeightOne));
      total += out[k];
      if (std::abs(w[k]) > std::abs(w[largest])) largest = k;
    }
    out[largest] = static_cast<std::int16_t>(out[largest] + (kWeightOne - total));  // sums to one exactly
  }
  return t;
}

std::uint8_t clamp_fixed(std::int32_t acc) {
  return static_cast<std::uint8_t>(std::clamp(acc >> kWeightBits, 0, 255));
}

// One source row of RGBA to `taps.first.size()` pixels of RGBA. Two taps
// at a time: their pixels' channels interleaved as 16-bit pairs, multiplied
// by the pair of weights and summed in one step.
void resample_row(const std::uint8_t* in, const Taps& taps, std::uint8_t* out) {
  const std::size_t n = taps.first.size();
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi32(kWeightOne / 2);
  for (std::size_t x = 0; x < n; ++x) {
    const std::int16_t* w = &taps.weights[taps.stride * x];
    const std::uint8_t* p = in + static_cast<std::size_t>(taps.first[x]) * 4;
    const std::uint32_t c = taps.count[x];
    __m128i acc = half;
    std::uint32_t k = 0;
    for (; k + 1 < c; k += 2, p += 8) {
      std::int64_t two;
      std::memcpy(&two, p, 8);
      const __m128i px = _mm_unpacklo_epi8(_mm_cvtsi64_si128(two), zero);  // r0 g0 b0 a0 r1 g1 b1 a1
      const __m128i pairs = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));  // r0 r1 g0 g1 b0 b1 a0 a1
      const __m128i weights = _mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint16_t>(w[k]) |
                                                                       static_cast<std::uint32_t>(static_cast<std::uint16_t>(w[k + 1])) << 16));
      acc = _mm_add_epi32(acc, _mm_madd_epi16(pairs, weights));
    }
    if (k < c) {
      std::int32_t one;
      std::memcpy(&one, p, 4);
      const __m128i px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero), zero);
      acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(static_cast<std::uint16_t>(w[k]))));
    }
    const __m128i packed = _mm_packs_epi32(_mm_srai_epi32(acc, kWeightBits), zero);
    const std::int32_t rgba = _mm_cvtsi128_si32(_mm_packus_epi16(packed, zero));
    std::memcpy(out + 4 * x, &rgba, 4);
  }
}

// One output row of `bytes` bytes from `count` rows `row` bytes apart,
// weighted by `w`: 16 bytes at a time, rows taken two at a time as above.
void resample_column(const std::uint8_t* in, std::size_t row, const std::int16_t* w, std::uint32_t count,
                     std::size_t bytes, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi32(kWeightOne / 2);
  std::size_t i = 0;
  for (; i + 16 <= bytes; i += 16) {
    __m128i a0 = half, a1 = half, a2 = half, a3 = half;
    std::uint32_t k = 0;
    for (; k < count; k += 2) {
      const __m128i top = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + row * k + i));
      const bool pair = k + 1 < count;
      const __m128i bottom = pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + row * (k + 1) + i)) : zero;
      const std::int16_t w1 = pair ? w[k + 1] : 0;
      const __m128i weights = _mm_set1_epi32(static_cast<std::int32_t>(static_cast<std::uint16_t>(w[k]) |
                                                                       static_cast<std::uint32_t>(static_cast<std::uint16_t>(w1)) << 16));
      const __m128i lo = _mm_unpacklo_epi8(top, bottom), hi = _mm_unpackhi_epi8(top, bottom);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), weights));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), weights));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), weights));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), weights));
    }
    const __m128i low = _mm_packs_epi32(_mm_srai_epi32(a0, kWeightBits), _mm_srai_epi32(a1, kWeightBits));
    const __m128i high = _mm_packs_epi32(_mm_srai_epi32(a2, kWeightBits), _mm_srai_epi32(a3, kWeightBits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
  for (; i < bytes; ++i) {
    std::int32_t acc = kWeightOne / 2;
    for (std::uint32_t k = 0; k < count; ++k) acc += in[row * k + i] * w[k];
    out[i] = clamp_fixed(acc);
  }
}

// A picture being scaled: its source (premultiplied when not opaque) and the
// taps of both directions. Rows of the result are made on demand, so that
// each encoder strip scales its own.
struct Resampler {
  const RgbaImage& source;
  std::uint32_t width, height;
  bool opaque;
  Taps across = taps_for(source.width, width), down = taps_for(source.height, height);

  // Output rows [y0, y1) as packed RGB, flattened onto the background. The
  // source rows they need are resampled across in chunks, so that a strip
  // holds a few hundred rows of the width at a time.
  void rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* rgb) const {
    constexpr std::uint32_t kChunk = 64;
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> across_rows, line(row);
    for (std::uint32_t c0 = y0; c0 < y1; c0 += kChunk) {
      const std::uint32_t c1 = std::min(y1, c0 + kChunk);
      std::uint32_t s0 = down.first[c0], s1 = s0;
      for (std::uint32_t y = c0; y < c1; ++y) s1 = std::max(s1, down.first[y] + down.count[y]);
      across_rows.resize(row * (s1 - s0));
      for (std::uint32_t s = s0; s < s1; ++s) {
        resample_row(source.pixels.data() + static_cast<std::size_t>(s) * source.width * 4, across,
                     across_rows.data() + row * (s - s0));
      }
      for (std::uint32_t y = c0; y < c1; ++y) {
        resample_column(across_rows.data() + row * (down.first[y] - s0), row, &down.weights[down.stride * y],
                        down.count[y], row, line.data());
        std::uint8_t* out = rgb + static_cast<std::size_t>(y - y0) * width * 3;
        if (opaque) {
          for (std::size_t x = 0; x < width; ++x) {
            out[3 * x] = line[4 * x];
            out[3 * x + 1] = line[4 * x + 1];
            out[3 * x + 2] = line[4 * x + 2];
          }
        } else {
          flatten_into<true>(line.data(), width, out);
        }
      }
    }
  }
};

// Rows [y0, y1) of the picture to encode as packed RGB, 3 × width bytes a
// row: either in place or written into `scratch`, which holds that many.
using RgbRows = std::function<const std::uint8_t*(std::uint32_t y0, std::uint32_t y1, std::uint8_t* scratch)>;

struct TjFree {
  void operator()(void* handle) const { tjDestroy(handle); }
};

// One JPEG file of `rows` rows; `buffer` receives it (tjFree'd by the caller).
Status compress(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t rows, int quality, unsigned char** buffer,
                unsigned long* size) {
  std::unique_ptr<void, TjFree> handle(tjInitCompress());
  if (!handle) return fail(std::string(tjGetErrorStr2(nullptr)));
  // Full-resolution chroma (4:4:4): screen text keeps its coloured edges.
  if (tjCompress2(handle.get(), rgb, static_cast<int>(width), 0, static_cast<int>(rows), TJPF_RGB, buffer, size,
                  TJSAMP_444, quality, TJFLAG_ACCURATEDCT) != 0) {
    return fail(std::string(tjGetErrorStr2(handle.get())));
  }
  return {};
}

// Where a whole file's frame height field is, and its scan header and the
// entropy-coded data after it.
struct FileLayout {
  std::size_t height_at = 0;
  std::size_t scan_at = 0;
  std::size_t data_at = 0;
};

std::optional<FileLayout> layout_of(const unsigned char* p, std::size_t n) {
  if (n < 6 || p[0] != 0xFF || p[1] != 0xD8 || p[n - 2] != 0xFF || p[n - 1] != 0xD9) return std::nullopt;
  std::optional<std::size_t> height;
  for (std::size_t i = 2; i + 4 <= n;) {
    if (p[i] != 0xFF) return std::nullopt;
    const unsigned marker = p[i + 1];
    const std::size_t length = static_cast<std::size_t>(p[i + 2]) << 8 | p[i + 3];
    if (length < 2 || i + 2 + length > n - 2) return std::nullopt;
    if (marker == 0xC0) {
      if (length < 8) return std::nullopt;
      height = i + 5;
    } else if (marker == 0xDA) {
      if (!height) return std::nullopt;
      return FileLayout{*height, i, i + 2 + length};
    }
    i += 2 + length;
  }
  return std::nullopt;
}

// Large pictures are encoded in horizontal strips on several threads, each
// strip one restart interval of the same file: a fresh encoder starts where
// a restart leaves one (DC predictions at zero, bits padded to a byte), so
// the strips' scans joined with restart markers are the scan of the whole.
constexpr std::size_t kMinStripPixels = 1u << 19;
constexpr std::uint32_t kBlock = 8;            // one block row: 4:4:4 has 8 × 8 MCUs
constexpr std::uint32_t kMaxInterval = 65535;  // MCUs, the restart interval field's limit

std::uint32_t encoder_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

Result<std::string> encode_rgb(std::uint32_t width, std::uint32_t height, std::uint8_t quality, const RgbRows& rows) {
  if (width > INT_MAX / 3 || height > INT_MAX) {
    return fail(fmt::format(fmt::runtime(kEncodeFailed), fmt::format("{}x{} is too large", width, height)));
  }
  const int q = std::clamp<int>(quality, 1, 100);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  const std::uint32_t columns = (width + kBlock - 1) / kBlock, block_rows = (height + kBlock - 1) / kBlock;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  const std::uint32_t wanted = static_cast<std::uint32_t>(
      std::min<std::size_t>(encoder_threads(), pixels / kMinStripPixels));
  std::uint32_t strip_blocks = wanted > 1 ? (block_rows + wanted - 1) / wanted : block_rows;
  if (columns > 0 && wanted > 1) strip_blocks = std::min(strip_blocks, kMaxInterval / columns);
  if (wanted <= 1 || strip_blocks == 0 || strip_blocks >= block_rows) {
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* rgb = rows(0, height, nullptr);
    if (rgb == nullptr) {
      scratch.resize(row_bytes * height);
      rgb = rows(0, height, scratch.data());
    }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    auto done = compress(rgb, width, height, q, &jpeg, &size);
    Result<std::string> out = done ? Result<std::string>(std::string(reinterpret_cast<const char*>(jpeg), size))
                                   : fail(fmt::format(fmt::runtime(kEncodeFailed), done.error()));
    tjFree(jpeg);
    return out;
  }

  const std::uint32_t strip_rows = strip_blocks * kBlock;
  const std::uint32_t strips = (height + strip_rows - 1) / strip_rows;
  struct Strip {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    std::optional<std::string> error;
    ~Strip() { tjFree(jpeg); }
  };
  std::vector<Strip> done(strips);
  std::atomic<std::uint32_t> next{0};
  auto work = [&] {
    std::vector<std::uint8_t> scratch;
    for (std::uint32_t i; (i = next.fetch_add(1)) < strips;) {
      const std::uint32_t y0 = i * strip_rows, y1 = std::min(height, y0 + strip_rows);
      // A helper thread must not throw: a strip that runs out of memory fails the file.
      try {
        const std::uint8_t* rgb = rows(y0, y1, nullptr);
        if (rgb == nullptr) {
          scratch.resize(row_bytes * (y1 - y0));
          rgb = rows(y0, y1, scratch.data());
        }
        if (auto ok = compress(rgb, width, y1 - y0, q, &done[i].jpeg, &done[i].size); !ok) done[i].error = ok.error();
      } catch (const std::exception& e) {
        done[i].error = e.what();
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::uint32_t t = 1; t < std::min(wanted, strips); ++t) helpers.emplace_back(work);
    work();
  }
  std::vector<FileLayout> layouts;
  std::size_t total = 0;
  for (const auto& s : done) {
    if (s.error) return fail(fmt::format(fmt::runtime(kEncodeFailed), *s.error));
    auto layout = layout_of(s.jpeg, s.size);
    if (!layout) return fail(fmt::format(fmt::runtime(kEncodeFailed), "the encoder wrote an unexpected file"));
    layouts.push_back(*layout);
    total += s.size;
  }
  const std::uint32_t interval = strip_blocks * columns;
  const FileLayout& first = layouts.front();
  std::string out;
  out.reserve(total + 8 + 2 * strips);
  out.append(reinterpret_cast<const char*>(done[0].jpeg), first.scan_at);
  out[first.height_at] = static_cast<char>(height >> 8);
  out[first.height_at + 1] = static_cast<char>(height & 0xFF);
  const char restart_interval[] = {'\xFF', '\xDD', 0, 4, static_cast<char>(interval >> 8),
                                   static_cast<char>(interval & 0xFF)};
  out.append(restart_interval, sizeof restart_interval);
  out.append(reinterpret_cast<const char*>(done[0].jpeg) + first.scan_at, first.data_at - first.scan_at);
  for (std::uint32_t i = 0; i < strips; ++i) {
    if (i > 0) {
      out.push_back('\xFF');
      out.push_back(static_cast<char>(0xD0 + (i - 1) % 8));
    }
    out.append(reinterpret_cast<const char*>(done[i].jpeg) + layouts[i].data_at, done[i].size - 2 - layouts[i].data_at);
  }
  out.append("\xFF\xD9", 2);
  return out;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_size(std::uint32_t width, std::uint32_t height,
                                                                   const ScreenshotConfig& config) {
  if (config.max_width == 0 || width <= config.max_width) return std::nullopt;
  std::uint32_t target_height = config.height;
  if (target_height == 0) {
    const double h = std::round(static_cast<double>(config.max_width) * (static_cast<double>(height) / width));
    target_height = static_cast<std::uint32_t>(std::clamp(h, 0.0, 4294967295.0));
    if (target_height == 0) target_height = 1;
  }
  return std::pair{config.max_width, target_height};
}

std::vector<std::uint8_t> flatten_rgba_onto_background(std::span<const std::uint8_t> rgba) {
  const std::size_t pixels = rgba.size() / 4;
  std::vector<std::uint8_t> rgb(pixels * 3);
  flatten_into<false>(rgba.data(), pixels, rgb.data());
  return rgb;
}

Result<std::string> encode_image_as_jpeg_bytes_sync(RgbaImage image, const ScreenshotConfig& config) {
  const std::uint32_t w = image.width, h = image.height;
  Result<std::string> jpeg = fail(std::string());
  if (auto target = scaled_size(w, h, config)) {
    const auto [out_w, out_h] = *target;
    logging::debug("Scaling image: {}x{} -> {}x{} (SIMD accelerated)", w, h, out_w, out_h);
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    if (w > INT_MAX / 4 || h > INT_MAX || image.pixels.size() < pixels * 4) {
      return fail(fmt::format(fmt::runtime(kCreateSourceFailed),
                              fmt::format("{} bytes do not hold a {}x{} RGBA picture", image.pixels.size(), w, h)));
    }
    if (out_h > INT_MAX) {
      return fail(fmt::format(fmt::runtime(kResizeFailed), fmt::format("target size {}x{} is too large", out_w, out_h)));
    }
    const bool opaque = all_opaque(image.pixels.data(), pixels);
    if (!opaque) premultiply(image.pixels.data(), pixels);
    const Resampler scaler{image, out_w, out_h, opaque};
    jpeg = encode_rgb(out_w, out_h, config.quality,
                      [&scaler](std::uint32_t y0, std::uint32_t y1, std::uint8_t* scratch) -> const std::uint8_t* {
                        if (scratch != nullptr) scaler.rows(y0, y1, scratch);
                        return scratch;
                      });
    std::vector<std::uint8_t>().swap(image.pixels);
  } else {
    logging::debug("Image size: {}x{} (no scaling needed)", w, h);
    const std::size_t pixels = std::min(static_cast<std::size_t>(w) * h, image.pixels.size() / 4);
    if (pixels < static_cast<std::size_t>(w) * h) {
      return fail(fmt::format(fmt::runtime(kEncodeFailed),
                              fmt::format("{} bytes do not hold a {}x{} RGBA picture", image.pixels.size(), w, h)));
    }
    // In place: the picture is ours, and a second full-size buffer is not needed.
    flatten_into<false>(image.pixels.data(), pixels, image.pixels.data());
    const std::uint8_t* rgb = image.pixels.data();
    jpeg = encode_rgb(w, h, config.quality, [rgb, w](std::uint32_t y0, std::uint32_t, std::uint8_t*) {
      return rgb + static_cast<std::size_t>(y0) * w * 3;
    });
  }
  if (!jpeg) return jpeg;
  logging::debug("JPEG size: {} KB", jpeg->size() / 1024);
  return jpeg;
}

Result<std::string> encode_image_as_jpeg_bytes(RgbaImage image, ScreenshotConfig config) {
  try {
    return rt::spawn_blocking([image = std::move(image), config]() mutable {
             return encode_image_as_jpeg_bytes_sync(std::move(image), config);
           })
        .get();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace screenshot
