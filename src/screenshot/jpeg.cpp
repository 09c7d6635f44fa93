#include "screenshot/jpeg.hpp"

#include <fmt/core.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <dlfcn.h>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/logging.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/mutex.hpp"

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

std::uint32_t unpremultiply(std::uint32_t c, std::uint32_t a) {
  if (a == 0) return 0;
  return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a);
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

struct SwsFree {
  const Scaler* lib;
  void operator()(SwsContext* c) const { lib->free_context(c); }
};
struct FrameFree {
  const Scaler* lib;
  void operator()(AVFrame* f) const { lib->frame_free(&f); }
};
using Context = std::unique_ptr<SwsContext, SwsFree>;

// What a scaling context is made for.
struct ContextKey {
  std::uint32_t source_width, source_height, width, height;
  AVPixelFormat format;
  bool operator==(const ContextKey&) const = default;
};

// Building a context (its filter tables, thousands of sines) costs more than
// scaling a screen with it, and the screen's size rarely changes: the last
// one built is kept for the next picture. A call takes it out while scaling,
// so two pictures scaled at once never share one.
class KeptContext {
 public:
  Context take(const ContextKey& key, const Scaler& lib) {
    rt::MutexLock lock(mutex_);
    if (kept_ && key_ == key) return std::move(kept_);
    return Context(nullptr, SwsFree{&lib});
  }
  void give_back(const ContextKey& key, Context context) {
    rt::MutexLock lock(mutex_);
    key_ = key;
    kept_ = std::move(context);  // frees the one it replaces
  }

 private:
  rt::Mutex mutex_;
  ContextKey key_ GUARDED_BY(mutex_){};
  Context kept_ GUARDED_BY(mutex_){nullptr, SwsFree{nullptr}};
};

// The threads a full screen's scaling and encoding each spread over.
std::uint32_t work_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

// The libraries are opened once for the process and never closed: contexts
// made from them may be in use on any thread. The one context kept between
// pictures belongs with them; it is freed before them.
struct OpenedScaler {
  rt::Mutex mutex;
  std::optional<Result<Scaler>> scaler GUARDED_BY(mutex);
  KeptContext kept;
};

OpenedScaler& opened_scaler() {
  static OpenedScaler library;
  return library;
}

Result<const Scaler*> scaler() {
  OpenedScaler& library = opened_scaler();
  rt::MutexLock lock(library.mutex);
  if (!library.scaler) {
    library.scaler = open_scaler();
    if (*library.scaler) logging::debug("[Screenshot] Opened the image scaler");
  }
  if (!*library.scaler) return fail(library.scaler->error());
  return &**library.scaler;
}

KeptContext& kept_context() { return opened_scaler().kept; }

Result<Context> make_context(const Scaler& lib, const ContextKey& key) {
  Context ctx(lib.alloc_context(), SwsFree{&lib});
  auto set = [&](const char* option, std::int64_t value) { return lib.opt_set_int(ctx.get(), option, value, 0) >= 0; };
  bool configured = ctx && set("srcw", key.source_width) && set("srch", key.source_height) &&
                    set("src_format", AV_PIX_FMT_RGBA) && set("dstw", key.width) && set("dsth", key.height) &&
                    set("dst_format", key.format) &&
                    set("sws_flags", SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP) &&
                    lib.opt_set_double(ctx.get(), "param0", 3.0, 0) >= 0;  // the Lanczos filter's support radius
  if (configured) {
    // A full screen is millions of pixels: the scaler splits it into slices
    // on a few threads of its own (a scaler without them works in one piece).
    (void)set("threads", work_threads());
    configured = lib.init_context(ctx.get(), nullptr, nullptr) >= 0;
  }
  if (!configured) {
    return fail(fmt::format(fmt::runtime(kResizeFailed),
                            fmt::format("the scaler does not take {}x{} -> {}x{}", key.source_width,
                                        key.source_height, key.width, key.height)));
  }
  return ctx;
}

// A scaled picture in planar G, B, R (and A, premultiplied), which the scaler
// resamples channel by channel without a detour through YUV.
struct Planes {
  std::unique_ptr<AVFrame, FrameFree> frame;
  bool opaque;

  // Output rows [y0, y1) as packed RGB, flattened onto the background: each
  // encoder strip interleaves its own.
  void rows(std::uint32_t y0, std::uint32_t y1, std::uint8_t* rgb) const {
    const std::uint32_t width = static_cast<std::uint32_t>(frame->width);
    const std::uint32_t br = kScreenshotBackgroundRgb[0], bg = kScreenshotBackgroundRgb[1],
                        bb = kScreenshotBackgroundRgb[2];
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* g = frame->data[0] + static_cast<std::size_t>(y) * frame->linesize[0];
      const std::uint8_t* b = frame->data[1] + static_cast<std::size_t>(y) * frame->linesize[1];
      const std::uint8_t* r = frame->data[2] + static_cast<std::size_t>(y) * frame->linesize[2];
      const std::uint8_t* a = opaque ? nullptr : frame->data[3] + static_cast<std::size_t>(y) * frame->linesize[3];
      std::uint8_t* out = rgb + static_cast<std::size_t>(y - y0) * width * 3;
      for (std::uint32_t x = 0; x < width; ++x, out += 3) {
        const std::uint32_t alpha = a ? a[x] : kOpaque;
        if (alpha == kOpaque) {
          out[0] = r[x];
          out[1] = g[x];
          out[2] = b[x];
        } else {
          out[0] = blend(unpremultiply(r[x], alpha), alpha, br);
          out[1] = blend(unpremultiply(g[x], alpha), alpha, bg);
          out[2] = blend(unpremultiply(b[x], alpha), alpha, bb);
        }
      }
    }
  }
};

