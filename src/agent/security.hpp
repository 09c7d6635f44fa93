#pragma once
// The path-security check every path a tool names passes first, and the
// tool registry's rate limiter.
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace agent::security {

// Calls accepted within a sliding window of the monotonic clock. One per
// registry, so the limit counts the calls of one run. Thread-safe.
class RateLimiter {
 public:
  static constexpr std::uint32_t kDefaultMaxCalls = 50;
  static constexpr std::uint64_t kDefaultWindowSecs = 600;

  // `clock` empty: the default clock.
  explicit RateLimiter(std::uint32_t max_calls = kDefaultMaxCalls, std::uint64_t window_secs = kDefaultWindowSecs,
                       std::shared_ptr<rt::Clock> clock = nullptr);

  // Records the call, or refuses it with "Rate limit: {} tool calls in {}
  // seconds (max {}). Please slow down."; a refusal is not recorded.
  Status check_and_record();

  std::uint32_t max_calls() const { return max_calls_; }
  std::uint64_t window_secs() const { return window_secs_; }

 private:
  rt::Clock& clock() const;

  rt::Mutex mutex_;
  std::deque<rt::TimePoint> timestamps_ GUARDED_BY(mutex_);
  std::uint32_t max_calls_;
  std::uint64_t window_secs_;
  std::shared_ptr<rt::Clock> clock_;
};

inline constexpr std::string_view kNullByte = "Path contains null byte";
inline constexpr std::string_view kTraversal = "Path traversal (..) not allowed";

// Refuses a NUL character and two consecutive dots anywhere in the text (a
// substring test, so "notes..md" is refused too).
Status validate_path_security(std::string_view path);

}  // namespace agent::security
