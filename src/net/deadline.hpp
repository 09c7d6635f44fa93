#pragma once
// Time limits of network operations on the injectable clock: a watcher that
// fires once when the clock reaches a deadline, so that a test can run a
// 10 s connect limit by advancing a manual clock.
#include <atomic>
#include <functional>
#include <stop_token>
#include <thread>

#include "rt/clock.hpp"

namespace net {

// Calls `on_expire` once, on its own thread, when `clock` reaches `deadline`,
// unless it is destroyed (or its stop token asks) first. The destructor waits
// for a running `on_expire`. Thread-safe.
class DeadlineWatch {
 public:
  DeadlineWatch(rt::Clock& clock, rt::TimePoint deadline, std::function<void()> on_expire);
  ~DeadlineWatch();
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  bool expired() const { return expired_.load(); }

 private:
  std::atomic<bool> expired_{false};
  std::jthread thread_;
};

// The caller's clock, or the default one.
inline rt::Clock& clock_or_default(rt::Clock* clock) { return clock ? *clock : rt::default_clock(); }

}  // namespace net
