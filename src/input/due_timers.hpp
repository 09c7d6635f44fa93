#pragma once
// Short timers that each act at a known instant (the long-press checks of the
// keyboard and mouse monitors), as delayed jobs of the runtime. Their owner
// keeps them here so that none outlives it. Thread-safe.
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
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

// Takes `mutex` for a timer's check unless `token` asks it to end first. The
// tap holds the lock only while it handles one event, so a busy moment must
// not lose a long press; but a timer never blocks on it, since the tap may be
// stopping the timer while it holds the lock.
inline bool lock_unless_stopped(rt::Mutex& mutex, const std::stop_token& token) TRY_ACQUIRE(true, mutex) {
  while (true) {
    if (mutex.try_lock()) return true;
    if (token.stop_requested()) return false;
    std::this_thread::yield();
  }
}

// Hands a step to a tap (its after_pending) and waits until the tap has run
// it, that is, until every event the device made before this call has reached
// its handler: a long press whose release is on its way is a short one. The
// check itself then runs on the timer's thread, so that the recording it may
// start never holds up the tap's. False when the tap dropped the step (it is
// not running), `stop` was requested or `bound` passed on `clock`.
bool wait_caught_up(const std::function<void(std::function<void()>)>& hand_to_tap, const std::stop_token& stop,
                    rt::Clock& clock, rt::Duration bound = std::chrono::seconds(10));
// The same for a key or mouse tap.
template <class Tap>
bool wait_caught_up(Tap& tap, const std::stop_token& stop, rt::Clock& clock) {
  return wait_caught_up([&tap](std::function<void()> then) { tap.after_pending(std::move(then)); }, stop, clock);
}

}  // namespace due_timers
