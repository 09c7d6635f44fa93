#include "rt/clock.hpp"

#include <algorithm>
#include <atomic>

namespace rt {

TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::sleep_until(TimePoint deadline, std::stop_token token) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, token, deadline, [] { return false; });
  return !token.stop_requested();
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool ManualClock::sleep_until(TimePoint deadline, std::stop_token token) {
  std::unique_lock lock(mutex_);
  auto me = sleepers_.insert(sleepers_.end(), Sleeper{deadline, token});
  changed_.notify_all();
  bool reached = changed_.wait(lock, token, [&] { return now_ >= deadline; });
  sleepers_.erase(me);
  changed_.notify_all();
  return reached && !token.stop_requested();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  changed_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sleepers_.size());
}

int ManualClock::armed(Duration within) const {
  return static_cast<int>(std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) {
    return s.deadline > now_ && s.deadline - now_ <= within && !s.token.stop_requested();
  }));
}

bool ManualClock::wait_for_sleepers(int count, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  // A stop request wakes its sleeper, which notifies on its way out; the
  // predicate is checked again then.
  return changed_.wait_for(lock, real_timeout, [&] { return armed() >= count; });
}

bool ManualClock::wait_for_sleepers_due(int count, Duration within, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&] { return armed(within) >= count; });
}

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<Clock>& clock_slot() {
  static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}
}  // namespace

Clock& default_clock() {
  std::lock_guard lock(g_clock_mutex);
  return *clock_slot();
}

std::shared_ptr<Clock> set_default_clock(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(g_clock_mutex);
  auto previous = clock_slot();
  clock_slot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
  return previous;
}

bool sleep_for(Duration d, std::stop_token token, Clock& clock) {
  if (token.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  return clock.sleep_until(clock.now() + d, std::move(token));
}

}  // namespace rt
