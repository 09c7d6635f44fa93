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

IdleWatch::IdleWatch(rt::Clock& clock, rt::Duration idle, std::function<void()> on_expire)
    : clock_(clock), last_(clock.now()) {
  // Started last: the members it reads are set by then.
  thread_ = std::jthread([this, idle, fn = std::move(on_expire)](std::stop_token token) {
    while (clock_.sleep_until(last_.load() + idle, token)) {
      if (clock_.now() - last_.load() >= idle) {
        expired_ = true;
        fn();
        return;
      }
    }
  });
}

IdleWatch::~IdleWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

DeadlineStop::DeadlineStop(rt::Clock& clock, rt::Duration timeout, std::stop_token caller)
    : caller_(caller),
      on_caller_(std::in_place, caller, std::function<void()>([this] { source_.request_stop(); })),
      watch_(clock, clock.now() + timeout, [this] { source_.request_stop(); }) {}

}  // namespace net
