#pragma once
// Waiting on a clock for a condition another thread makes true, with an upper
// bound: the condition's owner calls wake_all() after every change that may
// have made it hold, and the waiter returns at once instead of sleeping out
// the bound. Works on every clock, the manual one of tests included.
#include <functional>
#include <list>
#include <stop_token>

#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace rt {

// Thread-safe.
class ConditionWait {
 public:
  // True as soon as `holds()` is true (checked at once, then after every
  // wake_all); false when `bound` passes first or `stop` is requested.
  // `holds` runs under this object's lock and must not call back into it.
  bool wait(Duration bound, std::stop_token stop, Clock& clock, const std::function<bool()>& holds);
  void wake_all();

 private:
  rt::Mutex mutex_;
  std::list<std::stop_source*> waiters_ GUARDED_BY(mutex_);
};

}  // namespace rt
