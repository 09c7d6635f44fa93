#include "total_recall/auto_learning.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "rt/clock.hpp"
#include "support/wait.hpp"

namespace total_recall::auto_learning {
namespace {

TotalRecallEvent event(std::string id, std::string app, std::int64_t at, CaptureTrigger trigger = CaptureTrigger::Click) {
  TotalRecallEvent e;
  e.id = std::move(id);
  e.app = std::move(app);
  e.timestamp_ms = at;
  e.trigger = trigger;
  return e;
}

class AutoLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_runtime_state_after_clear();
    // Segments are learned where they are queued, in order.
    set_learner(
        [this](const PendingSegment& s, std::string_view reason) {
          std::lock_guard lock(mutex);
          learned.emplace_back(segment_id(s), std::string(reason));
        },
        [](std::function<void()> body) { body(); });
  }
  void TearDown() override {
    set_learner(nullptr, nullptr);
    reset_runtime_state_after_clear();
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    return learned;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> learned;
};

TEST_F(AutoLearning, ClosureQuietAndAppLeave) {
  notify_event_stored(event("a1", "Editor", 1000));
  notify_event_stored(event("a2", "Editor", 2000));
  notify_event_stored(event("b1", "Chat", 3000));  // closes the Editor stretch
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, std::string>>{{"Editor:1000", "closure"}}));
  EXPECT_FALSE(take_timed_out_segment(3000 + kQuietTimeoutMs - 1));
  auto quiet = take_timed_out_segment(3000 + kQuietTimeoutMs);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->second, "quiet_timeout");
  EXPECT_EQ(quiet->first.event_ids, (std::vector<std::string>{"b1"}));

  notify_event_stored(event("c1", "Mail", 200000));
  notify_target_scope_left(200500);
  notify_target_scope_left(205000);  // the first leave counts
  EXPECT_FALSE(take_timed_out_segment(200500 + kAppLeaveTimeoutMs - 1));
  auto left = take_timed_out_segment(200500 + kAppLeaveTimeoutMs);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->second, "app_leave_timeout");
  EXPECT_FALSE(target_scope_left_at());
}

TEST_F(AutoLearning, ASegmentIsQueuedOnce) {
  PendingSegment s{"Editor", 1, 2, {"e"}};
  enqueue_segment(s, "closure");
  enqueue_segment(s, "quiet_timeout");
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_FALSE(worker_running());
}

TEST_F(AutoLearning, WorkerEndsAfterAFailingSegment) {
  set_learner([](const PendingSegment&, std::string_view) { throw std::runtime_error("model gone"); },
              [](std::function<void()> body) { body(); });
  enqueue_segment(PendingSegment{"Editor", 1, 2, {"e"}}, "closure");
  EXPECT_FALSE(worker_running());
}

TEST_F(AutoLearning, TimerChecksEveryTenSecondsOnTheClock) {
  rt::ManualClock clock;
  std::int64_t wall = 1000;
  std::mutex wall_mutex;
  notify_event_stored(event("a1", "Editor", 1000));
  auto timer = auto_learning_timer(clock, [&] {
    std::lock_guard lock(wall_mutex);
    return wall;
  });
  for (int tick = 0; tick < 8; ++tick) {
    ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
    {
      std::lock_guard lock(wall_mutex);
      wall += 10000;
    }
    clock.advance(kTimerPeriod);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  EXPECT_TRUE(seen().empty());  // 80 s of quiet
  {
    std::lock_guard lock(wall_mutex);
    wall += 10000;
  }
  clock.advance(kTimerPeriod);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, std::string>>{{"Editor:1000", "quiet_timeout"}}));
  timer.cancel();
  EXPECT_FALSE(clock.wait_for_sleepers(1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace total_recall::auto_learning
