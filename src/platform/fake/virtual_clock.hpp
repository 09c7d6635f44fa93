#pragma once
// A clock for single-threaded scenario tests: a sleep moves time forward at
// once, running the events scheduled on the way, so a test of a 1.2 s wait
// takes no real time and can still let "the user" act in the middle of it.
#include <functional>
#include <map>
#include <mutex>

#include "rt/clock.hpp"

namespace platform::fake {

// Thread-safe; scheduled events run on the sleeping thread.
class VirtualClock final : public rt::Clock {
 public:
  explicit VirtualClock(rt::TimePoint start = rt::TimePoint{} + std::chrono::hours(1));
  rt::TimePoint now() const override;
  bool sleep_until(rt::TimePoint deadline, std::stop_token token) override;
  // Runs `fn` when time reaches now() + `delay` during some sleep.
  void schedule(rt::Duration delay, std::function<void()> fn);
  rt::Duration elapsed() const;

 private:
  mutable std::mutex mutex_;
  rt::TimePoint start_;
  rt::TimePoint now_;
  std::multimap<rt::TimePoint, std::function<void()>> events_;
};

}  // namespace platform::fake
