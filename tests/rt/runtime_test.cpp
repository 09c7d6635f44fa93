#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/clock.hpp"
#include "support/gate.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using test_support::kHangBound;

std::size_t threads_of_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

using test_support::Gate;

// Records the order jobs ran in, and whether two ever overlapped.
struct Trace {
  std::mutex mutex;
  std::vector<std::string> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  void run(std::string what) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      order.push_back(std::move(what));
    }
    std::this_thread::yield();
    inside.fetch_sub(1);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return order;
  }
};

struct Failures {
  std::mutex mutex;
  std::vector<std::string> lines;
  rt::FailureSink sink() {
    return [this](std::string_view job, std::string_view what) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(job) + ": " + std::string(what));
    };
  }
};

TEST(Runtime, ASequenceRunsItsJobsOneAtATimeInTheOrderPostedFromAnyThread) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  auto sequence = runtime.sequence("window main");
  Trace trace;
  constexpr int kPosters = 4;
  constexpr int kEach = 200;
  std::vector<std::jthread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(sequence.post("step", [&trace, p, i] { trace.run(std::to_string(p) + ":" + std::to_string(i)); }).posted());
      }
    });
  }
  posters.clear();
  ASSERT_TRUE(runtime.wait_idle(kHangBound));
  auto seen = trace.seen();
  ASSERT_EQ(seen.size(), std::size_t{kPosters * kEach});
  EXPECT_FALSE(trace.overlapped);
  // Each poster's jobs kept their order among the others'.
  std::vector<int> next(kPosters, 0);
  for (const auto& step : seen) {
    int p = std::stoi(step.substr(0, step.find(':')));
    EXPECT_EQ(std::stoi(step.substr(step.find(':') + 1)), next[p]++) << step;
  }
}

TEST(Runtime, JobsOfDifferentSequencesAndPlainPostsRunSideBySide) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  // Each job waits for the others to have started: they can only all end
  // when they run at once.
  std::latch all_started(3);
  auto meet = [&] { all_started.arrive_and_wait(); };
  auto a = runtime.sequence("a").post("a", meet);
  auto b = runtime.sequence("b").post("b", meet);
  auto c = runtime.post("plain", meet);
  for (const auto& job : {a, b, c}) EXPECT_TRUE(job.wait_for(kHangBound));
}

TEST(Runtime, DelayedJobsRunWhenTheClockReachesThemInDeadlineOrder) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  auto sequence = runtime.sequence("cards");
  Trace trace;
  // Posted out of order, on a sequence and on their own.
  sequence.post_after("hide", 3s, [&] { trace.run("3s"); });
  sequence.post_after("show", 1s, [&] { trace.run("1s"); });
  runtime.post_after("tick", 2s, [&] { trace.run("2s"); });
  sequence.post_after("again", 1s, [&] { trace.run("1s again"); });
  EXPECT_EQ(runtime.pending_timers(), 4u);
  const struct {
    rt::Duration advance;
    std::vector<std::string> ran;
  } steps[] = {
      {999ms, {}},
      {1ms, {"1s", "1s again"}},
      {1s, {"1s", "1s again", "2s"}},
      {10min, {"1s", "1s again", "2s", "3s"}},
  };
  for (const auto& step : steps) {
    clock.advance(step.advance);
    ASSERT_TRUE(runtime.wait_idle(kHangBound));
    EXPECT_EQ(trace.seen(), step.ran);
  }
  EXPECT_EQ(runtime.pending_timers(), 0u);
  // A delay of nothing runs at once.
  EXPECT_TRUE(runtime.post_after("now", 0s, [&] { trace.run("now"); }).wait_for(kHangBound));
}

