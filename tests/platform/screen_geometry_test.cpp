#include "platform/screen_geometry.hpp"

#include <gtest/gtest.h>

#include "logging.hpp"

namespace platform::screen_geometry {
namespace {

// Two screens side by side, the right one taller and with a panel at its top;
// a third one above the primary (negative y).
const std::vector<Screen> kScreens = {
    {{0, 0, 1440, 900}, {0, 25, 1440, 875}},
    {{1440, 0, 1920, 1080}, {1440, 32, 1920, 1048}},
    {{0, -768, 1024, 768}, {0, -768, 1024, 740}},
};

TEST(ScreenGeometry, PicksTheScreenUnderThePointerWithHalfOpenEdges) {
  struct Case {
    double x, y;
    std::optional<std::size_t> screen;
  };
  const std::vector<Case> cases = {
      {10, 10, 0},
      {1440, 10, 1},      // the left edge of the right screen is the right screen's
      {1439.5, 10, 0},
      {3359.9, 1079.9, 1},
      {3360, 10, std::nullopt},  // the right edge belongs to no screen
      {100, 900, std::nullopt},  // below the primary, beside nothing
      {100, 899.99, 0},
      {100, -1, 2},
      {100, -768, 2},
      {1200, -10, std::nullopt},  // right of the screen above
  };
  for (const auto& c : cases) {
    EXPECT_EQ(screen_at(kScreens, c.x, c.y), c.screen) << c.x << "," << c.y;
  }
}

TEST(ScreenGeometry, VisibleFrameFallsBackToThePrimaryScreen) {
  EXPECT_EQ(visible_frame_at(kScreens, 2000, 500).value(), (Rect{1440, 32, 1920, 1048}));
  EXPECT_EQ(visible_frame_at(kScreens, 10, -100).value(), (Rect{0, -768, 1024, 740}));

  logging::Capture capture;
  EXPECT_EQ(visible_frame_at(kScreens, -50, -50).value(), (Rect{0, 25, 1440, 875}));
  EXPECT_TRUE(capture.contains("Cursor not on any screen, using primary"));

  auto none = visible_frame_at({}, 0, 0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No screens available");
}

}  // namespace
}  // namespace platform::screen_geometry
