#include "net/deadline.hpp"

namespace net {

DeadlineWatch::DeadlineWatch(rt::Clock& clock, rt::TimePoint deadline, std::function<void()> on_expire)
    : thread_([this, &clock, deadline, fn = std::move(on_expire)](std::stop_token token) {
        if (clock.sleep_until(deadline, token)) {
          expired_ = true;
          fn();
        }
      }) {}

DeadlineWatch::~DeadlineWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace net
