#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <numeric>
#include <optional>
#include <string>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/blocking_pool.hpp"
#include "rt/change_signal.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/condition_wait.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;

TEST(Task, AbortedSleepingTaskEndsPromptly) {
  std::atomic<bool> sleeping{false};
  std::atomic<bool> woke_normally{false};
  auto handle = rt::spawn("sleeper", [&](std::stop_token token) {
    sleeping = true;
    woke_normally = rt::sleep_for(1h, token);
  });
  ASSERT_TRUE(test_support::wait_until([&] { return sleeping.load(); }));
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  // An hour's sleep that ends within the hang bound ended at the abort.
  EXPECT_TRUE(handle.join_for(test_support::kHangBound));
  EXPECT_FALSE(woke_normally);
  EXPECT_TRUE(handle.is_finished());
}

TEST(Task, DroppedHandleKeepsTaskUntilShutdownJoinsIt) {
  std::atomic<bool> ended{false};
  {
    auto handle = rt::spawn("orphan", [&](std::stop_token token) {
      rt::sleep_for(1h, token);
      ended = true;
    });
  }
  EXPECT_GE(rt::live_tasks(), 1u);
  rt::shutdown();
  EXPECT_TRUE(ended);
  EXPECT_EQ(rt::live_tasks(), 0u);
}

TEST(Task, JoinOnOwnThreadDoesNotDeadlock) {
  rt::TaskHandle self;
  std::atomic<bool> done{false};
  std::mutex m;
  std::unique_lock lock(m);
  self = rt::spawn("self-join", [&](std::stop_token) {
    std::lock_guard l(m);
    self.join();
    done = true;
  });
  lock.unlock();
  self.join();
  EXPECT_TRUE(done);
}

