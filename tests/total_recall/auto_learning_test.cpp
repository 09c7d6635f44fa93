#include "total_recall/auto_learning.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "rt/clock.hpp"
#include "rt/runtime.hpp"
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

// Records each segment it is given; or fails on every one.
class Recorder final : public SegmentLearner {
 public:
  void learn(const PendingSegment& s, std::string_view reason) override {
    if (failing) throw std::runtime_error("model gone");
    std::lock_guard lock(mutex);
    learned.emplace_back(segment_id(s), std::string(reason));
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    return learned;
  }
  bool failing = false;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> learned;
};

class AutoLearning : public ::testing::Test {
 protected:
  void SetUp() override { segments->learn_with(learner, runtime.sequence("learn")); }
  // Segments are learned in order on the runtime: what is queued is learned
  // once it is idle.
  std::vector<std::pair<std::string, std::string>> seen() {
    EXPECT_TRUE(runtime.wait_idle(test_support::kHangBound));
    return learner->seen();
  }

  rt::ManualClock clock;
  rt::Runtime runtime{clock};
  std::shared_ptr<Segments> segments = std::make_shared<Segments>();
  std::shared_ptr<Recorder> learner = std::make_shared<Recorder>();
};

TEST_F(AutoLearning, ClosureQuietAndAppLeave) {
  segments->notify_event_stored(event("a1", "Editor", 1000));
  segments->notify_event_stored(event("a2", "Editor", 2000));
  segments->notify_event_stored(event("b1", "Chat", 3000));  // closes the Editor stretch
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, std::string>>{{"Editor:1000", "closure"}}));
  EXPECT_FALSE(segments->take_timed_out_segment(3000 + kQuietTimeoutMs - 1));
  auto quiet = segments->take_timed_out_segment(3000 + kQuietTimeoutMs);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->second, "quiet_timeout");
  EXPECT_EQ(quiet->first.event_ids, (std::vector<std::string>{"b1"}));

  segments->notify_event_stored(event("c1", "Mail", 200000));
  segments->notify_target_scope_left(200500);
  segments->notify_target_scope_left(205000);  // the first leave counts
  EXPECT_FALSE(segments->take_timed_out_segment(200500 + kAppLeaveTimeoutMs - 1));
  auto left = segments->take_timed_out_segment(200500 + kAppLeaveTimeoutMs);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->second, "app_leave_timeout");
  EXPECT_FALSE(segments->target_scope_left_at());
}

TEST_F(AutoLearning, ASegmentIsQueuedOnce) {
  PendingSegment s{"Editor", 1, 2, {"e"}};
  segments->enqueue_segment(s, "closure");
  segments->enqueue_segment(s, "quiet_timeout");
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_FALSE(segments->worker_running());
}

TEST_F(AutoLearning, WorkerEndsAfterAFailingSegment) {
  learner->failing = true;
  segments->enqueue_segment(PendingSegment{"Editor", 1, 2, {"e"}}, "closure");
  EXPECT_TRUE(seen().empty());
  EXPECT_FALSE(segments->worker_running());
}

TEST_F(AutoLearning, TimerChecksEveryTenSecondsOnTheClock) {
  rt::ManualClock ticks;  // the timer's, apart from the runtime's
  std::int64_t wall = 1000;
  std::mutex wall_mutex;
  segments->notify_event_stored(event("a1", "Editor", 1000));
  auto timer = segments->timer(ticks, [&] {
    std::lock_guard lock(wall_mutex);
    return wall;
  });
  for (int tick = 0; tick < 8; ++tick) {
    ASSERT_TRUE(ticks.wait_for_sleepers(1, test_support::kHangBound));
    {
      std::lock_guard lock(wall_mutex);
      wall += 10000;
    }
    ticks.advance(kTimerPeriod);
  }
  ASSERT_TRUE(ticks.wait_for_sleepers(1, test_support::kHangBound));
  EXPECT_TRUE(seen().empty());  // 80 s of quiet
  {
    std::lock_guard lock(wall_mutex);
    wall += 10000;
  }
  ticks.advance(kTimerPeriod);
  ASSERT_TRUE(ticks.wait_for_sleepers(1, test_support::kHangBound));
  EXPECT_EQ(seen(), (std::vector<std::pair<std::string, std::string>>{{"Editor:1000", "quiet_timeout"}}));
  timer.cancel();
  EXPECT_FALSE(ticks.wait_for_sleepers(1, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace total_recall::auto_learning
