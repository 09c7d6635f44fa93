#pragma once
// Time source for timers and time-outs. Production code uses the system clock;
// tests hand a manual clock to what they drive so that a five-minute limit
// runs in microseconds.
//
// A clock keeps the timers set on it in one queue: the system clock on one
// thread of its own for all of them, the manual clock in the advance that
// reaches them, so that a time limit or a delayed step costs no thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>

#include "rt/mutex.hpp"

namespace rt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {
struct TimerState;
struct TimerQueue;
}  // namespace detail

// What a timer does when its time comes: hand work on (a stop request, a
// wake, a post to the runtime) and, to run again later, say when.
using TimerFn = std::function<std::optional<TimePoint>()>;

// A timer set on a clock; dropping it cancels it. Move-only.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  ~Timer() { cancel(); }
  Timer(Timer&& other) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // It will not run again; a run under way is waited for, except on the
  // timer's own thread (a timer that cancels itself).
  void cancel();
  // It has run (at least once) or is running.
  bool fired() const;

 private:
  std::shared_ptr<detail::TimerState> state_;
};

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Sleeps until `deadline`; false when `token` asked for a stop first.
  virtual bool sleep_until(TimePoint deadline, std::stop_token token) = 0;
  // Runs `fn` once the clock reaches `deadline` (at once when it has), and
  // again at the time it answers. `fn` is quick and never waits: the timers
  // of a clock run one after another. This default, for a clock of a test's
  // own, gives each timer a thread asleep on the clock. A timer that has not
  // run or been cancelled must not outlive its clock.
  virtual Timer set_timer(TimePoint deadline, TimerFn fn);
  // The same for a timer that runs once.
  Timer call_at(TimePoint deadline, std::function<void()> fn);
};

class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;
  TimePoint now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token token) override;
  // On one thread, started by the first timer, for every timer of this clock.
  Timer set_timer(TimePoint deadline, TimerFn fn) override;

 private:
  std::shared_ptr<detail::TimerQueue> timers_;
};

// Time moves only when a test advances it; sleepers wake as their deadlines
// pass, and the timers set on it run in the advance that reaches them, on the
// advancing thread, before it returns.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  TimePoint now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token token) override;
  Timer set_timer(TimePoint deadline, TimerFn fn) override;
  void advance(Duration d);
  // Number of threads currently inside sleep_until, woken or not, and of
  // timers set and not yet run.
  int sleepers() const;
  // Waits until at least `count` timers are armed: threads asleep on this clock
  // whose deadline is still ahead and whose stop has not been asked for, and
  // timers set on it whose time is ahead. A timer that was aborted, or whose
  // time has come but which has not run yet, does not count, so that a test
  // advancing time after this call always moves the timers it waited for.
  // `real_timeout` only bounds a hang.
  bool wait_for_sleepers(int count, std::chrono::milliseconds real_timeout) const;
  // The same, counting only the timers due within `within` from now: those
  // that `advance(within)` fires. For a test that must move one timer in
  // particular while longer ones stay armed beside it.
  bool wait_for_sleepers_due(int count, Duration within, std::chrono::milliseconds real_timeout) const;
  // The same, counting only the timers due exactly `in` from now: for a test
  // that must move a timer armed after another one ends, while the earlier
  // one may still be armed beside it.
  bool wait_for_sleepers_due_at(int count, Duration in, std::chrono::milliseconds real_timeout) const;

 private:
  struct Sleeper {
    TimePoint deadline;
    std::stop_token token;
  };
  // Armed timers due within `within`, and no sooner than `from`.
  int armed(Duration within = Duration::max(), Duration from = Duration::zero()) const REQUIRES(mutex_);
  // Runs the timers whose time has come, earliest first.
  void run_due();

  mutable rt::Mutex mutex_;
  mutable std::condition_variable_any changed_;
  TimePoint now_ GUARDED_BY(mutex_);
  std::list<Sleeper> sleepers_ GUARDED_BY(mutex_);
  std::multimap<TimePoint, std::shared_ptr<detail::TimerState>> timers_ GUARDED_BY(mutex_);
  // Gone first: a timer cancelled after the clock has gone leaves it alone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The system clock, for a caller that names none. A test hands its own clock
// to what it drives instead.
Clock& default_clock();

// Sleeps for `d` on `clock`; false when aborted through `token`.
bool sleep_for(Duration d, std::stop_token token, Clock& clock = default_clock());

}  // namespace rt
