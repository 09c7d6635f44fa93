#include "screenshot/jpeg.hpp"

#include <fmt/core.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <dlfcn.h>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/logging.hpp"
#include "rt/blocking_pool.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace screenshot {

namespace {

constexpr std::uint8_t kOpaque = 255;

std::uint8_t blend(std::uint32_t c, std::uint32_t a, std::uint32_t background) {
  return static_cast<std::uint8_t>((a * c + (255 - a) * background + 127) / 255);
}

// RGBA to RGB, reading each pixel before writing it, so `rgb` may be `rgba`
// itself (the writes never reach a pixel not yet read).
void flatten_into(const std::uint8_t* rgba, std::size_t pixels, std::uint8_t* rgb) {
  const std::uint32_t br = kScreenshotBackgroundRgb[0], bg = kScreenshotBackgroundRgb[1],
                      bb = kScreenshotBackgroundRgb[2];
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t r = rgba[4 * i], g = rgba[4 * i + 1], b = rgba[4 * i + 2], a = rgba[4 * i + 3];
    if (a == kOpaque) {
      rgb[3 * i] = r;
      rgb[3 * i + 1] = g;
      rgb[3 * i + 2] = b;
    } else {
      rgb[3 * i] = blend(r, a, br);
      rgb[3 * i + 1] = blend(g, a, bg);
      rgb[3 * i + 2] = blend(b, a, bb);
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

std::uint32_t unpremultiply(std::uint32_t c, std::uint32_t a) {
  if (a == 0) return 0;
  return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
}

// The scaler is opened with the first picture that needs it: linked at load,
// it and the video drivers it brings (nine libraries) made every start-up pay
// for symbol lookups that a program which takes no screenshot never uses.
struct Scaler {
  decltype(&av_buffer_create) buffer_create = nullptr;
  decltype(&av_frame_alloc) frame_alloc = nullptr;
  decltype(&av_frame_free) frame_free = nullptr;
  decltype(&av_frame_get_buffer) frame_get_buffer = nullptr;
  decltype(&av_log_set_level) log_set_level = nullptr;
  decltype(&av_opt_set_double) opt_set_double = nullptr;
  decltype(&av_opt_set_int) opt_set_int = nullptr;
  decltype(&av_strerror) strerror = nullptr;
  decltype(&sws_alloc_context) alloc_context = nullptr;
  decltype(&sws_init_context) init_context = nullptr;
  decltype(&sws_scale_frame) scale_frame = nullptr;
  decltype(&sws_freeContext) free_context = nullptr;
};

// The major versions this was built against: another one may differ in its
// structures' layout.
constexpr const char* kAvutilLibrary = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);
constexpr const char* kSwscaleLibrary = "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);

Result<Scaler> open_scaler() {
  auto open = [](const char* name) -> Result<void*> {
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fail(fmt::format("the image scaler is not available ({})", why ? why : name));
    }
    return handle;
  };
  // Both stay open for the whole process: pictures are scaled again.
  auto avutil = open(kAvutilLibrary);
  if (!avutil) return fail(avutil.error());
  auto swscale = open(kSwscaleLibrary);
  if (!swscale) return fail(swscale.error());
  Scaler s;
  bool found = true;
  auto find = [&found](void* handle, const char* name, auto& slot) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
    found = found && slot != nullptr;
  };
  find(*avutil, "av_buffer_create", s.buffer_create);
  find(*avutil, "av_frame_alloc", s.frame_alloc);
  find(*avutil, "av_frame_free", s.frame_free);
  find(*avutil, "av_frame_get_buffer", s.frame_get_buffer);
  find(*avutil, "av_log_set_level", s.log_set_level);
  find(*avutil, "av_opt_set_double", s.opt_set_double);
  find(*avutil, "av_opt_set_int", s.opt_set_int);
  find(*avutil, "av_strerror", s.strerror);
  find(*swscale, "sws_alloc_context", s.alloc_context);
  find(*swscale, "sws_init_context", s.init_context);
  find(*swscale, "sws_scale_frame", s.scale_frame);
  find(*swscale, "sws_freeContext", s.free_context);
  if (!found) return fail(fmt::format("{} or {} lacks a function the scaler needs", kAvutilLibrary, kSwscaleLibrary));
  // The scaler's own warnings (unaligned rows cost a little speed) would go to stderr.
  s.log_set_level(AV_LOG_ERROR);
  return s;
}

