#include "rt/condition_wait.hpp"

#include <algorithm>

namespace rt {

bool ConditionWait::wait(Duration bound, std::stop_token stop, Clock& clock, const std::function<bool()>& holds) {
  const TimePoint deadline = clock.now() + bound;
  for (;;) {
    std::stop_source woken;
    {
      std::lock_guard lock(mutex_);
      if (holds()) return true;
      if (stop.stop_requested()) return false;
      waiters_.push_back(&woken);
    }
    bool slept_out = false;
    {
      std::stop_callback relay(stop, [&] { woken.request_stop(); });
      slept_out = clock.sleep_until(deadline, woken.get_token());
    }
    std::lock_guard lock(mutex_);
    waiters_.remove(&woken);
    if (stop.stop_requested()) return false;
    if (slept_out || clock.now() >= deadline) return holds();
  }
}

void ConditionWait::wake_all() {
  std::lock_guard lock(mutex_);
  for (auto* waiter : waiters_) waiter->request_stop();
}

}  // namespace rt
