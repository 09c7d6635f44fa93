// The latest-segment context the assistant reads: the recency window, the
// application filter, one candidate per frame in usefulness order, and pages
// with their cursor.
#include "total_recall/activity_context.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ac = total_recall::activity_context;
namespace tl = total_recall::timeline;
using total_recall::CaptureTrigger;
using total_recall::TotalRecallEvent;

constexpr std::int64_t kT = 1797674400000;

class ActivityContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  TotalRecallEvent add(std::string id, std::int64_t ts, CaptureTrigger trigger, std::string key = "WeChat:Team",
                       std::optional<std::uint64_t> hash = std::nullopt, bool with_file = true) {
    TotalRecallEvent e;
    e.id = std::move(id);
    e.timestamp_ms = ts;
    e.trigger = trigger;
    e.app = key.substr(0, key.find(':'));
    e.conversation_key = key;
    e.screenshot_path = "memory/.total-recall/assets/d/" + e.id + ".jpg";
    e.thumb_path = "memory/.total-recall/thumbs/d/" + e.id + ".jpg";
    e.frame_hash = hash;
    e.capture_role = std::string(total_recall::observer::capture_role(trigger));
    if (with_file) {
      fs::create_directories((tmp_.path() / e.screenshot_path).parent_path());
      std::ofstream(tmp_.path() / e.screenshot_path) << "img-" << e.id;
    }
    EXPECT_TRUE(tl::append_event(tmp_.path(), e));
    EXPECT_TRUE(total_recall::episodes::record_event(tmp_.path(), e));
    return e;
  }
  test_support::TempDir tmp_;
};

config::FocusInfo focus(std::string app) {
  config::FocusInfo f;
  f.app_name = std::move(app);
  return f;
}

TEST_F(ActivityContext, TheRecencyWindowAndTheApplicationFilterPickTheSegment) {
  add("w1", kT, CaptureTrigger::Click);
  add("f1", kT + 1000, CaptureTrigger::Click, "Feishu:x");
  const std::int64_t anchor = kT + 1000 + ac::kRecencyWindowMs;
  auto any = ac::find_latest_segment(tmp_.path(), anchor, std::nullopt);
  ASSERT_TRUE(any && *any);
  EXPECT_EQ((*any)->app, "Feishu");
  auto wechat = ac::find_latest_segment(tmp_.path(), anchor, focus(" WeChat "));
  ASSERT_TRUE(wechat);
  EXPECT_FALSE(*wechat);  // ended 1 ms before the window
  auto edge = ac::find_latest_segment(tmp_.path(), kT + ac::kRecencyWindowMs, focus("WeChat"));
  ASSERT_TRUE(edge && *edge);
  EXPECT_EQ((*edge)->app, "WeChat");
  EXPECT_FALSE(*ac::find_latest_segment(tmp_.path(), kT + ac::kRecencyWindowMs, focus("  ")));
  EXPECT_FALSE(*ac::find_latest_segment(tmp_.path(), kT - 1, std::nullopt));  // ended after the anchor
}

TEST_F(ActivityContext, CandidatesAreOnePerFrameInUsefulnessOrderAndPagesFollowTheCursor) {
  add("a", kT, CaptureTrigger::Click, "WeChat:Team", 1);
  add("b", kT + 1, CaptureTrigger::Click, "WeChat:Team", 1);  // same frame: newest kept
  add("c", kT + 2, CaptureTrigger::TypingPause);
  add("d", kT + 3, CaptureTrigger::ScrollStop, "WeChat:Team", std::nullopt, false);  // no file
  for (int i = 0; i < 5; ++i) add("e" + std::to_string(i), kT + 10 + i, CaptureTrigger::EnterSend);
  const std::int64_t anchor = kT + 90500;
  auto pre = ac::preflight_latest_segment_context(tmp_.path(), anchor, std::nullopt);
  ASSERT_TRUE(pre && *pre);
  EXPECT_EQ((*pre)->event_count, 9u);
  EXPECT_EQ((*pre)->candidate_count, 7u);
  auto page = ac::load_latest_segment_context(tmp_.path(), anchor, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(page && *page);
  ASSERT_EQ((*page)->images.size(), 6u);
  EXPECT_EQ((*page)->images[0].event_id, "b");  // oldest first within the page
  EXPECT_EQ((*page)->images[0].seconds_before_trigger, 90);
  EXPECT_EQ((*page)->images[0].trigger, "Click");
  EXPECT_EQ((*page)->images[1].event_id, "c");
  EXPECT_TRUE((*page)->has_more);
  EXPECT_EQ((*page)->next_cursor, 6u);
  const std::string json = (*page)->serialize();
  EXPECT_NE(json.find("\"images_returned\": 6"), std::string::npos);
  EXPECT_NE(json.find("点击后的画面"), std::string::npos);
  auto last = ac::load_latest_segment_context(tmp_.path(), anchor, std::nullopt, std::nullopt, 6);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->images.size(), 1u);
  EXPECT_FALSE((*last)->next_cursor);
  auto beyond = ac::load_latest_segment_context(tmp_.path(), anchor, std::nullopt, 50, 7);
  ASSERT_TRUE(beyond && *beyond);
  EXPECT_EQ((*beyond)->status, "no_images");
  auto one = ac::load_latest_segment_context(tmp_.path(), anchor, std::nullopt, 0, std::nullopt);
  EXPECT_EQ((*one)->images.size(), 1u);
}

}  // namespace
