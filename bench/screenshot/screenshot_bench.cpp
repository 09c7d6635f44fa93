// One full-screen screenshot as the assistant takes it, on a real X server:
// the display under the pointer read through the X11 bridge, scaled with
// Lanczos to 2048 pixels wide and encoded as JPEG (quality 94). Reports the
// time and the peak memory as a multiple of the frame's bytes
// ("peak_x_frame": every heap block counted at malloc, plus the frame of
// shared memory XShm reads into). Goal: under 60 ms ("ratio" is the time
// over 60 ms, at most "goal") and under 3x the frame.
//
// The screen is 2880 x 1800 (a frame of 20 MB) and shows a desktop-like
// picture: flat panels, bright windows and lines of small dark strokes like
// text, so the encoder sees what it sees on a real screen.
//
// A second row times the screen read alone (what the bridge hands over, RGBA
// pixels in memory of their own) against its floor in the same run: the raw
// read (the same frame with XShm into a kept segment) plus a plain copy of
// its bytes into a new vector, the least that hands the pixels over; each the
// median of the iterations, the two taking turns. Goal: at most 1.25 times
// that floor; "x_raw" is the read over the raw read alone.
//
// Needs Xvfb; reports an error when it is missing.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/x11_screen_capture.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/screen_capture_bridge.hpp"
#include "screenshot/jpeg.hpp"
#include "support/desktop_session.hpp"
#include "support/peak_malloc.hpp"
#include "support/temp_dir.hpp"
// X11 last: its macros would rename words of the headers above.
#include "support/x_client.hpp"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

constexpr int kWidth = 2880, kHeight = 1800;
constexpr double kGoalMs = 60;

// A desktop-like picture in the server's 32-bit pixels (0x00RRGGBB).
std::vector<std::uint32_t> desktop_picture() {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(kWidth) * kHeight, 0x2d3e50);
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  auto fill = [&](int x0, int y0, int w, int h, std::uint32_t colour) {
    for (int y = y0; y < y0 + h && y < kHeight; ++y) {
      for (int x = x0; x < x0 + w && x < kWidth; ++x) px[static_cast<std::size_t>(y) * kWidth + x] = colour;
    }
  };
  fill(0, 0, kWidth, 48, 0xececec);  // a panel
  const int windows[][4] = {{80, 120, 1300, 1500}, {1450, 200, 1350, 900}, {1500, 1150, 1200, 600}};
  for (const auto& w : windows) {
    fill(w[0], w[1], w[2], w[3], 0xfdfdfd);
    fill(w[0], w[1], w[2], 36, 0xd9dde3);  // its title bar
    // Lines of "text": strokes of dark pixels, 2 px wide, in rows of 18 px.
    for (int y = w[1] + 60; y + 14 < w[1] + w[3]; y += 18) {
      int x = w[0] + 20;
      while (x < w[0] + w[2] - 40) {
        const int word = 20 + static_cast<int>(next() % 70);
        for (int i = 0; i < word && x + i < w[0] + w[2] - 40; i += 3) {
          const int top = y + static_cast<int>(next() % 4), length = 6 + static_cast<int>(next() % 8);
          const std::uint32_t ink = (next() % 5 == 0) ? 0x1a5fb4 : 0x202020;
          fill(x + i, top, 2, length, ink);
        }
        x += word + 8;
      }
    }
  }
  return px;
}

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, CloseDisplay>;

// Puts the picture on the root window's background; it stays while the
// connection is open.
Connection paint_desktop(const std::string& display) {
  Connection connection(XOpenDisplay(display.c_str()));
  Display* d = connection.get();
  if (d == nullptr) return connection;
  auto pixels = desktop_picture();
  if (!test_support::paint_root_background(d, pixels, kWidth, kHeight)) return Connection(nullptr);
  return connection;
}

