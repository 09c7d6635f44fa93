#pragma once
// Time limits of network operations on the injectable clock: a watcher that
// fires once when the clock reaches a deadline, so that a test can run a
// 10 s connect limit by advancing a manual clock.
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>

#include "rt/clock.hpp"

namespace net {

// Calls `on_expire` once, as a timer of `clock` (quick, never waiting: a
// wake, a stop request), when `clock` reaches `deadline`, unless it is
// destroyed first. The destructor waits for a running `on_expire`.
// Thread-safe.
class DeadlineWatch {
 public:
  DeadlineWatch(rt::Clock& clock, rt::TimePoint deadline, std::function<void()> on_expire);
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  bool expired() const { return expired_.load(); }

 private:
  std::atomic<bool> expired_{false};
  rt::Timer timer_;
};

// Calls `on_expire` once, as a timer of `clock`, when `clock` passes `idle`
// since the later of its construction and the last `touch`, unless it is
// destroyed first. The destructor waits for a running `on_expire`.
// Thread-safe.
class IdleWatch {
 public:
  IdleWatch(rt::Clock& clock, rt::Duration idle, std::function<void()> on_expire);
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  void touch() { last_ = clock_.now(); }
  bool expired() const { return expired_.load(); }

 private:
  rt::Clock& clock_;
  const rt::Duration idle_;
  std::atomic<rt::TimePoint> last_;
  std::atomic<bool> expired_{false};
  std::function<void()> on_expire_;
  rt::Timer timer_;
};

// A stop token that asks when `clock` reaches now + `timeout` or when the
// caller's token asks, whichever comes first; afterwards it tells which. A
// wait on it can be given up by its caller without losing what it waits for.
class DeadlineStop {
 public:
  DeadlineStop(rt::Clock& clock, rt::Duration timeout, std::stop_token caller = {});
  DeadlineStop(const DeadlineStop&) = delete;
  DeadlineStop& operator=(const DeadlineStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // The deadline passed (and the caller had not asked first).
  bool expired() const { return watch_.expired() && !caller_.stop_requested(); }
  bool caller_stopped() const { return caller_.stop_requested(); }

 private:
  std::stop_source source_;
  std::stop_token caller_;
  std::optional<std::stop_callback<std::function<void()>>> on_caller_;
  DeadlineWatch watch_;
};

// The caller's clock, or the default one.
inline rt::Clock& clock_or_default(rt::Clock* clock) { return clock ? *clock : rt::default_clock(); }

}  // namespace net
