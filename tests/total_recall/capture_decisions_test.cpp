// The capture decisions: frame comparison (hash, difference, thresholds,
// the least-recently-used registry) and the target-application rules.
#include <gtest/gtest.h>

#include "total_recall/capture_rules.hpp"
#include "total_recall/capture_trigger.hpp"
#include "total_recall/frame_compare.hpp"

namespace {

namespace fc = total_recall::frame_compare;
namespace cap = total_recall::capture;
using fc::RgbaImage;

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t v, std::uint8_t a = 255) {
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < w * h; ++i) pixels.insert(pixels.end(), {v, v, v, a});
  return RgbaImage{w, h, pixels};
}

TEST(FrameCompare, FirstFramesSameFramesResizesAndDifferences) {
  fc::FrameComparer c;
  auto first = c.compare_with_threshold(solid(8, 8, 0), 5.0);
  EXPECT_EQ(first.diff_score, 1.0);
  EXPECT_TRUE(first.changed);
  auto same = c.compare_with_threshold(solid(8, 8, 0), 0.0);
  EXPECT_EQ(same.diff_score, 0.0);
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.frame_hash, first.frame_hash);
  // Black to white, opaque: the equal alpha bytes count, 0.75.
  auto white = c.compare_with_threshold(solid(8, 8, 255), 0.74);
  EXPECT_DOUBLE_EQ(white.diff_score, 0.75);
  EXPECT_TRUE(white.changed);
  auto resized = c.compare_with_threshold(solid(12, 8, 255), 2.0);
  EXPECT_EQ(resized.diff_score, 1.0);
  EXPECT_TRUE(resized.changed);
  // Exactly the threshold is no change.
  fc::FrameComparer d;
  d.compare_with_threshold(solid(4, 4, 0), 0);
  auto at = d.compare_with_threshold(solid(4, 4, 255), 0.75);
  EXPECT_FALSE(at.changed);
}

TEST(FrameCompare, ASlowDriftNeverCountsAsChanged) {
  fc::FrameComparer c;
  c.compare_with_threshold(solid(8, 8, 0), 0.015);
  for (int v = 1; v < 40; ++v) EXPECT_FALSE(c.compare_with_threshold(solid(8, 8, v), 0.015).changed) << v;
}

TEST(FrameCompare, AFrameCanBeJudgedAgainstTheLastOneKept) {
  fc::FrameComparer c;
  // Nothing kept yet: the last frame compared is the baseline.
  c.compare_with_threshold(solid(8, 8, 0), 0.015);
  EXPECT_FALSE(c.compare_with_kept(solid(8, 8, 0), 0.001).changed);
  c.keep();
  // A small change, looked at and not kept, moves the ordinary baseline only.
  EXPECT_FALSE(c.compare_with_threshold(solid(8, 8, 2), 0.015).changed);
  EXPECT_FALSE(c.compare_with_threshold(solid(8, 8, 2), 0.001).changed);
  auto against_kept = c.compare_with_kept(solid(8, 8, 2), 0.001);
  EXPECT_TRUE(against_kept.changed);
  EXPECT_DOUBLE_EQ(against_kept.diff_score, 2.0 * 3 / (4 * 255));
  // The frame judged so is the next ordinary baseline all the same.
  EXPECT_EQ(c.compare_with_threshold(solid(8, 8, 2), 0.0).diff_score, 0.0);
  // Once that frame is kept it is the one a later frame is judged against.
  c.compare_with_threshold(solid(8, 8, 9), 0.015);
  c.keep();
  EXPECT_FALSE(c.compare_with_kept(solid(8, 8, 9), 0.001).changed);

  fc::FrameComparerRegistry registry;
  registry.keep("never compared");  // nothing to keep
  EXPECT_EQ(registry.size(), 0u);
  registry.compare_with_threshold(" chat ", solid(8, 8, 0), 0.015);
  registry.keep("chat");
  registry.compare_with_threshold("chat", solid(8, 8, 2), 0.015);
  EXPECT_TRUE(registry.compare_with_kept("chat", solid(8, 8, 2), 0.001).changed);
  EXPECT_EQ(registry.compare_with_kept("other", solid(8, 8, 2), 0.001).diff_score, 1.0);  // a first frame
}

TEST(FrameCompare, RegistryTrimsKeysAndForgetsTheLeastRecentlyUsed) {
  fc::FrameComparerRegistry r;
  const RgbaImage img = solid(3, 3, 9);
  EXPECT_TRUE(r.compare_with_threshold("  k ", img, 0.03).changed);
  EXPECT_FALSE(r.compare_with_threshold("k", img, 0.03).changed);
  EXPECT_TRUE(r.compare_with_threshold("", img, 0.03).changed);
  EXPECT_FALSE(r.compare_with_threshold(" \u3000", img, 0.03).changed);
  for (int i = 0; i < 254; ++i) r.compare_with_threshold("f" + std::to_string(i), img, 0.03);
  EXPECT_EQ(r.size(), 256u);
  r.compare_with_threshold("k", img, 0.03);    // "k" is the most recent now
  r.compare_with_threshold("new", img, 0.03);  // evicts "__unknown__"
  EXPECT_EQ(r.size(), 256u);
  EXPECT_FALSE(r.compare_with_threshold("k", img, 0.03).changed);
  EXPECT_TRUE(r.compare_with_threshold("", img, 0.03).changed);
  r.clear();
  EXPECT_TRUE(r.compare_with_threshold("k", img, 0.03).changed);
}