TEST(Runtime, ACancelReachesTheJobBeforeItStartsOrItsStopTokenWhileItRuns) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  std::atomic<int> ran{0};

  // Delayed: it leaves the timer queue at once, so no timer stays set.
  auto delayed = runtime.post_after("limit", 5min, [&] { ++ran; });
  ASSERT_TRUE(clock.wait_for_sleepers(1, kHangBound));
  delayed.cancel();
  EXPECT_TRUE(delayed.is_finished());
  EXPECT_EQ(runtime.pending_timers(), 0u);
  EXPECT_TRUE(test_support::wait_until([&] { return clock.sleepers() == 0; }));

  // Queued behind a busy job of its sequence.
  auto sequence = runtime.sequence("window");
  Gate gate;
  auto busy = sequence.post("busy", [&] { gate.pass(); });
  auto behind = sequence.post("behind", [&] { ++ran; });
  ASSERT_TRUE(test_support::wait_until([&] { return gate.waiting == 1; }));
  EXPECT_EQ(sequence.queued(), 1u);
  behind.cancel();
  EXPECT_EQ(sequence.queued(), 0u);
  gate.release();

  // Running: it sees the stop and ends early.
  std::atomic<bool> started{false};
  auto running = runtime.post("turn", [&](std::stop_token stop) {
    started = true;
    if (rt::sleep_for(1h, stop, clock)) ++ran;
  });
  ASSERT_TRUE(test_support::wait_until([&] { return started.load(); }));
  running.cancel();
  EXPECT_TRUE(running.wait_for(kHangBound));

  clock.advance(2h);
  ASSERT_TRUE(runtime.wait_idle(kHangBound));
  EXPECT_TRUE(busy.is_finished());
  EXPECT_EQ(ran, 0);
}

TEST(Runtime, AJobThatThrowsIsReportedByNameAndTheWorkGoesOn) {
  rt::ManualClock clock;
  Failures failures;
  rt::Runtime runtime(clock, failures.sink(), {.max_workers = 1});
  auto sequence = runtime.sequence("window");
  std::atomic<int> after{0};
  sequence.post("save_config", [] { throw std::runtime_error("disk full"); });
  sequence.post("odd", [] { throw 7; });
  sequence.post("next", [&] { ++after; });
  ASSERT_TRUE(runtime.wait_idle(kHangBound));
  runtime.post_after("timer", 1s, [] { throw std::logic_error("late"); });
  clock.advance(1s);
  ASSERT_TRUE(runtime.wait_idle(kHangBound));
  runtime.post("later", [&] { ++after; }).wait_for(kHangBound);
  EXPECT_EQ(after, 2);
  std::lock_guard lock(failures.mutex);
  EXPECT_EQ(failures.lines,
            (std::vector<std::string>{"save_config: disk full", "odd: unknown exception", "timer: late"}));
}

