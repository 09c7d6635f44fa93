#pragma once
// A time limit for one blocking wait: its token asks for a stop when the limit
// passes on the given clock or when the caller's own token does, so that a
// session's wait ends either way and the caller can tell which.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>

#include "rt/clock.hpp"

namespace processing {

class Deadline {
 public:
  Deadline(rt::Clock& clock, rt::Duration limit, std::stop_token outer);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // True once the limit (not the caller) ended the wait.
  bool expired() const { return expired_->load(); }

 private:
  std::stop_source source_;
  std::shared_ptr<std::atomic<bool>> expired_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  rt::Timer timer_;
};

}  // namespace processing