// Lanczos-3 down to `tw` × `th`; the source is released as soon as it is read.
Result<Planes> scale(RgbaImage& image, std::uint32_t tw, std::uint32_t th) {
  auto loaded = scaler();
  if (!loaded) return fail(fmt::format(fmt::runtime(kResizeFailed), loaded.error()));
  const Scaler& lib = **loaded;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  const bool opaque = all_opaque(image.pixels.data(), pixels);
  if (!opaque) premultiply(image.pixels.data(), pixels);
  const ContextKey key{image.width, image.height, tw, th, opaque ? AV_PIX_FMT_GBRP : AV_PIX_FMT_GBRAP};
  Context ctx = kept_context().take(key, lib);
  if (!ctx) {
    auto made = make_context(lib, key);
    if (!made) return fail(made.error());
    ctx = std::move(*made);
  }
  // The source frame borrows the picture's pixels; the scaler only reads them.
  std::unique_ptr<AVFrame, FrameFree> src(lib.frame_alloc(), FrameFree{&lib});
  Planes out{std::unique_ptr<AVFrame, FrameFree>(lib.frame_alloc(), FrameFree{&lib}), opaque};
  if (!src || !out.frame) return fail(fmt::format(fmt::runtime(kCreateSourceFailed), "out of memory"));
  src->buf[0] = lib.buffer_create(image.pixels.data(), image.pixels.size(), [](void*, std::uint8_t*) {}, nullptr,
                                 AV_BUFFER_FLAG_READONLY);
  if (src->buf[0] == nullptr) return fail(fmt::format(fmt::runtime(kCreateSourceFailed), "out of memory"));
  src->data[0] = image.pixels.data();
  src->linesize[0] = static_cast<int>(image.width * 4);
  src->width = static_cast<int>(image.width);
  src->height = static_cast<int>(image.height);
  src->format = AV_PIX_FMT_RGBA;
  AVFrame& dst = *out.frame;
  dst.width = static_cast<int>(tw);
  dst.height = static_cast<int>(th);
  dst.format = key.format;
  // Rows start on 64-byte boundaries, as the scaler's vector code likes them.
  if (lib.frame_get_buffer(&dst, 64) < 0) return fail(fmt::format(fmt::runtime(kResizeFailed), "out of memory"));
  const int scaled = lib.scale_frame(ctx.get(), &dst, src.get());
  src.reset();
  image.pixels.release();
  if (scaled < 0) {
    char reason[AV_ERROR_MAX_STRING_SIZE] = {};
    lib.strerror(scaled, reason, sizeof reason);
    return fail(fmt::format(fmt::runtime(kResizeFailed), reason));
  }
  kept_context().give_back(key, std::move(ctx));
  return out;
}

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

Result<std::string> encode_rgb(std::uint32_t width, std::uint32_t height, std::uint8_t quality, const RgbRows& rows) {
  if (width > INT_MAX / 3 || height > INT_MAX) {
    return fail(fmt::format(fmt::runtime(kEncodeFailed), fmt::format("{}x{} is too large", width, height)));
  }
  const int q = std::clamp<int>(quality, 1, 100);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 3;
  const std::uint32_t columns = (width + kBlock - 1) / kBlock, block_rows = (height + kBlock - 1) / kBlock;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  const std::uint32_t wanted = static_cast<std::uint32_t>(
      std::min<std::size_t>(work_threads(), pixels / kMinStripPixels));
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
  flatten_into(rgba.data(), pixels, rgb.data());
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
    if (out_w > INT_MAX || out_h > INT_MAX) {
      return fail(fmt::format(fmt::runtime(kResizeFailed), fmt::format("target size {}x{} is too large", out_w, out_h)));
    }
    auto planes = scale(image, out_w, out_h);
    if (!planes) return fail(planes.error());
    jpeg = encode_rgb(out_w, out_h, config.quality,
                      [&planes](std::uint32_t y0, std::uint32_t y1, std::uint8_t* scratch) -> const std::uint8_t* {
                        if (scratch != nullptr) planes->rows(y0, y1, scratch);
                        return scratch;
                      });
  } else {
    logging::debug("Image size: {}x{} (no scaling needed)", w, h);
    const std::size_t pixels = std::min(static_cast<std::size_t>(w) * h, image.pixels.size() / 4);
    if (pixels < static_cast<std::size_t>(w) * h) {
      return fail(fmt::format(fmt::runtime(kEncodeFailed),
                              fmt::format("{} bytes do not hold a {}x{} RGBA picture", image.pixels.size(), w, h)));
    }
    // In place: the picture is ours, and a second full-size buffer is not needed.
    flatten_into(image.pixels.data(), pixels, image.pixels.data());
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
