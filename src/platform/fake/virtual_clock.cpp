#include "platform/fake/virtual_clock.hpp"

namespace platform::fake {

VirtualClock::VirtualClock(rt::TimePoint start) : start_(start), now_(start) {}

rt::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool VirtualClock::sleep_until(rt::TimePoint deadline, std::stop_token token) {
  for (;;) {
    std::function<void()> due;
    {
      std::lock_guard lock(mutex_);
      auto it = events_.begin();
      if (it == events_.end() || it->first > deadline) {
        if (now_ < deadline) now_ = deadline;
        break;
      }
      if (now_ < it->first) now_ = it->first;
      due = std::move(it->second);
      events_.erase(it);
    }
    // A scheduled event may sleep itself (a second paste); time then moves on
    // past our own deadline, as it would in real life.
    due();
    // An event may be what the sleeper waited for.
    if (token.stop_requested()) break;
  }
  return !token.stop_requested();
}

void VirtualClock::schedule(rt::Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  events_.emplace(now_ + delay, std::move(fn));
}

rt::Duration VirtualClock::elapsed() const {
  std::lock_guard lock(mutex_);
  return now_ - start_;
}

}  // namespace platform::fake