config::FocusInfo focus(std::string name, std::optional<std::string> bundle = std::nullopt,
                        std::optional<std::string> exe = std::nullopt) {
  config::FocusInfo f;
  f.app_name = std::move(name);
  f.app_bundle_id = std::move(bundle);
  f.app_executable = std::move(exe);
  return f;
}

TEST(TargetApps, BuiltInAppsMatchByNameBundleOrExecutable) {
  struct Case {
    config::FocusInfo focus;
    std::string id;
    bool matches;
  };
  const std::vector<Case> cases = {
      {focus("WECHAT"), "wechat", true},
      {focus("WeChat"), "WeChat", false},
      {focus("WeChat", std::nullopt, "C:\\Program Files\\WXWork\\wework.exe"), "wechat", false},
      {focus("WeChat", std::nullopt, "C:\\Program Files\\WXWork\\wework.exe"), "wecom", true},
      {focus("Lark"), "feishu", true},
      {focus("Thing", "com.bytedance.ee.x"), "feishu", true},
      {focus("微信"), "wechat", true},
      {focus("x", std::nullopt, "/opt/wechat/wechat"), "wechat", true},
      {focus("x", "com.alibabainc.dingtalk"), "dingtalk", true},
      {focus("WeChat"), "custom:", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cap::focus_matches_app(c.focus, c.id), c.matches) << c.focus.app_name << " " << c.id;
}

TEST(TargetApps, CustomAppsMatchFieldByField) {
  cap::MemoryLearningCustomApp foo{"foo", "Foo"};
  foo.install_location = "/Applications/Foo.app/";
  cap::MemoryLearningCustomApp named{"n", "N"};
  named.app_name = "  My App ";
  named.package_full_name = "";
  cap::MemoryLearningCustomApp bundle{"b", "B"};
  bundle.bundle_id = " Org.Example ";
  cap::MemoryLearningCustomApp empty_id{"", "E"};
  empty_id.app_name = "anything";
  cap::MemoryLearningCustomApp slashes{"s", "S"};
  slashes.install_location = "/\\/";
  const std::vector<cap::MemoryLearningCustomApp> apps{foo, named, bundle, empty_id, slashes};
  struct Case {
    config::FocusInfo focus;
    std::vector<std::string> enabled;
    bool target;
  };
  const std::vector<Case> cases = {
      {focus("x", std::nullopt, "/Applications/Foo.app/Contents/MacOS/Foo"), {"custom:foo"}, true},
      {focus("x", std::nullopt, "/Applications/Foo.app"), {"custom:foo"}, true},
      {focus("x", std::nullopt, "/Applications/Foo.appx/Contents/MacOS/Foo"), {"custom:foo"}, false},
      {focus("MY APP", std::nullopt, "/bin/other"), {"custom:n"}, true},
      {focus("x", "org.example"), {"custom:b"}, true},
      {focus("x", "org.example "), {"custom:b"}, false},
      {focus("Anything"), {"custom:"}, true},
      {focus("x", std::nullopt, "/"), {"custom:s"}, false},
      {focus("x"), {"custom:nobody"}, false},
      {focus("WeChat"), {}, false},
      {focus("Anything"), {}, false},
      {focus("WeChat"), {"feishu", "wechat"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cap::is_target_for_enabled_app_rules(c.focus, c.enabled, apps), c.target)
        << c.focus.app_name << " " << c.focus.app_executable.value_or("") << " "
        << (c.enabled.empty() ? "" : c.enabled[0]);
  }
  EXPECT_EQ(cap::unicode_lower("ÄÖ WeChat"), "äö wechat");
}

TEST(Triggers, JsonFormsRolesAndConversationKeys) {
  using total_recall::CaptureTrigger;
  auto read = config::record::from_text<CaptureTrigger>(R"("typing_pause")");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, CaptureTrigger::TypingPause);
  EXPECT_EQ(config::record::to_compact(*read), R"("typing_pause")");
  EXPECT_FALSE(config::record::from_text<CaptureTrigger>(R"("TypingPause")"));
  EXPECT_FALSE(config::record::from_text<CaptureTrigger>("3"));
  EXPECT_EQ(total_recall::observer::capture_role(CaptureTrigger::EnterSend), "post_send");
  EXPECT_TRUE(total_recall::draft_related(CaptureTrigger::VoiceAssistantPaste));
  config::FocusInfo f = focus("Team app", "team.chat");
  f.window_title = "Team";
  EXPECT_EQ(total_recall::observer::conversation_key(f), "team.chat:Team");
  f.window_title = "  ";
  EXPECT_EQ(total_recall::observer::conversation_key(f), "team.chat:wechat-window");
  f.window_title.reset();
  EXPECT_EQ(total_recall::observer::conversation_key(f), "team.chat:wechat-window");
  EXPECT_EQ(total_recall::observer::conversation_key(focus("Notes", "")), ":wechat-window");
}

}  // namespace
