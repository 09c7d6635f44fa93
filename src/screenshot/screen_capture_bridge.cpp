#include "screenshot/screen_capture_bridge.hpp"

#include <fmt/core.h>

#include <bit>
#include <cstring>
#include <limits>

#include "base/unicode_text.hpp"

namespace screen_capture_bridge {

namespace cr = config::record;

const cr::Record<MacShareableWindow>& describe(cr::Tag<MacShareableWindow>) {
  using S = MacShareableWindow;
  return cr::described<S>("MacShareableWindow", [](auto& r) {
    r.field("window_id", &S::window_id);
    r.field("app_pid", &S::app_pid);
    r.field("app_name", &S::app_name);
    r.field("bundle_id", &S::bundle_id).or_default();
    r.field("title", &S::title).or_default();
    r.field("x", &S::x);
    r.field("y", &S::y);
    r.field("width", &S::width);
    r.field("height", &S::height);
    r.field("window_layer", &S::window_layer);
    r.field("on_screen", &S::on_screen);
    r.field("active", &S::active);
  });
}

const cr::Record<MacShareableDisplay>& describe(cr::Tag<MacShareableDisplay>) {
  using S = MacShareableDisplay;
  return cr::described<S>("MacShareableDisplay", [](auto& r) {
    r.field("display_id", &S::display_id);
    r.field("x", &S::x);
    r.field("y", &S::y);
    r.field("width", &S::width);
    r.field("height", &S::height);
  });
}

const cr::Record<MacShareableContent>& describe(cr::Tag<MacShareableContent>) {
  using S = MacShareableContent;
  return cr::described<S>("MacShareableContent", [](auto& r) {
    r.field("windows", &S::windows);
    r.field("displays", &S::displays);
  });
}

const cr::Record<NativeFocusInfoPayload>& describe(cr::Tag<NativeFocusInfoPayload>) {
  using S = NativeFocusInfoPayload;
  return cr::described<S>("NativeFocusInfoPayload", [](auto& r) {
    r.field("app_name", &S::app_name);
    r.field("app_bundle_id", &S::app_bundle_id).or_default();
    r.field("app_pid", &S::app_pid).or_default();
    r.field("window_title", &S::window_title).or_default();
    r.field("window_id", &S::window_id).or_default();
  });
}

std::optional<std::string> take_native_string(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  if (unicode_text::is_valid_utf8(*text)) return text;
  return unicode_text::sanitize_utf8(*text);
}

std::string json_parse_error(std::string_view context, std::string_view reader_error) {
  return fmt::format(fmt::runtime(kParseError), context, reader_error);
}

namespace {

AnswerTexts texts_for(std::string_view context) {
  return {fmt::format("{}: ", context), fmt::format(fmt::runtime(kEmptyJson), context),
          json_parse_error(context, "")};
}

}  // namespace

Result<MacShareableContent> list_shareable_content(platform::ScreenCaptureBridge& bridge) {
  return read_answer<MacShareableContent>(bridge.shareable_content_json(), texts_for(kListContext));
}

Result<config::FocusInfo> capture_frontmost_focus_info(platform::ScreenCaptureBridge& bridge) {
  auto payload = read_answer<NativeFocusInfoPayload>(bridge.frontmost_focus_info_json(), texts_for(kFocusContext));
  if (!payload) return fail(payload.error());
  if (unicode_text::trim(payload->app_name).empty()) return fail(fmt::format(fmt::runtime(kEmptyAppName), kFocusContext));
  config::FocusInfo focus;
  focus.app_name = std::move(payload->app_name);
  focus.app_bundle_id = std::move(payload->app_bundle_id);
  focus.app_pid = payload->app_pid;
  focus.window_id = payload->window_id;
  focus.window_title = std::move(payload->window_title);
  return focus;
}

Result<RgbaImage> frame_to_rgba_image(platform::NativeFrame frame, std::string_view context) {
  if (auto error = take_native_string(std::move(frame.error))) return fail(fmt::format("{}: {}", context, *error));
  if (frame.data.empty() || frame.width == 0 || frame.height == 0) {
    return fail(fmt::format(fmt::runtime(kEmptyFrame), context));
  }
  const std::uint64_t width = frame.width, height = frame.height;
  // width × 4 × height fits 64 bits only below 2^62 / height.
  const bool overflows = width * 4 > std::numeric_limits<std::uint64_t>::max() / height;
  if (overflows || width * 4 * height > frame.data.size()) return fail(fmt::format(fmt::runtime(kBadFrame), context));
  const std::size_t needed = static_cast<std::size_t>(width * 4 * height);
  static_assert(std::endian::native == std::endian::little, "the swap below reads pixels as little-endian words");
  std::uint8_t* p = frame.data.data();
  // Swap B and R of every pixel, in place: the frame becomes the image.
  for (std::size_t i = 0; frame.order == platform::PixelOrder::bgra && i < needed; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, p + i, 4);
    v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    std::memcpy(p + i, &v, 4);
  }
  frame.data.shrink(needed);
  return RgbaImage{frame.width, frame.height, std::move(frame.data)};
}

}  // namespace screen_capture_bridge
