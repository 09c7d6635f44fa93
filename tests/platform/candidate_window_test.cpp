#include "platform/candidate_window.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_desktop.hpp"

namespace {

using platform::WindowInfo;
namespace cw = platform::candidate_window;

WindowInfo window(std::optional<std::string> owner, double w, double h) {
  WindowInfo info;
  info.owner_name = std::move(owner);
  info.bounds = platform::WindowBounds{100, 100, w, h};
  return info;
}

TEST(CandidateWindow, JudgesEachWindow) {
  struct Case {
    const char* name;
    WindowInfo info;
    bool visible;
  };
  auto with = [](WindowInfo w, auto change) {
    change(w);
    return w;
  };
  const Case cases[] = {
      {"Sogou owner", window("SOGOU Input", 400, 60), true},
      {"too wide", window("Sogou", 1201, 60), false},
      {"widest and tallest", window("sogou", 1200, 360), true},
      {"smallest", window("sogou", 8, 8), true},
      {"too small", window("sogou", 7.9, 60), false},
      {"too tall", window("sogou", 400, 361), false},
      {"faint", with(window("sogou", 400, 60), [](WindowInfo& w) { w.alpha = 0.01; }), false},
      {"just visible", with(window("sogou", 400, 60), [](WindowInfo& w) { w.alpha = 0.011; }), true},
      {"off screen", with(window("sogou", 400, 60), [](WindowInfo& w) { w.is_onscreen = false; }), false},
      {"on screen", with(window("sogou", 400, 60), [](WindowInfo& w) { w.is_onscreen = true; }), true},
      {"no bounds", with(window("sogou", 400, 60), [](WindowInfo& w) { w.bounds.reset(); }), false},
      {"title 候选词",
       with(window(std::nullopt, 400, 60), [](WindowInfo& w) { w.window_name = "候选词"; }), true},
      {"ordinary window", window("Safari", 400, 60), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeWindowList windows;
    windows.set_windows(std::vector<WindowInfo>{window("Finder", 300, 200), c.info});
    EXPECT_EQ(cw::input_method_candidate_window_visible(windows), c.visible);
  }
}

TEST(CandidateWindow, NoListOrNoWindowsIsNotVisible) {
  platform::fake::FakeWindowList windows;
  EXPECT_FALSE(cw::input_method_candidate_window_visible(windows));
  windows.set_windows(std::nullopt);
  EXPECT_FALSE(cw::input_method_candidate_window_visible(windows));
}

TEST(CandidateWindow, KeywordTest) {
  EXPECT_TRUE(cw::text_contains_input_method_keyword("com.apple.TextInput"));
  EXPECT_TRUE(cw::text_contains_input_method_keyword("微信输入法"));
  EXPECT_TRUE(cw::text_contains_input_method_keyword("BaiduIME"));
  EXPECT_TRUE(cw::text_contains_input_method_keyword("Ibus-ui-gtk3"));
  EXPECT_TRUE(cw::text_contains_input_method_keyword("fcitx5"));
  EXPECT_FALSE(cw::text_contains_input_method_keyword(""));
  EXPECT_FALSE(cw::text_contains_input_method_keyword(std::nullopt));
  EXPECT_FALSE(cw::text_contains_input_method_keyword("Terminal"));
}

}  // namespace