TEST(Task, ThrowingTaskEndsWithoutTakingProcessDown) {
  auto handle = rt::spawn("thrower", [](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_TRUE(handle.join_for(test_support::kHangBound));
}

TEST(Timer, FiresOnManualClockOnlyWhenTimeAdvances) {
  rt::ManualClock clock;
  std::atomic<int> fired{0};
  auto timer = rt::spawn_after("limit", 5min, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(4min);
  // Still armed: its deadline is ahead, so it has not fired.
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  EXPECT_EQ(fired, 0);
  clock.advance(1min);
  EXPECT_TRUE(timer.join_for(test_support::kHangBound));
  EXPECT_EQ(fired, 1);
}

TEST(Timer, OnlyArmedTimersCountAsSleepers) {
  rt::ManualClock clock;
  std::atomic<int> fired{0};
  // An aborted timer no longer counts, even before its thread has woken up.
  auto aborted = rt::spawn_after("aborted", 1min, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  aborted.abort();
  EXPECT_FALSE(clock.wait_for_sleepers(1, 0ms));
  // Nor does one whose time has come but which has not run yet.
  auto due = rt::spawn_after("due", 1min, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(1min);
  EXPECT_FALSE(clock.wait_for_sleepers(1, 0ms));
  EXPECT_TRUE(due.join_for(test_support::kHangBound));
  EXPECT_TRUE(aborted.join_for(test_support::kHangBound));
  EXPECT_EQ(fired, 1);

  // So a test that waits for the next timer after an abort moves that timer.
  auto first = rt::spawn_after("first", 1min, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  first.abort();
  auto second = rt::spawn_after("second", 3s, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(3s);
  EXPECT_TRUE(second.join_for(test_support::kHangBound));
  EXPECT_TRUE(first.join_for(test_support::kHangBound));  // before its clock goes away
  EXPECT_EQ(fired, 2);
}

// A test that must move one timer while longer ones are armed beside it
// waits for that one: the longer ones never satisfy the wait, whatever their
// number, and the timer it waited for fires at the advance.
TEST(Timer, DueSleepersAreThoseTheAdvanceFires) {
  rt::ManualClock clock;
  std::atomic<int> fired{0};
  auto long_one = rt::spawn_after("long", 3min, [&] { ++fired; }, clock);
  auto longer = rt::spawn_after("longer", 30min, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(2, test_support::kHangBound));
  const struct {
    rt::Duration within;
    int due;
  } before[] = {{500ms, 0}, {3min - 1ms, 0}, {3min, 1}, {30min, 2}, {rt::Duration::max(), 2}};
  for (const auto& c : before) {
    SCOPED_TRACE(c.within.count());
    EXPECT_TRUE(clock.wait_for_sleepers_due(c.due, c.within, 0ms));
    EXPECT_FALSE(clock.wait_for_sleepers_due(c.due + 1, c.within, 0ms));
  }
  auto short_one = rt::spawn_after("short", 500ms, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers_due(1, 500ms, test_support::kHangBound));
  // A wait for the timer due at one time in particular is not met by an
  // earlier one that would also fire in the advance.
  EXPECT_TRUE(clock.wait_for_sleepers_due_at(1, 3min, 0ms));
  EXPECT_FALSE(clock.wait_for_sleepers_due_at(2, 3min, 0ms));
  EXPECT_FALSE(clock.wait_for_sleepers_due_at(1, 3min - 1ms, 0ms));
  clock.advance(500ms);
  EXPECT_TRUE(short_one.join_for(test_support::kHangBound));
  EXPECT_EQ(fired, 1);
  // Time has moved: the first long timer is now due sooner, and an aborted one never counts.
  EXPECT_TRUE(clock.wait_for_sleepers_due(1, 3min - 500ms, 0ms));
  long_one.abort();
  EXPECT_FALSE(clock.wait_for_sleepers_due(1, 3min, 0ms));
  longer.abort();
  EXPECT_TRUE(long_one.join_for(test_support::kHangBound));
  EXPECT_TRUE(longer.join_for(test_support::kHangBound));
  EXPECT_EQ(fired, 1);
}

TEST(Timer, AbortedTimerNeverFires) {
  rt::ManualClock clock;
  std::atomic<int> fired{0};
  auto timer = rt::spawn_after("limit", 5min, [&] { ++fired; }, clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  timer.abort();
  EXPECT_TRUE(timer.join_for(test_support::kHangBound));
  clock.advance(10min);
  EXPECT_EQ(fired, 0);
}

// A clock keeps its timers in one queue: the manual clock runs them in the
// advance that reaches them, earliest first, each again at the time it asks.
TEST(ClockTimer, TheManualClockRunsItsTimersInTheAdvanceThatReachesThem) {
  rt::ManualClock clock;
  std::vector<std::string> ran;
  auto at = [&](rt::Duration d) { return clock.now() + d; };
  auto late = clock.call_at(at(3s), [&] { ran.push_back("3s"); });
  auto early = clock.call_at(at(1s), [&] { ran.push_back("1s"); });
  auto cancelled = clock.call_at(at(2s), [&] { ran.push_back("never"); });
  int beats = 0;
  rt::TimePoint beat = at(1500ms);
  auto repeating = clock.set_timer(beat, [&]() -> std::optional<rt::TimePoint> {
    ran.push_back("beat");
    if (++beats == 3) return std::nullopt;
    return beat += 1s;
  });
  // Set timers count as the sleepers they replace.
  EXPECT_EQ(clock.sleepers(), 4);
  EXPECT_TRUE(clock.wait_for_sleepers_due(1, 1s, 0ms));
  cancelled.cancel();
  EXPECT_EQ(clock.sleepers(), 3);
  clock.advance(999ms);
  EXPECT_TRUE(ran.empty());
  clock.advance(1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"1s"}));
  EXPECT_TRUE(early.fired());
  clock.advance(10s);
  // In one advance: the beat at 1.5 s asks for 2.5 s, which is still within it.
  EXPECT_EQ(ran, (std::vector<std::string>{"1s", "beat", "beat", "3s", "beat"}));
  EXPECT_EQ(clock.sleepers(), 0);
  // One due already runs as it is set.
  auto now = clock.call_at(clock.now(), [&] { ran.push_back("now"); });
  EXPECT_EQ(ran.back(), "now");
}

// Dropping a timer cancels it; a run under way is waited for, except by the
// timer itself.
TEST(ClockTimer, ACancelWaitsForARunUnderWayButNotForItself) {
  rt::SystemClock clock;
  std::latch entered(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<rt::Timer>(clock.call_at(clock.now(), [&] {
    entered.count_down();
    release.wait();
    finished = true;
  }));
  entered.wait();
  std::atomic<bool> seen_finished{false};
  std::jthread canceller([&] {
    timer.reset();
    seen_finished = finished.load();
  });
  release.count_down();
  canceller.join();
  EXPECT_TRUE(seen_finished);

  rt::Timer self;
  std::latch assigned(1);
  std::latch done(1);
  self = clock.call_at(clock.now(), [&] {
    assigned.wait();
    self.cancel();
    done.count_down();
  });
  assigned.count_down();
  done.wait();
  // The run is marked after its function returns; from here a cancel waits
  // for that, as it does for any run under way on another thread.
  self.cancel();
  EXPECT_TRUE(self.fired());
}

TEST(ClockTimer, TheSystemClockRunsAllItsTimersOnOneThread) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  rt::SystemClock clock;
  // The first timer holds the clock's thread while the others are set, so
  // that they all wait for it and then run in their order.
  std::latch holding(1);
  std::latch all_set(1);
  const auto start = clock.now();
  auto first = clock.call_at(start, [&] {
    holding.count_down();
    all_set.wait();
  });
  holding.wait();
  const std::size_t before = threads();
  std::mutex m;
  std::vector<int> order;
  std::vector<rt::Timer> timers;
  for (int i = 99; i >= 0; --i) {
    timers.push_back(clock.call_at(start + std::chrono::microseconds(i), [&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    }));
  }
  // Ones far ahead, set and cancelled, hold no thread either.
  for (int i = 0; i < 100; ++i) clock.call_at(start + 1h, [] {}).cancel();
  EXPECT_LE(threads(), before);
  all_set.count_down();
  ASSERT_TRUE(test_support::wait_until([&] {
    std::lock_guard lock(m);
    return order.size() == 100;
  }));
  EXPECT_LE(threads(), before);
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

// The clock's thread, waiting for its first timer, goes on waiting for the
// next when that one is cancelled, and wakes for a sooner one set then.
TEST(ClockTimer, TheSystemClockWaitsOnPastACancelOfItsFirstTimer) {
  rt::SystemClock clock;
  for (int round = 0; round < 20; ++round) {
    auto far = clock.call_at(clock.now() + 1h, [] {});
    // Once it has run, the clock's thread is back waiting for the far timer.
    std::atomic<bool> near_ran{false};
    auto near = clock.call_at(clock.now(), [&] { near_ran = true; });
    ASSERT_TRUE(test_support::wait_until([&] { return near_ran.load(); }));
    far.cancel();
    std::atomic<bool> next_ran{false};
    auto next = clock.call_at(clock.now(), [&] { next_ran = true; });
    ASSERT_TRUE(test_support::wait_until([&] { return next_ran.load(); }));
  }
}

// A clock of a test's own still runs timers: each on a thread asleep on it.
TEST(ClockTimer, AnyOtherClockRunsTimersOnThreadsAsleepOnIt) {
  struct Forwarding final : rt::Clock {
    explicit Forwarding(rt::ManualClock& c) : inner(c) {}
    rt::TimePoint now() const override { return inner.now(); }
    bool sleep_until(rt::TimePoint deadline, std::stop_token token) override {
      return inner.sleep_until(deadline, std::move(token));
    }
    rt::ManualClock& inner;
  };
  rt::ManualClock manual;
  Forwarding clock(manual);
  std::atomic<int> fired{0};
  auto timer = clock.call_at(clock.now() + 1s, [&] { ++fired; });
  auto dropped = clock.call_at(clock.now() + 1s, [&] { fired += 10; });
  ASSERT_TRUE(manual.wait_for_sleepers(2, test_support::kHangBound));
  dropped.cancel();
  manual.advance(1s);
  ASSERT_TRUE(test_support::wait_until([&] { return timer.fired(); }));
  EXPECT_EQ(fired, 1);
}

TEST(Channel, CloseWakesEveryReceiverAfterDraining) {
  rt::Channel<int> ch;
  ASSERT_TRUE(ch.try_send(7));
  std::atomic<int> closed_seen{0};
  std::atomic<int> items_seen{0};
  std::vector<std::jthread> receivers;
  for (int i = 0; i < 4; ++i) {
    receivers.emplace_back([&] {
      while (auto v = ch.recv()) ++items_seen;
      ++closed_seen;
    });
  }
  std::this_thread::sleep_for(20ms);  // most likely blocked by now; the outcome is the same if not
  ch.close();
  receivers.clear();
  EXPECT_EQ(items_seen, 1);
  EXPECT_EQ(closed_seen, 4);
  EXPECT_EQ(ch.send(1).error(), rt::SendError::Closed);
}

TEST(Channel, BoundedChannelRefusesTrySendAndBlocksSendWhenFull) {
  rt::Channel<int> ch(2);
  ASSERT_TRUE(ch.try_send(1));
  ASSERT_TRUE(ch.try_send(2));
  auto full = ch.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), rt::SendError::Full);

  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.send(3));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);  // room for a wrong send to get through
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.recv(), 2);
  EXPECT_EQ(ch.recv(), 3);
}

TEST(Channel, BlockedSenderIsReleasedByCloseOrStop) {
  rt::Channel<int> ch(1);
  ASSERT_TRUE(ch.try_send(1));
  std::jthread by_close([&] { EXPECT_EQ(ch.send(2).error(), rt::SendError::Closed); });
  std::stop_source stop;
  rt::Channel<int> other(1);
  ASSERT_TRUE(other.try_send(1));
  std::jthread by_stop([&] { EXPECT_FALSE(other.send(2, stop.get_token())); });
  std::this_thread::sleep_for(20ms);  // most likely blocked by now; the outcome is the same if not
  ch.close();
  stop.request_stop();
}

TEST(Channel, TimedAndStopAwareReceiveReportWhyTheyEnded) {
  rt::Channel<int> ch;
  auto timed = ch.recv_for(10ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), rt::RecvError::Timeout);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);  // a stop before the receive ends it the same way
    stop.request_stop();
  });
  auto stopped = ch.recv(stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), rt::RecvError::Stopped);

  ch.close();
  EXPECT_EQ(ch.recv_for(1s).error(), rt::RecvError::Closed);
}

