#pragma once
// Screenshots for the rest of the program, all through the screen-capture
// bridge: the display under the pointer; the focused window, found by
// matching a focus snapshot against the windows the bridge lists (leniently,
// falling back to the display, or strictly); both as base64 JPEG; and the
// assistant's screenshot, the focused window within 1.8 s or else the
// display, kept as a file under the configuration directory.
//
// The assistant, the chat and the screen-activity record call these; the
// blocking forms run on the caller's thread, the others put the capture and
// the encoding on the blocking pool and wait for it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "platform/screen_capture.hpp"
#include "rt/clock.hpp"
#include "screenshot/jpeg.hpp"
#include "screenshot/screen_capture_bridge.hpp"

namespace screenshot {

using screen_capture_bridge::MacShareableDisplay;
using screen_capture_bridge::MacShareableWindow;

inline constexpr std::string_view kNoDisplays = "No ScreenCaptureKit displays found";
inline constexpr std::string_view kDisplayContext = "Failed to capture macOS display with ScreenCaptureKit";
inline constexpr std::string_view kWindowContext = "Failed to capture macOS window with ScreenCaptureKit";
inline constexpr std::string_view kNoWindowMatch = "ScreenCaptureKit could not match focused window for {}";
inline constexpr std::string_view kInvalidWidth = "Invalid screenshot width: {} (must be 100-4096)";
inline constexpr std::string_view kInvalidQuality = "Invalid JPEG quality: {} (must be 10-100)";
inline constexpr std::string_view kScreenshotFailed = "Screenshot failed: {}";
inline constexpr std::string_view kCreateDirFailed = "Failed to create screenshots directory: {}";
inline constexpr std::string_view kWriteFailed = "Failed to write screenshot file: {}";
inline constexpr std::string_view kScreenshotsFolder = "screenshots";

// How long the assistant waits for the focused window before taking the display.
inline constexpr std::chrono::milliseconds kFocusedWindowLimit{1800};

// What tells this program's own windows from the others.
struct OwnIdentity {
  std::uint32_t pid = 0;
  std::string bundle_id;
  std::string app_name;
};
// This process, the build's identifier and the edition's product name.
OwnIdentity own_identity();

struct AgentScreenshot {
  std::string image_base64;
  // "screenshots/agent_{ms}_{id}.jpg" below the base directory; none when
  // the file could not be written.
  std::optional<std::string> screenshot_path;
  bool full_screen = false;  // the display rather than the focused window
};

// --- the matching rules ---
// Both trimmed and lower-cased, neither empty, and equal or one inside the other.
bool app_names_match(std::string_view a, std::string_view b);
bool is_own_app_focus(const config::FocusInfo& focus, const OwnIdentity& own);
// The winner of a group: layer-0 windows first, then the greatest (active,
// on screen, area, minus layer); the later of equals.
std::optional<MacShareableWindow> pick_best_window(std::span<const MacShareableWindow> group);
std::optional<MacShareableWindow> match_window_by_title(std::span<const MacShareableWindow> group,
                                                        const std::optional<std::string>& focus_title);
// The window of `windows` that shows `focus`: by window id, process, bundle
// id, then application name; none when nothing matches.
std::optional<MacShareableWindow> match_focused_window(const std::vector<MacShareableWindow>& windows,
                                                       const config::FocusInfo& focus, const OwnIdentity& own);
// The first display holding the pointer, else the first display.
const MacShareableDisplay* display_under_pointer(const std::vector<MacShareableDisplay>& displays,
                                                 std::optional<platform::PointerPosition> pointer);
// Repaints the dark pixels that touch a corner of a window picture.
void fill_window_corner(RgbaImage& image);

// --- blocking captures ---
Result<RgbaImage> capture_full_screen_from_bridge(platform::ScreenCaptureBridge& bridge);
Result<RgbaImage> capture_window_sync_from_bridge(platform::ScreenCaptureBridge& bridge, const config::FocusInfo& focus,
                                            bool fallback_to_display, const OwnIdentity& own = own_identity());

// --- on the blocking pool ---
Result<RgbaImage> capture_window_image(std::shared_ptr<platform::ScreenCaptureBridge> bridge,
                                       config::FocusInfo focus, bool strict);
// Base64 JPEG of the display under the pointer (default configuration when none).
Result<std::string> capture_screenshot(std::shared_ptr<platform::ScreenCaptureBridge> bridge,
                                       std::optional<ScreenshotConfig> config = std::nullopt);
// Base64 JPEG of the focused window, else of the display.
Result<std::string> capture_focused_window(std::shared_ptr<platform::ScreenCaptureBridge> bridge,
                                           config::FocusInfo focus,
                                           std::optional<ScreenshotConfig> config = std::nullopt);

// Why the assistant's screenshot could not be taken, and its text for the
// user ("Screenshot failed: {}"). Callers that say it in their own words
// take the cause, so no caller has to look for the prefix.
struct ScreenshotFailure {
  std::string cause;
  std::string text() const;
};

// The assistant's screenshot, saved below `base_dir`. The 1.8 s limit runs on
// `clock`; a focused-window capture that overruns it finishes on the pool and
// is thrown away.
std::expected<AgentScreenshot, ScreenshotFailure> capture_and_save_for_agent(std::shared_ptr<platform::ScreenCaptureBridge> bridge,
                                                   const std::filesystem::path& base_dir,
                                                   std::optional<config::FocusInfo> focus,
                                                   rt::Clock& clock = rt::default_clock());
// Writes `jpeg` as a new file "screenshots/agent_{ms}_{id}.jpg" below
// `base_dir`; its path relative to `base_dir`.
Result<std::string> save_screenshot_to_file(const std::filesystem::path& base_dir, std::string_view jpeg);
// Creates `relative` ("screenshots/<name>") below `base_dir` with `bytes`:
// the folder and the file owner-only, never written over an existing file
// nor through a link.
Status write_screenshot_file(const std::filesystem::path& base_dir, const std::string& relative, std::string_view bytes);

// Asks the desktop for capture access where it asks; succeeds where there is
// nothing to ask.
Status request_screen_recording_permission(platform::ScreenCaptureBridge& bridge);

}  // namespace screenshot
