#pragma once
// The keys a keyboard tap sees held down, for the callers that must not type
// into a hotkey the user is still releasing.
#include <set>
#include <stop_token>
#include <vector>

#include "rt/clock.hpp"
#include "rt/condition_wait.hpp"
#include "rt/mutex.hpp"

namespace platform {

// Thread-safe. The tap's thread reports; any thread waits.
class HeldKeys {
 public:
  // The tap follows the keyboard from now on, starting with these keys down.
  void follow(const std::vector<unsigned>& down);
  // The tap stopped: what is held is no longer known.
  void forget();
  void press(unsigned code);
  void release(unsigned code);
  // Until no key is down, at most `bound`; at once when none is. Without a
  // tap that follows the keyboard it waits the whole bound. False when `stop`
  // asked first.
  bool wait_all_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock);

 private:
  mutable rt::Mutex mutex_;
  bool following_ GUARDED_BY(mutex_) = false;
  std::set<unsigned> down_ GUARDED_BY(mutex_);
  rt::ConditionWait changed_;
};

}  // namespace platform
