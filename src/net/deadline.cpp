#include "net/deadline.hpp"

namespace net {

DeadlineWatch::DeadlineWatch(rt::Clock& clock, rt::TimePoint deadline, std::function<void()> on_expire)
    : timer_(clock.call_at(deadline, [this, fn = std::move(on_expire)] {
        expired_ = true;
        fn();
      })) {}

IdleWatch::IdleWatch(rt::Clock& clock, rt::Duration idle, std::function<void()> on_expire)
    : clock_(clock), idle_(idle), last_(clock.now()), on_expire_(std::move(on_expire)) {
  // Set last: the members it reads are set by then. Each time it comes, it
  // looks at the last touch and, while bytes keep arriving, comes again.
  timer_ = clock_.set_timer(last_.load() + idle_, [this]() -> std::optional<rt::TimePoint> {
    const rt::TimePoint last = last_.load();
    if (clock_.now() - last < idle_) return last + idle_;
    expired_ = true;
    on_expire_();
    return std::nullopt;
  });
}

DeadlineStop::DeadlineStop(rt::Clock& clock, rt::Duration timeout, std::stop_token caller)
    : caller_(caller),
      on_caller_(std::in_place, caller, std::function<void()>([this] { source_.request_stop(); })),
      watch_(clock, clock.now() + timeout, [this] { source_.request_stop(); }) {}

}  // namespace net
