#include "agent/security.hpp"

#include <fmt/core.h>

namespace agent::security {

RateLimiter::RateLimiter(std::uint32_t max_calls, std::uint64_t window_secs, std::shared_ptr<rt::Clock> clock)
    : max_calls_(max_calls), window_secs_(window_secs), clock_(std::move(clock)) {}

rt::Clock& RateLimiter::clock() const { return clock_ ? *clock_ : rt::default_clock(); }

Status RateLimiter::check_and_record() {
  rt::MutexLock lock(mutex_);
  const rt::TimePoint now = clock().now();
  // Near the clock's origin the window reaches before it; nothing is that old.
  const auto window = std::chrono::seconds(window_secs_);
  const bool window_fits = now.time_since_epoch() >= window;
  if (window_fits) {
    const rt::TimePoint cutoff = now - window;
    while (!timestamps_.empty() && timestamps_.front() <= cutoff) timestamps_.pop_front();
  }
  if (timestamps_.size() < max_calls_) {
    timestamps_.push_back(now);
    return {};
  }
  return fail(fmt::format("Rate limit: {} tool calls in {} seconds (max {}). Please slow down.", timestamps_.size(),
                          window_secs_, max_calls_));
}

Status validate_path_security(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return fail(std::string(kNullByte));
  if (path.find("..") != std::string_view::npos) return fail(std::string(kTraversal));
  return {};
}

}  // namespace agent::security
