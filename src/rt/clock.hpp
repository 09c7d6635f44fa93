#pragma once
// Time source for timers and time-outs. Production code uses the system clock;
// tests install a manual clock so that a five-minute limit runs in microseconds.
#include <chrono>
#include <condition_variable>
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
  // Number of threads currently sleeping on this clock; lets a test wait until a
  // timer is armed before it advances time.
  int sleepers() const;
  bool wait_for_sleepers(int count, std::chrono::milliseconds real_timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  TimePoint now_;
  int sleepers_ = 0;
};

// The clock used when a caller names none. Swapping it is for tests only.
Clock& default_clock();
std::shared_ptr<Clock> set_default_clock(std::shared_ptr<Clock> clock);

// Sleeps for `d` on `clock`; false when aborted through `token`.
bool sleep_for(Duration d, std::stop_token token, Clock& clock = default_clock());

}  // namespace rt
