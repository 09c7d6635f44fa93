#pragma once
// Short-lived timer tasks that each act at a known instant (the long-press
// checks of the keyboard and mouse monitors). Their owner keeps them here so
// that none outlives it. Thread-safe.
#include <mutex>
#include <utility>
#include <vector>

#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace due_timers {

class DueTimers {
 public:
  DueTimers() = default;
  DueTimers(const DueTimers&) = delete;
  DueTimers& operator=(const DueTimers&) = delete;
  // Stops the timers that are still waiting and waits for all of them.
  ~DueTimers();
  void add(rt::TimePoint due, rt::TaskHandle task);
  // Waits for the timers whose instant is `now` or earlier (tests use it after
  // moving a manual clock).
  void wait_due(rt::TimePoint now);

 private:
  std::mutex mutex_;
  std::vector<std::pair<rt::TimePoint, rt::TaskHandle>> timers_;
};

}  // namespace due_timers