Result<const Scaler*> scaler() {
  static std::mutex mutex;
  static std::optional<Result<Scaler>> opened;
  std::lock_guard lock(mutex);
  if (!opened) {
    opened = open_scaler();
    if (*opened) logging::debug("[Screenshot] Opened the image scaler");
  }
  if (!*opened) return fail(opened->error());
  return &**opened;
}

struct SwsFree {
  const Scaler* lib;
  void operator()(SwsContext* c) const { lib->free_context(c); }
};
struct FrameFree {
  const Scaler* lib;
  void operator()(AVFrame* f) const { lib->frame_free(&f); }
};

// Lanczos-3 down to `tw` × `th` and flattened to RGB. Scales into planar
// G, B, R (and A), which the scaler resamples channel by channel without a
// detour through YUV; the source is released as soon as it is read.
Result<std::vector<std::uint8_t>> scale_to_rgb(RgbaImage& image, std::uint32_t tw, std::uint32_t th) {
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  if (image.width > INT_MAX / 4 || image.height > INT_MAX || image.pixels.size() < pixels * 4) {
    return fail(fmt::format(fmt::runtime(kCreateSourceFailed),
                            fmt::format("{} bytes do not hold a {}x{} RGBA picture", image.pixels.size(),
                                        image.width, image.height)));
  }
  if (tw > INT_MAX || th > INT_MAX) {
    return fail(fmt::format(fmt::runtime(kResizeFailed), fmt::format("target size {}x{} is too large", tw, th)));
  }
  auto loaded = scaler();
  if (!loaded) return fail(fmt::format(fmt::runtime(kResizeFailed), loaded.error()));
  const Scaler& lib = **loaded;
  const bool opaque = all_opaque(image.pixels.data(), pixels);
  if (!opaque) premultiply(image.pixels.data(), pixels);
  const AVPixelFormat planar = opaque ? AV_PIX_FMT_GBRP : AV_PIX_FMT_GBRAP;
  std::unique_ptr<SwsContext, SwsFree> ctx(lib.alloc_context(), SwsFree{&lib});
  auto set = [&](const char* option, std::int64_t value) { return lib.opt_set_int(ctx.get(), option, value, 0) >= 0; };
  bool configured = ctx && set("srcw", image.width) && set("srch", image.height) && set("src_format", AV_PIX_FMT_RGBA) &&
                    set("dstw", tw) && set("dsth", th) && set("dst_format", planar) &&
                    set("sws_flags", SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP) &&
                    lib.opt_set_double(ctx.get(), "param0", 3.0, 0) >= 0;  // the Lanczos filter's support radius
  if (configured) {
    // A full screen is millions of pixels: the scaler splits it into slices
    // on a few threads of its own (a scaler without them works in one piece).
    (void)set("threads", std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    configured = lib.init_context(ctx.get(), nullptr, nullptr) >= 0;
  }
  if (!configured) {
    return fail(fmt::format(fmt::runtime(kResizeFailed), fmt::format("the scaler does not take {}x{} -> {}x{}",
                                                                      image.width, image.height, tw, th)));
  }
  // The source frame borrows the picture's pixels; the scaler only reads them.
  std::unique_ptr<AVFrame, FrameFree> src(lib.frame_alloc(), FrameFree{&lib});
  std::unique_ptr<AVFrame, FrameFree> dst(lib.frame_alloc(), FrameFree{&lib});
  if (!src || !dst) return fail(fmt::format(fmt::runtime(kCreateSourceFailed), "out of memory"));
  src->buf[0] = lib.buffer_create(image.pixels.data(), image.pixels.size(), [](void*, std::uint8_t*) {}, nullptr,
                                 AV_BUFFER_FLAG_READONLY);
  if (src->buf[0] == nullptr) return fail(fmt::format(fmt::runtime(kCreateSourceFailed), "out of memory"));
  src->data[0] = image.pixels.data();
  src->linesize[0] = static_cast<int>(image.width * 4);
  src->width = static_cast<int>(image.width);
  src->height = static_cast<int>(image.height);
  src->format = AV_PIX_FMT_RGBA;
  dst->width = static_cast<int>(tw);
  dst->height = static_cast<int>(th);
  dst->format = planar;
  // Rows start on 64-byte boundaries, as the scaler's vector code likes them.
  if (lib.frame_get_buffer(dst.get(), 64) < 0) return fail(fmt::format(fmt::runtime(kResizeFailed), "out of memory"));
  const int scaled = lib.scale_frame(ctx.get(), dst.get(), src.get());
  ctx.reset();
  src.reset();
  std::vector<std::uint8_t>().swap(image.pixels);
  if (scaled < 0) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    lib.strerror(scaled, reason, sizeof reason);
    return fail(fmt::format(fmt::runtime(kResizeFailed), reason));
  }
  const std::uint8_t* g = dst->data[0];
  const std::uint8_t* b = dst->data[1];
  const std::uint8_t* r = dst->data[2];
  const std::uint8_t* a = opaque ? nullptr : dst->data[3];
  const std::size_t stride = static_cast<std::size_t>(dst->linesize[0]);

  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(tw) * th * 3);
  const std::uint32_t br = kScreenshotBackgroundRgb[0], bg = kScreenshotBackgroundRgb[1],
                      bb = kScreenshotBackgroundRgb[2];
  std::uint8_t* out = rgb.data();
  for (std::size_t y = 0; y < th; ++y) {
    const std::size_t row = y * stride;
    for (std::size_t x = 0; x < tw; ++x, out += 3) {
      const std::size_t i = row + x;
      const std::uint32_t alpha = a ? a[i] : kOpaque;
      if (alpha == kOpaque) {
        out[0] = r[i];
        out[1] = g[i];
        out[2] = b[i];
      } else {
        out[0] = blend(unpremultiply(r[i], alpha), alpha, br);
        out[1] = blend(unpremultiply(g[i], alpha), alpha, bg);
        out[2] = blend(unpremultiply(b[i], alpha), alpha, bb);
      }
    }
  }
  return rgb;
}