TEST(Runtime, AFullQueueRefusesThePostAndDropsItsJobAtOnce) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock, {}, {.max_queued = 3});
  Gate gate;
  auto bounded = runtime.sequence("peer", 2);
  bounded.post("busy", [&] { gate.pass(); });
  ASSERT_TRUE(test_support::wait_until([&] { return gate.waiting == 1; }));
  const struct {
    const char* what;
    std::function<rt::JobHandle(std::function<void()>)> post;
    bool posted;
  } cases[] = {
      {"first behind the busy one", [&](auto fn) { return bounded.post("a", fn); }, true},
      {"second", [&](auto fn) { return bounded.post("b", fn); }, true},
      {"past the sequence's capacity", [&](auto fn) { return bounded.post("c", fn); }, false},
      {"a delayed one, into the runtime's last place", [&](auto fn) { return runtime.post_after("d", 1s, fn); }, true},
      {"past the runtime's bound", [&](auto fn) { return runtime.post("e", fn); }, false},
      {"a delayed one past it", [&](auto fn) { return bounded.post_after("f", 1s, fn); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> alive = held;
    auto job = c.post([held] {});
    held.reset();
    EXPECT_EQ(job.posted(), c.posted);
    // A refused job's captures are gone before the post returns.
    EXPECT_EQ(alive.expired(), !c.posted);
    EXPECT_EQ(job.is_finished(), !c.posted);
  }
  gate.release();
  clock.advance(1s);
  ASSERT_TRUE(runtime.wait_idle(kHangBound));
  // Room again once the queue has drained.
  EXPECT_TRUE(bounded.post("g", [] {}).posted());
  EXPECT_FALSE(rt::Sequence().post("nowhere", [] {}).posted());
}

TEST(Runtime, TheEndRunsWhatWasQueuedDropsWhatWasNotDueAndRefusesTheRest) {
  rt::ManualClock clock;
  auto runtime = std::make_unique<rt::Runtime>(clock);
  auto sequence = runtime->sequence("window");
  Gate gate;
  Trace trace;
  std::atomic<int> stopped_seen{0};
  sequence.post("busy", [&](std::stop_token stop) {
    gate.pass();
    if (stop.stop_requested()) ++stopped_seen;
    trace.run("busy");
  });
  ASSERT_TRUE(test_support::wait_until([&] { return gate.waiting == 1; }));
  sequence.post("save", [&](std::stop_token stop) {
    if (stop.stop_requested()) ++stopped_seen;
    trace.run("save");
  });
  auto never = runtime->post_after("hide", 1s, [&] { trace.run("hide"); });

  // The busy job holds the end past its bound.
  EXPECT_FALSE(runtime->shutdown(0ms));
  EXPECT_TRUE(never.is_finished());
  EXPECT_FALSE(runtime->post("late", [&] { trace.run("late"); }).posted());
  EXPECT_FALSE(sequence.post_after("late", 0s, [&] { trace.run("late"); }).posted());
  gate.release();
  EXPECT_TRUE(runtime->shutdown(kHangBound));
  clock.advance(1h);
  runtime.reset();
  EXPECT_EQ(trace.seen(), (std::vector<std::string>{"busy", "save"}));
  EXPECT_EQ(stopped_seen, 2);
}

TEST(Runtime, WorkersGrowForBlockedJobsUpToTheLimitAndIdleOnesEnd) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock, {}, {.max_workers = 4, .kept_workers = 1, .idle_time = 1ms});
  Gate gate;
  std::atomic<int> fifth{0};
  for (int i = 0; i < 4; ++i) runtime.post("blocked", [&] { gate.pass(); });
  ASSERT_TRUE(test_support::wait_until([&] { return gate.waiting == 4; }));
  auto queued = runtime.post("fifth", [&] { ++fifth; });
  EXPECT_EQ(runtime.worker_count(), 4u);
  EXPECT_FALSE(queued.is_finished());
  gate.release();
  EXPECT_TRUE(queued.wait_for(kHangBound));
  EXPECT_EQ(fifth, 1);
  EXPECT_TRUE(test_support::wait_until([&] { return runtime.worker_count() == 1; }));
}

// What a peer or a page sends decides how much work waits, never how many
// threads start: a thousand jobs held at once, and a thousand timers set.
TEST(Runtime, AThousandJobsAndTimersStartNoThreadEach) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock, {}, {.max_workers = 8});
  const std::size_t before = threads_of_process();
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(runtime.post("command", [&] {
                  gate.pass();
                  ++ran;
                }).posted());
    ASSERT_TRUE(runtime.post_after("card", std::chrono::seconds(1 + i % 7), [&] { ++ran; }).posted());
  }
  ASSERT_TRUE(test_support::wait_until([&] { return gate.waiting == 8; }));
  // Eight workers and the one timer thread.
  EXPECT_LE(threads_of_process(), before + 9);
  gate.release();
  clock.advance(10s);
  ASSERT_TRUE(runtime.wait_idle(kHangBound));
  EXPECT_EQ(ran, 2000);
  EXPECT_LE(threads_of_process(), before + 9);
}

TEST(Runtime, WaitingForAJobOnItsOwnThreadAnswersAtOnce) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  rt::JobHandle self;
  std::atomic<int> answer{-1};
  std::mutex m;
  std::unique_lock lock(m);
  self = runtime.post("self", [&] {
    std::lock_guard l(m);
    answer = self.wait_for(kHangBound) ? 1 : 0;
  });
  lock.unlock();
  ASSERT_TRUE(self.wait_for(kHangBound));
  EXPECT_EQ(answer, 0);
}

}  // namespace
