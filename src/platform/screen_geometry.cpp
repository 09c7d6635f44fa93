#include "platform/screen_geometry.hpp"

#include "logging.hpp"

namespace platform::screen_geometry {

std::optional<std::size_t> screen_at(const std::vector<Screen>& screens, double px, double py) {
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const Rect& f = screens[i].frame;
    if (f.x <= px && px < f.x + f.width && f.y <= py && py < f.y + f.height) return i;
  }
  return std::nullopt;
}

Result<Rect> visible_frame_at(const std::vector<Screen>& screens, double px, double py) {
  if (screens.empty()) return fail("No screens available");
  auto index = screen_at(screens, px, py);
  if (!index) {
    logging::warn("[Screen] Cursor not on any screen, using primary");
    return screens.front().visible;
  }
  const Rect& v = screens[*index].visible;
  logging::debug("[Screen] Screen {}: visible=({},{} {}x{})", *index, v.x, v.y, v.width, v.height);
  return v;
}

}  // namespace platform::screen_geometry