Result<std::string> encode_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height,
                               std::uint8_t quality) {
  if (width > INT_MAX || height > INT_MAX) {
    return fail(fmt::format(fmt::runtime(kEncodeFailed), fmt::format("{}x{} is too large", width, height)));
  }
  const int q = std::clamp<int>(quality, 1, 100);
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return fail(fmt::format(fmt::runtime(kEncodeFailed), tjGetErrorStr2(nullptr)));
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Full-resolution chroma (4:4:4): screen text keeps its coloured edges.
  const int rc = tjCompress2(handle, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB,
                             &jpeg, &size, TJSAMP_444, q, TJFLAG_ACCURATEDCT);
  Result<std::string> out = rc == 0 ? Result<std::string>(std::string(reinterpret_cast<const char*>(jpeg), size))
                                    : fail(fmt::format(fmt::runtime(kEncodeFailed), tjGetErrorStr2(handle)));
  tjFree(jpeg);
  tjDestroy(handle);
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
  flatten_into(rgba.data(), pixels, rgb.data());
  return rgb;
}

Result<std::string> encode_image_as_jpeg_bytes_sync(RgbaImage image, const ScreenshotConfig& config) {
  const std::uint32_t w = image.width, h = image.height;
  std::vector<std::uint8_t> rgb;
  std::uint32_t out_w = w, out_h = h;
  if (auto target = scaled_size(w, h, config)) {
    std::tie(out_w, out_h) = *target;
    logging::debug("Scaling image: {}x{} -> {}x{} (SIMD accelerated)", w, h, out_w, out_h);
    auto scaled = scale_to_rgb(image, out_w, out_h);
    if (!scaled) return fail(scaled.error());
    rgb = std::move(*scaled);
  } else {
    logging::debug("Image size: {}x{} (no scaling needed)", w, h);
    const std::size_t pixels = std::min(static_cast<std::size_t>(w) * h, image.pixels.size() / 4);
    if (pixels < static_cast<std::size_t>(w) * h) {
      return fail(fmt::format(fmt::runtime(kEncodeFailed),
                              fmt::format("{} bytes do not hold a {}x{} RGBA picture", image.pixels.size(), w, h)));
    }
    // In place: the picture is ours, and a second full-size buffer is not needed.
    flatten_into(image.pixels.data(), pixels, image.pixels.data());
    image.pixels.resize(pixels * 3);
    rgb = std::move(image.pixels);
  }
  auto jpeg = encode_rgb(rgb, out_w, out_h, config.quality);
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