TEST(BlockingPool, RunsJobsConcurrentlyAndReturnsResults) {
  rt::BlockingPool pool(3);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int peak = 0;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(pool.submit([&, i] {
      std::unique_lock lock(mutex);
      peak = std::max(peak, ++running);
      changed.notify_all();
      // The first jobs hold their threads until three run at once, which only
      // three threads of their own allow; the bound only catches a pool that
      // runs fewer at a time.
      changed.wait_for(lock, test_support::kHangBound, [&] { return peak >= 3; });
      --running;
      return i * i;
    }));
  }
  int sum = 0;
  for (auto& r : results) sum += r.get();
  EXPECT_EQ(sum, 0 + 1 + 4 + 9 + 16 + 25);
  EXPECT_EQ(peak, 3);
}

// The threads of this process that carry `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// A pool started on demand starts a thread only for a job that finds none waiting: none before
// the first job, one for jobs that come one after another, a second for a job
// that comes while the first runs, never more than it may run.
TEST(BlockingPool, StartsAThreadOnlyForAJobThatFindsNoneWaiting) {
  const std::string name = "lazy-pool";
  rt::BlockingPool pool(3, name, rt::BlockingPool::Start::OnDemand);
  EXPECT_EQ(threads_named(name), 0u);
  // Each job comes once the thread of the one before waits again.
  for (int i = 0; i < 5; ++i) {
    pool.submit([] {}).get();
    ASSERT_TRUE(test_support::wait_until([&] { return pool.waiting() == 1; }, test_support::kHangBound));
  }
  EXPECT_EQ(threads_named(name), 1u);

  // Jobs that hold their threads until all of them run at once.
  std::latch together(2);
  auto first = pool.submit([&] { together.arrive_and_wait(); });
  auto second = pool.submit([&] { together.arrive_and_wait(); });
  ASSERT_EQ(first.wait_for(test_support::kHangBound), std::future_status::ready);
  ASSERT_EQ(second.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(threads_named(name), 2u);

  std::vector<std::future<void>> burst;
  for (int i = 0; i < 8; ++i) burst.push_back(pool.submit([] {}));
  for (auto& job : burst) ASSERT_EQ(job.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_LE(pool.started(), 3u);
  pool.shutdown();
  EXPECT_EQ(threads_named(name), 0u);
}

TEST(BlockingPool, ShutdownFinishesQueuedJobsAndJoins) {
  std::atomic<int> done{0};
  {
    rt::BlockingPool pool(1);
    for (int i = 0; i < 5; ++i) pool.submit([&] { ++done; });
    pool.shutdown();
    EXPECT_EQ(done, 5);
    // After shutdown a job still runs, inline, instead of being lost.
    pool.submit([&] { ++done; }).get();
  }
  EXPECT_EQ(done, 6);
}

// A wait for a condition another thread makes true ends when it is told so,
// ends at its bound when never told, and ends at once on a stop, all on the
// manual clock.
TEST(ConditionWait, EndsWhenTheConditionHoldsAtTheBoundOrOnAStop) {
  enum class End { Told, Bound, Stop };
  for (End end : {End::Told, End::Bound, End::Stop}) {
    SCOPED_TRACE(static_cast<int>(end));
    rt::ManualClock clock;
    rt::ConditionWait waited;
    std::atomic<bool> holds{false};
    std::stop_source stop;
    const auto start = clock.now();
    auto result = std::async(std::launch::async, [&] {
      return waited.wait(100ms, stop.get_token(), clock, [&] { return holds.load(); });
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
    clock.advance(30ms);
    // Time alone moved nothing yet: still asleep, not returned.
    ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
    switch (end) {
      case End::Told:
        holds = true;
        waited.wake_all();
        break;
      case End::Bound:
        clock.advance(70ms);
        break;
      case End::Stop:
        stop.request_stop();
        break;
    }
    ASSERT_EQ(result.wait_for(test_support::kHangBound), std::future_status::ready);
    EXPECT_EQ(result.get(), end == End::Told);
    EXPECT_EQ(clock.now() - start, end == End::Bound ? 100ms : 30ms);
  }
}

// A condition that already holds costs no sleep at all.
TEST(ConditionWait, AHoldingConditionReturnsAtOnce) {
  rt::ManualClock clock;
  rt::ConditionWait waited;
  EXPECT_TRUE(waited.wait(1h, {}, clock, [] { return true; }));
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(ChangeSignal, CallsEachListenerUntilItsSubscriptionGoes) {
  rt::ChangeSignal signal;
  int first = 0, second = 0;
  auto a = signal.listen([&] { ++first; });
  rt::Subscription b = signal.listen([&] { ++second; });
  signal.notify();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  b.reset();
  signal.notify();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  // A moved subscription still ends the listening once, where it went.
  rt::Subscription moved = std::move(a);
  a.reset();
  signal.notify();
  EXPECT_EQ(first, 3);
  moved = rt::Subscription();
  signal.notify();
  EXPECT_EQ(first, 3);
}

TEST(ChangeSignal, OneSubscriptionEndsSeveralAndMayOutliveItsSignals) {
  int calls = 0;
  rt::Subscription both;
  {
    rt::ChangeSignal one, two;
    std::vector<rt::Subscription> parts;
    parts.push_back(one.listen([&] { ++calls; }));
    parts.push_back(two.listen([&] { ++calls; }));
    both = rt::Subscription::all(std::move(parts));
    one.notify();
    two.notify();
    EXPECT_EQ(calls, 2);
    rt::Subscription kept = two.listen([&] { ++calls; });
    both.reset();
    one.notify();
    two.notify();
    EXPECT_EQ(calls, 3);
    both = std::move(kept);
  }
  both.reset();  // its signal is gone
  EXPECT_EQ(calls, 3);
}

// Another thread's view of a lock: whether it could take it right now.
template <class Lockable>
bool free_elsewhere(Lockable& mutex) {
  bool taken = false;
  std::thread([&] {
    if (mutex.try_lock()) {
      rt::MutexLock adopted(mutex, std::adopt_lock);
      taken = true;
    }
  }).join();
  return taken;
}

TEST(Mutex, EveryFormOfLockExcludesOtherThreadsUntilItLetsGo) {
  rt::Mutex mutex;
  {
    rt::MutexLock lock(mutex);
    EXPECT_FALSE(free_elsewhere(mutex));
  }
  EXPECT_TRUE(free_elsewhere(mutex));
  rt::UniqueLock lock(mutex);
  EXPECT_FALSE(free_elsewhere(mutex));
  lock.unlock();
  EXPECT_TRUE(free_elsewhere(mutex));
  lock.lock();
  EXPECT_FALSE(free_elsewhere(mutex));
  rt::UniqueLock deferred(mutex, std::defer_lock);
  EXPECT_FALSE(deferred.owns_lock());
}

TEST(Mutex, AWaitLetsTheLockGoUntilItsConditionHolds) {
  rt::Mutex mutex;
  rt::CondVar changed;
  std::condition_variable_any stoppable;
  int value = 0;
  std::thread setter([&] {
    for (int i = 1; i <= 2; ++i) {
      rt::MutexLock lock(mutex);
      value = i;
      changed.notify_all();
      stoppable.notify_all();
    }
  });
  {
    rt::UniqueLock lock(mutex);
    changed.wait(lock, [&] { return value >= 1; });
    EXPECT_GE(value, 1);
    std::stop_source never;
    EXPECT_TRUE(stoppable.wait(lock, never.get_token(), [&] { return value == 2; }));
  }
  setter.join();
  std::stop_source stopped;
  stopped.request_stop();
  rt::UniqueLock lock(mutex);
  EXPECT_FALSE(stoppable.wait(lock, stopped.get_token(), [] { return false; }));
}

TEST(Mutex, ARecursiveLockIsTakenAgainByItsHolderAndMovesToItsCaller) {
  rt::RecursiveMutex mutex;
  auto take = [&] { return rt::RecursiveLock(mutex); };
  rt::RecursiveLock outer = take();
  rt::RecursiveLock inner(mutex);  // a plain mutex would hang here
  SUCCEED();
}
