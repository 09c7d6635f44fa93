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

DeadlineStop::DeadlineStop(rt::Clock& clock, rt::Duration timeout, std::stop_token caller)
    : caller_(caller),
      on_caller_(std::in_place, caller, std::function<void()>([this] { source_.request_stop(); })),
      watch_(clock, clock.now() + timeout, [this] { source_.request_stop(); }) {}

}  // namespace net
