#include "screenshot/capture.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <atomic>
#include <thread>
#include <tuple>

#include "base/build_info.hpp"
#include "base/digest.hpp"
#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/condition_wait.hpp"

namespace screenshot {

namespace fs = std::filesystem;
using config::FocusInfo;
using platform::ScreenCaptureBridge;

namespace {

// Windows this small are tool tips, badges and the like, never the one the user works in.
constexpr std::uint32_t kMinWindowSide = 80;

std::string trimmed(std::string_view text) { return std::string(unicode_text::trim(text)); }

// Full Unicode lower-casing, the same in every locale.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

bool contains_either(const std::string& a, const std::string& b) {
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && unicode_text::ascii_lower(a) == unicode_text::ascii_lower(b);
}

template <class T>
std::string debug_value(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some({:?})", *value);
  else return fmt::format("Some({})", *value);
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

Status validate(const ScreenshotConfig& config) {
  if (config.max_width < 100 || config.max_width > 4096) {
    return fail(fmt::format(fmt::runtime(kInvalidWidth), config.max_width));
  }
  if (config.quality < 10 || config.quality > 100) {
    return fail(fmt::format(fmt::runtime(kInvalidQuality), config.quality));
  }
  return {};
}

// A screenshot as JPEG bytes and their base64 text.
struct Shot {
  std::string jpeg;
  std::string base64;
};

// Capture, encoding and base64 in one blocking run, with the timing logs.
Result<Shot> encode_shot(const std::function<Result<RgbaImage>()>& capture, const ScreenshotConfig& config) {
  const auto started = std::chrono::steady_clock::now();
  auto image = capture();
  if (!image) return fail(image.error());
  logging::debug("Screenshot capture completed in {:.2f}ms", elapsed_ms(started));
  auto jpeg = encode_image_as_jpeg_bytes_sync(std::move(*image), config);
  if (!jpeg) return fail(jpeg.error());
  Shot shot{std::move(*jpeg), {}};
  shot.base64 = digest::base64(shot.jpeg);
  logging::debug("Screenshot processing completed: base64_chars={}, total_ms={:.2f}", shot.base64.size(),
                 elapsed_ms(started));
  return shot;
}

Result<Shot> full_screen_shot(ScreenCaptureBridge& bridge, const ScreenshotConfig& config) {
  logging::debug("Capturing full-screen screenshot: config={}x{}, quality={}", config.max_width, config.height,
                 config.quality);
  return encode_shot([&] { return capture_full_screen_from_bridge(bridge); }, config);
}

Result<Shot> focused_window_shot(ScreenCaptureBridge& bridge, const FocusInfo& focus, const ScreenshotConfig& config) {
  logging::debug("Capturing focused-window screenshot: target_app={}, config={}x{}, quality={}", focus.app_name,
                 config.max_width, config.height, config.quality);
  if (focus.window_title) logging::debug("Window title: {}", *focus.window_title);
  return encode_shot([&] { return capture_window_sync_from_bridge(bridge, focus, true); }, config);
}

// Runs `job` on the blocking pool and waits for it; a failure of the job
// itself comes back as its text.
template <class T, class F>
Result<T> on_pool(F job) {
  try {
    return rt::spawn_blocking(std::move(job)).get();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Runs `job` on the blocking pool and waits at most `limit` on `clock`; none
// when the limit passed first. The job cannot be stopped: it runs on, and
// what it gives is dropped.
template <class T>
std::optional<Result<T>> on_pool_within(rt::Clock& clock, rt::Duration limit, std::function<Result<T>()> job) {
  struct Race {
    // Written once, before `ready`; read only once `ready` is seen.
    std::optional<Result<T>> value;
    std::atomic<bool> ready{false};
    rt::ConditionWait arrived;
  };
  auto race = std::make_shared<Race>();
  rt::spawn_blocking([race, job = std::move(job)] {
    Result<T> value = fail("the capture job ended without a result");
    try {
      value = job();
    } catch (const std::exception& e) {
      value = fail(e.what());
    }
    race->value = std::move(value);
    race->ready.store(true, std::memory_order_release);
    race->arrived.wake_all();
  });
  // The caller sleeps on the clock itself: no thread keeps the time.
  bool arrived = race->arrived.wait(limit, {}, clock, [&] { return race->ready.load(std::memory_order_acquire); });
  if (!arrived) return std::nullopt;
  return std::move(race->value);
}

}  // namespace

OwnIdentity own_identity() {
  return {static_cast<std::uint32_t>(::getpid()), std::string(build_info::bundle_identifier()),
          std::string(edition::kProductName)};
}

bool app_names_match(std::string_view a, std::string_view b) {
  const std::string x = lower(unicode_text::trim(a)), y = lower(unicode_text::trim(b));
  if (x.empty() || y.empty()) return false;
  return contains_either(x, y);
}

bool is_own_app_focus(const FocusInfo& focus, const OwnIdentity& own) {
  if (focus.app_pid && *focus.app_pid == own.pid) return true;
  if (focus.app_bundle_id) {
    const std::string theirs = lower(unicode_text::trim(*focus.app_bundle_id));
    const std::string ours = lower(unicode_text::trim(own.bundle_id));
    if (!theirs.empty() && !ours.empty() && contains_either(theirs, ours)) return true;
  }
  return app_names_match(focus.app_name, own.app_name);
}

std::optional<MacShareableWindow> pick_best_window(std::span<const MacShareableWindow> group) {
  if (group.empty()) return std::nullopt;
  const bool any_layer_zero =
      std::any_of(group.begin(), group.end(), [](const MacShareableWindow& w) { return w.window_layer == 0; });
  auto key = [](const MacShareableWindow& w) {
    return std::tuple(w.active, w.on_screen, static_cast<std::uint64_t>(w.width) * w.height,
                      -static_cast<std::int64_t>(w.window_layer));
  };
  const MacShareableWindow* best = nullptr;
  for (const auto& w : group) {
    if (any_layer_zero && w.window_layer != 0) continue;
    if (best == nullptr || key(w) >= key(*best)) best = &w;
  }
  return *best;
}

std::optional<MacShareableWindow> match_window_by_title(std::span<const MacShareableWindow> group,
                                                        const std::optional<std::string>& focus_title) {
  if (!focus_title) return std::nullopt;
  const std::string title = trimmed(*focus_title);
  if (title.empty()) return std::nullopt;
  std::vector<MacShareableWindow> exact, fuzzy;
  for (const auto& w : group) {
    if (w.title && trimmed(*w.title) == title) exact.push_back(w);
  }
  if (!exact.empty()) return pick_best_window(exact);
  const std::string wanted = lower(title);
  for (const auto& w : group) {
    if (!w.title) continue;
    const std::string theirs = lower(unicode_text::trim(*w.title));
    if (!theirs.empty() && contains_either(theirs, wanted)) fuzzy.push_back(w);
  }
  return pick_best_window(fuzzy);
}

std::optional<MacShareableWindow> match_focused_window(const std::vector<MacShareableWindow>& windows,
                                                       const FocusInfo& focus, const OwnIdentity& own) {
  const bool own_focus = is_own_app_focus(focus, own);
  std::vector<MacShareableWindow> candidates;
  for (const auto& w : windows) {
    if (w.width > kMinWindowSide && w.height > kMinWindowSide && (own_focus || w.app_pid != own.pid)) {
      candidates.push_back(w);
    }
  }
  if (candidates.empty()) return std::nullopt;

  auto choose = [&](auto keep) -> std::optional<MacShareableWindow> {
    std::vector<MacShareableWindow> group;
    for (const auto& w : candidates) {
      if (keep(w)) group.push_back(w);
    }
    if (auto titled = match_window_by_title(group, focus.window_title)) return titled;
    return pick_best_window(group);
  };

  if (focus.window_id) {
    for (const auto& w : candidates) {
      if (w.window_id == *focus.window_id) return w;
    }
  }
  if (focus.app_pid) {
    if (auto w = choose([&](const MacShareableWindow& c) { return c.app_pid == *focus.app_pid; })) return w;
  }
  if (focus.app_bundle_id) {
    const std::string bundle = trimmed(*focus.app_bundle_id);
    if (!bundle.empty()) {
      if (auto w = choose([&](const MacShareableWindow& c) { return c.bundle_id && ascii_iequal(*c.bundle_id, bundle); })) {
        return w;
      }
    }
  }
  if (unicode_text::trim(focus.app_name).empty()) return std::nullopt;
  if (auto w = choose([&](const MacShareableWindow& c) { return app_names_match(c.app_name, focus.app_name); })) {
    return w;
  }
  if (own_focus) return pick_best_window(candidates);
  return std::nullopt;
}

const MacShareableDisplay* display_under_pointer(const std::vector<MacShareableDisplay>& displays,
                                                 std::optional<platform::PointerPosition> pointer) {
  if (displays.empty()) return nullptr;
  if (pointer) {
    const std::int64_t px = pointer->x, py = pointer->y;
    for (const auto& d : displays) {
      if (d.x <= px && px < std::int64_t{d.x} + d.width && d.y <= py && py < std::int64_t{d.y} + d.height) return &d;
    }
  }
  return &displays.front();
}

void fill_window_corner(RgbaImage& image) {
  const std::uint32_t w = image.width, h = image.height;
  if (w < 8 || h < 8 || image.pixels.size() < static_cast<std::size_t>(w) * h * 4) return;
  std::uint32_t r = static_cast<std::uint32_t>(std::round(0.02f * static_cast<float>(std::max(w, h))));
  r = std::min({std::max<std::uint32_t>(r, 16), w, h, std::uint32_t{64}});
  auto pixel = [&](std::uint32_t x, std::uint32_t y) { return &image.pixels[(static_cast<std::size_t>(y) * w + x) * 4]; };
  auto dark = [](const std::uint8_t* p) { return p[3] >= 245 && p[0] <= 72 && p[1] <= 72 && p[2] <= 72; };
  for (int corner = 0; corner < 4; ++corner) {
    const bool right = corner == 1 || corner == 3, bottom = corner >= 2;
    auto at = [&](std::uint32_t u, std::uint32_t v) {
      return pixel(right ? w - 1 - u : u, bottom ? h - 1 - v : v);
    };
    if (!dark(at(0, 0))) continue;
    std::uint32_t sum[4] = {0, 0, 0, 0}, count = 0;
    for (std::uint32_t v = r - 3; v < r; ++v) {
      for (std::uint32_t u = r - 3; u < r; ++u) {
        const std::uint8_t* p = at(u, v);
        if (dark(p) || p[3] == 0) continue;
        for (int c = 0; c < 4; ++c) sum[c] += p[c];
        ++count;
      }
    }
    std::uint8_t fill[4] = {kScreenshotBackgroundRgb[0], kScreenshotBackgroundRgb[1], kScreenshotBackgroundRgb[2], 255};
    if (count > 0) {
      for (int c = 0; c < 4; ++c) fill[c] = static_cast<std::uint8_t>(sum[c] / count);
    }
    std::vector<bool> visited(static_cast<std::size_t>(r) * r, false);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> todo{{0, 0}};
    visited[0] = true;
    while (!todo.empty()) {
      auto [u, v] = todo.back();
      todo.pop_back();
      std::uint8_t* p = at(u, v);
      if (!dark(p)) continue;
      std::copy(fill, fill + 4, p);
      const std::pair<std::int64_t, std::int64_t> next[4] = {{u + 1, v}, {std::int64_t{u} - 1, v}, {u, v + 1},
                                                             {u, std::int64_t{v} - 1}};
      for (auto [nu, nv] : next) {
        if (nu < 0 || nv < 0 || nu >= r || nv >= r) continue;
        const std::size_t i = static_cast<std::size_t>(nv) * r + static_cast<std::size_t>(nu);
        if (visited[i]) continue;
        visited[i] = true;
        todo.emplace_back(static_cast<std::uint32_t>(nu), static_cast<std::uint32_t>(nv));
      }
    }
  }
}

Result<RgbaImage> capture_full_screen_from_bridge(ScreenCaptureBridge& bridge) {
  auto content = screen_capture_bridge::list_shareable_content(bridge);
  if (!content) return fail(content.error());
  if (content->displays.empty()) return fail(std::string(kNoDisplays));
  const MacShareableDisplay& display = *display_under_pointer(content->displays, bridge.pointer_position());
  logging::debug("Using ScreenCaptureKit display screenshot: display_id={} bounds=({}, {}) {}x{}", display.display_id,
                 display.x, display.y, display.width, display.height);
  return screen_capture_bridge::frame_to_rgba_image(bridge.capture_display(display.display_id), kDisplayContext);
}

Result<RgbaImage> capture_window_sync_from_bridge(ScreenCaptureBridge& bridge, const FocusInfo& focus,
                                            bool fallback_to_display, const OwnIdentity& own) {
  auto content = screen_capture_bridge::list_shareable_content(bridge);
  if (!content) return fail(content.error());
  if (auto window = match_focused_window(content->windows, focus, own)) {
    auto image = screen_capture_bridge::frame_to_rgba_image(bridge.capture_window(window->window_id), kWindowContext);
    if (!image) return image;
    fill_window_corner(*image);
    return image;
  }
  if (!fallback_to_display) return fail(fmt::format(fmt::runtime(kNoWindowMatch), focus.app_name));
  logging::warn(
      "ScreenCaptureKit current-app window match failed: app={} pid={} bundle={} window_id={}; falling back to "
      "current display screenshot",
      focus.app_name, debug_value(focus.app_pid), debug_value(focus.app_bundle_id), debug_value(focus.window_id));
  return capture_full_screen_from_bridge(bridge);
}

Result<RgbaImage> capture_window_image(std::shared_ptr<ScreenCaptureBridge> bridge, FocusInfo focus, bool strict) {
  return on_pool<RgbaImage>([bridge = std::move(bridge), focus = std::move(focus), strict] {
    return capture_window_sync_from_bridge(*bridge, focus, !strict);
  });
}

Result<std::string> capture_screenshot(std::shared_ptr<ScreenCaptureBridge> bridge,
                                       std::optional<ScreenshotConfig> config) {
  const ScreenshotConfig cfg = config.value_or(ScreenshotConfig{});
  if (auto valid = validate(cfg); !valid) return fail(valid.error());
  auto shot = on_pool<Shot>([bridge = std::move(bridge), cfg] { return full_screen_shot(*bridge, cfg); });
  if (!shot) return fail(shot.error());
  return std::move(shot->base64);
}

Result<std::string> capture_focused_window(std::shared_ptr<ScreenCaptureBridge> bridge, FocusInfo focus,
                                           std::optional<ScreenshotConfig> config) {
  const ScreenshotConfig cfg = config.value_or(ScreenshotConfig{});
  if (auto valid = validate(cfg); !valid) return fail(valid.error());
  auto shot = on_pool<Shot>([bridge = std::move(bridge), focus = std::move(focus), cfg] {
    return focused_window_shot(*bridge, focus, cfg);
  });
  if (!shot) return fail(shot.error());
  return std::move(shot->base64);
}

std::string ScreenshotFailure::text() const { return fmt::format(fmt::runtime(kScreenshotFailed), cause); }

std::expected<AgentScreenshot, ScreenshotFailure> capture_and_save_for_agent(std::shared_ptr<ScreenCaptureBridge> bridge,
                                                                             const fs::path& base_dir,
                                                                             std::optional<FocusInfo> focus,
                                                                             rt::Clock& clock) {
  const ScreenshotConfig cfg{};
  auto whole_display = [&] { return on_pool<Shot>([bridge, cfg] { return full_screen_shot(*bridge, cfg); }); };
  Result<Shot> shot = fail(std::string());
  bool full_screen = true;
  if (!focus) {
    shot = whole_display();
  } else {
    auto attempt = on_pool_within<Shot>(clock, kFocusedWindowLimit, [bridge, focus = std::move(*focus), cfg] {
      return focused_window_shot(*bridge, focus, cfg);
    });
    if (attempt && *attempt) {
      shot = std::move(*attempt);
      full_screen = false;
    } else {
      if (!attempt) {
        logging::warn("[Agent] Focused window screenshot timed out after {}ms, falling back to screen",
                      kFocusedWindowLimit.count());
      } else {
        logging::warn("[Agent] Focused window screenshot failed, falling back to screen: {}", attempt->error());
      }
      shot = whole_display();
    }
  }
  if (!shot) return std::unexpected(ScreenshotFailure{shot.error()});
  AgentScreenshot out{std::move(shot->base64), std::nullopt, full_screen};
  if (auto saved = save_screenshot_to_file(base_dir, shot->jpeg)) {
    out.screenshot_path = std::move(*saved);
  } else {
    logging::warn("[Agent] Failed to save screenshot: {}", saved.error());
  }
  return out;
}

Result<std::string> save_screenshot_to_file(const fs::path& base_dir, std::string_view jpeg) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string uuid = random_id::uuid_v4();
  const std::string name =
      fmt::format("agent_{}_{}.jpg", std::max<std::int64_t>(now, 0), uuid.substr(0, uuid.find('-')));
  const std::string relative = fmt::format("{}/{}", kScreenshotsFolder, name);
  if (auto written = write_screenshot_file(base_dir, relative, jpeg); !written) return fail(written.error());
  return relative;
}

Status write_screenshot_file(const fs::path& base_dir, const std::string& relative, std::string_view bytes) {
  // The screenshots show whatever was on the screen: the user's alone.
  if (auto made = fs_util::create_private_dir(base_dir / kScreenshotsFolder); !made) {
    return fail(fmt::format(fmt::runtime(kCreateDirFailed), made.error()));
  }
  logging::debug("Saving screenshot to: {:?}", (base_dir / relative).string());
  // A new file only: an existing one, or a link planted in its place, is never written through.
  auto fd = fs_util::open_beneath(base_dir, relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                                  fs_util::kPrivateFileMode);
  if (!fd) return fail(fmt::format(fmt::runtime(kWriteFailed), fd.error()));
  if (auto written = fs_util::write_all(fd->get(), bytes); !written) {
    fd = fs_util::UniqueFd();
    (void)fs_util::unlink_beneath(base_dir, relative);
    return fail(fmt::format(fmt::runtime(kWriteFailed), written.error()));
  }
  logging::debug("Screenshot saved, size: {} KB", bytes.size() / 1024);
  return {};
}

Status request_screen_recording_permission(ScreenCaptureBridge& bridge) { return bridge.request_capture_access(); }

}  // namespace screenshot
