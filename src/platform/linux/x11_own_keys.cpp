#include "platform/linux/x11_own_keys.hpp"

namespace platform::x11 {

void OwnKeyEvents::listen() {
  rt::MutexLock lock(mutex_);
  if (listeners_++ == 0) expected_.clear();
}

void OwnKeyEvents::unlisten() {
  rt::MutexLock lock(mutex_);
  if (listeners_ > 0 && --listeners_ == 0) expected_.clear();
}

void OwnKeyEvents::posted(unsigned x_keycode, bool press) {
  rt::MutexLock lock(mutex_);
  if (listeners_ == 0) return;
  if (expected_.size() >= kMaxExpected) expected_.pop_front();
  expected_.push_back({x_keycode, press});
}

bool OwnKeyEvents::take(unsigned x_keycode, bool press) {
  rt::MutexLock lock(mutex_);
  for (auto it = expected_.begin(); it != expected_.end(); ++it) {
    if (it->x_keycode == x_keycode && it->press == press) {
      expected_.erase(expected_.begin(), it + 1);
      return true;
    }
  }
  return false;
}

}  // namespace platform::x11