void FullScreenToJpeg2048(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::DesktopSession session(dir.path(), {.screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"});
  if (!session.ok()) {
    state.SkipWithError((session.skip_reason() + session.error()).c_str());
    return;
  }
  session.enter();
  Connection painter = paint_desktop(session.display());
  if (!painter) {
    state.SkipWithError("cannot reach the X server");
    return;
  }
  auto bridge = platform::x11::X11ScreenCapture::create({});
  if (!bridge) {
    state.SkipWithError(bridge.error().c_str());
    return;
  }
  const double frame_bytes = static_cast<double>(kWidth) * kHeight * 4;
  const double shm_bytes = (*bridge)->uses_shm() ? frame_bytes : 0;
  const screenshot::ScreenshotConfig config{};  // 2048 wide, quality 94
  std::size_t peak = 0, jpeg_bytes = 0;
  double capture_ms = 0, total_ms = 0;
  for (auto _ : state) {
    peak_malloc::Scope scope;
    const auto start = std::chrono::steady_clock::now();
    auto image = screenshot::capture_full_screen_from_bridge(**bridge);
    capture_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!image) {
      state.SkipWithError(image.error().c_str());
      return;
    }
    auto jpeg = screenshot::encode_image_as_jpeg_bytes_sync(std::move(*image), config);
    if (!jpeg) {
      state.SkipWithError(jpeg.error().c_str());
      return;
    }
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    jpeg_bytes = jpeg->size();
    peak = std::max(peak, scope.peak());
  }
  state.counters["peak_x_frame"] = (static_cast<double>(peak) + shm_bytes) / frame_bytes;
  // The share of the time spent reading the screen (the rest: scaling and encoding).
  state.counters["capture_ms"] = capture_ms / static_cast<double>(state.iterations());
  // The goal is the time itself: a screenshot in at most 60 ms.
  const double ms = total_ms / static_cast<double>(state.iterations());
  state.counters["ms"] = ms;
  state.counters["ratio"] = ms / kGoalMs;
  state.counters["goal"] = 1.0;
  state.counters["jpeg_kb"] = static_cast<double>(jpeg_bytes) / 1024;
  state.counters["shm"] = shm_bytes > 0 ? 1 : 0;
}
BENCHMARK(FullScreenToJpeg2048)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The raw read: the root window into a kept shared-memory segment, as the
// bridge reads it, with nothing done to the pixels afterwards.
class RawShmRead {
 public:
  explicit RawShmRead(Display* d) : d_(d) {
    if (!XShmQueryExtension(d)) return;
    const int screen = DefaultScreen(d);
    image_ = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                             nullptr, &info_, kWidth, kHeight);
    if (image_ == nullptr) return;
    info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    info_.readOnly = False;
    attached_ = info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &info_);
    XSync(d, False);
    shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ~RawShmRead() {
    if (attached_) XShmDetach(d_, &info_);
    if (image_ != nullptr) {
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (info_.shmaddr != nullptr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
  }
  bool ok() const { return attached_; }
  bool read() { return XShmGetImage(d_, DefaultRootWindow(d_), image_, 0, 0, AllPlanes) != 0; }
  std::vector<std::uint8_t> copy() const {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image_->data);
    return {bytes, bytes + static_cast<std::size_t>(image_->bytes_per_line) * image_->height};
  }

 private:
  Display* d_;
  XShmSegmentInfo info_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

void ScreenReadAgainstRawXRead(benchmark::State& state) {
  test_support::TempDir dir;
  test_support::DesktopSession session(dir.path(), {.screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"});
  if (!session.ok()) {
    state.SkipWithError((session.skip_reason() + session.error()).c_str());
    return;
  }
  session.enter();
  Connection painter = paint_desktop(session.display());
  if (!painter) {
    state.SkipWithError("cannot reach the X server");
    return;
  }
  RawShmRead raw(painter.get());
  auto bridge = platform::x11::X11ScreenCapture::create({});
  if (!raw.ok() || !bridge || !(*bridge)->uses_shm()) {
    state.SkipWithError("the X server shares no memory with this process");
    return;
  }
  // Per iteration, the floor and the read in turn (which goes first swaps
  // each time: the second of two reads finds the server's frame warmer);
  // the medians, so that a moment the machine is busy elsewhere, which a
  // sum would count in full on one side, says nothing.
  std::vector<double> raw_ms, copy_ms, floor_ms, read_ms;
  auto ms_since = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  };
  auto floor_read = [&]() -> bool {
    auto start = std::chrono::steady_clock::now();
    if (!raw.read()) return false;
    const double raw_taken = ms_since(start);
    start = std::chrono::steady_clock::now();
    {
      auto copied = raw.copy();
      benchmark::DoNotOptimize(copied.data());
    }
    const double copy_taken = ms_since(start);
    raw_ms.push_back(raw_taken);
    copy_ms.push_back(copy_taken);
    floor_ms.push_back(raw_taken + copy_taken);
    return true;
  };
  auto bridge_read = [&]() -> std::string {
    const auto start = std::chrono::steady_clock::now();
    {
      auto image = screenshot::capture_full_screen_from_bridge(**bridge);
      if (!image) return image.error();
      benchmark::DoNotOptimize(image->pixels.data());
    }
    read_ms.push_back(ms_since(start));
    return {};
  };
  bool floor_first = true;
  for (auto _ : state) {
    if (floor_first && !floor_read()) {
      state.SkipWithError("the raw read failed");
      return;
    }
    if (auto error = bridge_read(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (!floor_first && !floor_read()) {
      state.SkipWithError("the raw read failed");
      return;
    }
    floor_first = !floor_first;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  state.counters["raw_ms"] = median(raw_ms);
  state.counters["copy_ms"] = median(copy_ms);
  state.counters["read_ms"] = median(read_ms);
  state.counters["x_raw"] = median(read_ms) / median(raw_ms);
  state.counters["ratio"] = median(read_ms) / median(floor_ms);
  state.counters["goal"] = 1.25;
}
BENCHMARK(ScreenReadAgainstRawXRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
