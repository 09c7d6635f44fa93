#pragma once
// Time source for timers and time-outs. Production code uses the system clock;
// tests install a manual clock so that a five-minute limit runs in microseconds.
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>

namespace rt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

// Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Sleeps until `deadline`; false when `token` asked for a stop first.
  virtual bool sleep_until(TimePoint deadline, std::stop_token token) = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token token) override;
};

// Time moves only when a test advances it; sleepers wake as their deadlines pass.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  TimePoint now() const override;
  bool sleep_until(TimePoint deadline, std::stop_token token) override;
  void advance(Duration d);
  // Number of threads currently inside sleep_until, woken or not.
  int sleepers() const;
  // Waits until at least `count` timers are armed: threads asleep on this clock
  // whose deadline is still ahead and whose stop has not been asked for. A
  // timer that was aborted, or whose time has come but which has not run yet,
  // does not count, so that a test advancing time after this call always moves
  // the timers it waited for. `real_timeout` only bounds a hang.
  bool wait_for_sleepers(int count, std::chrono::milliseconds real_timeout) const;
  // The same, counting only the timers due within `within` from now: those
  // that `advance(within)` fires. For a test that must move one timer in
  // particular while longer ones stay armed beside it.
  bool wait_for_sleepers_due(int count, Duration within, std::chrono::milliseconds real_timeout) const;

 private:
  struct Sleeper {
    TimePoint deadline;
    std::stop_token token;
  };
  // Armed timers due within `within`; with mutex_ held.
  int armed(Duration within = Duration::max()) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  TimePoint now_;
  std::list<Sleeper> sleepers_;
};

// The clock used when a caller names none. Swapping it is for tests only.
Clock& default_clock();
std::shared_ptr<Clock> set_default_clock(std::shared_ptr<Clock> clock);

// Sleeps for `d` on `clock`; false when aborted through `token`.
bool sleep_for(Duration d, std::stop_token token, Clock& clock = default_clock());

}  // namespace rt
