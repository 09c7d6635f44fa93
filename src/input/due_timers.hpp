#pragma once
// Short timers that each act at a known instant (the long-press checks of the
// keyboard and mouse monitors), as delayed jobs of the runtime. Their owner
// keeps them here so that none outlives it. Thread-safe.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"

namespace due_timers {

class DueTimers {
 public:
  DueTimers() = default;
  DueTimers(const DueTimers&) = delete;
  DueTimers& operator=(const DueTimers&) = delete;
  // Cancels the timers that are still waiting and waits for those running.
  ~DueTimers();
  // Runs `job` on `runtime` once `due` has come on `clock`, the runtime's
  // own; false (nothing runs) without a runtime.
  bool post(rt::Runtime* runtime, rt::Clock& clock, std::string name, rt::TimePoint due, rt::Job job);
  // Waits for the timers whose instant is `now` or earlier (tests use it after
  // moving a manual clock).
  void wait_due(rt::TimePoint now);

 private:
  rt::Mutex mutex_;
  std::vector<std::pair<rt::TimePoint, rt::JobHandle>> timers_ GUARDED_BY(mutex_);
};

}  // namespace due_timers
