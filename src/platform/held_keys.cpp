#include "platform/held_keys.hpp"

#include "rt/mutex.hpp"

namespace platform {

void HeldKeys::follow(const std::vector<unsigned>& down) {
  {
    rt::MutexLock lock(mutex_);
    following_ = true;
    down_ = std::set<unsigned>(down.begin(), down.end());
  }
  changed_.wake_all();
}

void HeldKeys::forget() {
  {
    rt::MutexLock lock(mutex_);
    following_ = false;
    down_.clear();
  }
  changed_.wake_all();
}

void HeldKeys::press(unsigned code) {
  rt::MutexLock lock(mutex_);
  down_.insert(code);
}

void HeldKeys::release(unsigned code) {
  bool none = false;
  {
    rt::MutexLock lock(mutex_);
    none = down_.erase(code) > 0 && down_.empty();
  }
  if (none) changed_.wake_all();
}

bool HeldKeys::wait_all_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) {
  {
    rt::MutexLock lock(mutex_);
    if (!following_) {
      // Nothing tells when the keys are up: the whole bound is the safe wait.
      return rt::sleep_for(bound, std::move(stop), clock);
    }
  }
  // Past the bound the text goes in anyway, as it would without a tap.
  const bool up = changed_.wait(bound, stop, clock, [this] {
    rt::MutexLock lock(mutex_);
    return down_.empty() || !following_;
  });
  return up || !stop.stop_requested();
}

}  // namespace platform
