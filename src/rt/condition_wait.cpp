#include "rt/condition_wait.hpp"

#include <algorithm>

#include "rt/mutex.hpp"

namespace rt {

bool ConditionWait::wait(Duration bound, std::stop_token stop, Clock& clock, const std::function<bool()>& holds) {
  const TimePoint deadline = clock.now() + bound;
  for (;;) {
    std::stop_source woken;
    {
      rt::MutexLock lock(mutex_);
      if (holds()) return true;
      if (stop.stop_requested()) return false;
      waiters_.push_back(&woken);
    }
    bool slept_out = false;
    {
      std::stop_callback relay(stop, [&] { woken.request_stop(); });
      slept_out = clock.sleep_until(deadline, woken.get_token());
    }
    rt::MutexLock lock(mutex_);
    waiters_.remove(&woken);
    if (stop.stop_requested()) return false;
    if (slept_out || clock.now() >= deadline) return holds();
  }
}

void ConditionWait::wake_all() {
  rt::MutexLock lock(mutex_);
  for (auto* waiter : waiters_) waiter->request_stop();
}

}  // namespace rt
