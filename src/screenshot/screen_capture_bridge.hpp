#pragma once
// The core's side of the screen-capture bridge: its shareable-content and
// focus answers read into records, and a captured frame turned into an RGBA
// image. The rules hold for every bridge: an error text wins over JSON, an
// empty answer and unreadable JSON are errors with the call's context, texts
// arrive with invalid UTF-8 replaced. No state; every call blocks for as long
// as the bridge does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "config/record.hpp"
#include "platform/screen_capture.hpp"

namespace screen_capture_bridge {

inline constexpr std::string_view kListContext = "Failed to list ScreenCaptureKit shareable content";
inline constexpr std::string_view kFocusContext = "Failed to capture frontmost focus info";
inline constexpr std::string_view kEmptyJson = "{}: native bridge returned empty JSON";
inline constexpr std::string_view kParseError = "{}: failed to parse JSON: {}";
inline constexpr std::string_view kEmptyAppName = "{}: empty app name";
inline constexpr std::string_view kEmptyFrame = "{}: native bridge returned an empty frame";
inline constexpr std::string_view kBadFrame = "{}: failed to build RGBA image from native frame";

struct MacShareableWindow {
  std::uint32_t window_id = 0;
  std::uint32_t app_pid = 0;  // 0: no owning application
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> title;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t window_layer = 0;
  bool on_screen = false;
  bool active = false;
  bool operator==(const MacShareableWindow&) const = default;
};

struct MacShareableDisplay {
  std::uint32_t display_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const MacShareableDisplay&) const = default;
};

// In the bridge's order: nothing is sorted or filtered here.
struct MacShareableContent {
  std::vector<MacShareableWindow> windows;
  std::vector<MacShareableDisplay> displays;
};

struct NativeFocusInfoPayload {
  std::string app_name;
  std::optional<std::string> app_bundle_id;
  std::optional<std::uint32_t> app_pid;
  std::optional<std::string> window_title;
  std::optional<std::uint32_t> window_id;
};

const config::record::Record<MacShareableWindow>& describe(config::record::Tag<MacShareableWindow>);
const config::record::Record<MacShareableDisplay>& describe(config::record::Tag<MacShareableDisplay>);
const config::record::Record<MacShareableContent>& describe(config::record::Tag<MacShareableContent>);
const config::record::Record<NativeFocusInfoPayload>& describe(config::record::Tag<NativeFocusInfoPayload>);

// 8-bit R, G, B, A per pixel, rows top down, tightly packed.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  byte_buffer::ByteBuffer pixels;
};

// A bridge text as owned UTF-8, every invalid sequence replaced by U+FFFD.
std::optional<std::string> take_native_string(std::optional<std::string> text);
// "{context}: failed to parse JSON: {reader error}".
std::string json_parse_error(std::string_view context, std::string_view reader_error);

// How a JSON call's failures read: the bridge's error text after
// `error_prefix`, the whole `empty` text, the reader's message after
// `parse_prefix`.
struct AnswerTexts {
  std::string error_prefix;
  std::string empty;
  std::string parse_prefix;
};

// The steps of every JSON call: both texts taken, so that neither is left
// unread; an error text wins over any JSON; then an empty answer; then the
// JSON read as `T`.
template <class T>
Result<T> read_answer(platform::NativeJson answer, const AnswerTexts& texts) {
  auto error = take_native_string(std::move(answer.error));
  auto json = take_native_string(std::move(answer.json));
  if (error) return fail(texts.error_prefix + *error);
  if (!json) return fail(texts.empty);
  auto read = config::record::from_text<T>(*json);
  if (!read) return fail(texts.parse_prefix + read.error());
  return read;
}

// Every error begins with kListContext.
Result<MacShareableContent> list_shareable_content(platform::ScreenCaptureBridge& bridge);
// A focus whose application name is not blank, `app_executable` and
// `window_class` absent; every error begins with kFocusContext.
Result<config::FocusInfo> capture_frontmost_focus_info(platform::ScreenCaptureBridge& bridge);
// Takes the frame's pixels (no copy) and puts them in R, G, B, A order; every
// error begins with `context` and ": ".
Result<RgbaImage> frame_to_rgba_image(platform::NativeFrame frame, std::string_view context);

}  // namespace screen_capture_bridge
