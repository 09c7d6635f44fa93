#pragma once
// Which screen the pointer is on, from a plain list of screens, so the rule
// can be tested without a display. Coordinates are logical points with the
// origin at the top-left corner of the primary screen, y downward.
#include <cstddef>
#include <optional>
#include <vector>

#include "result.hpp"

namespace platform::screen_geometry {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

struct Screen {
  Rect frame;    // the whole screen
  Rect visible;  // without panels and docks
};

// The first screen whose frame holds the point; the left and top edges belong
// to a screen, the right and bottom edges do not.
std::optional<std::size_t> screen_at(const std::vector<Screen>& screens, double px, double py);

// The visible area of the screen under the pointer, or of the first (primary)
// screen when the pointer is on none; "No screens available" without screens.
Result<Rect> visible_frame_at(const std::vector<Screen>& screens, double px, double py);

}  // namespace platform::screen_geometry
