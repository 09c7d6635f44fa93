#pragma once
// The browser sign-ins this program started, until their callback link comes
// or they expire.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace pending_sign_ins {

inline constexpr std::chrono::seconds kPendingSignInLifetime{600};

// Browser sign-ins this program started and that may still end on the
// callback link: each state is accepted once, until it expires on `clock`.
// The program keeps one for its sign-in commands. Thread-safe.
class PendingSignIns {
 public:
  explicit PendingSignIns(rt::Clock& clock = rt::default_clock()) : clock_(clock) {}
  void remember(std::string state, std::optional<double> expires_in_seconds);
  // True (and forgotten) when `state` is pending and not expired.
  bool take(std::string_view state);
  void forget_all();

 private:
  struct Entry {
    std::string state;
    rt::TimePoint expires;
  };
  rt::Clock& clock_;
  rt::Mutex mutex_;
  std::deque<Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace pending_sign_ins
