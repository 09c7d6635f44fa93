#include "processing/deadline.hpp"

#include <functional>

namespace processing {

Deadline::Deadline(rt::Clock& clock, rt::Duration limit, std::stop_token outer) {
  forward_.emplace(std::move(outer), std::function<void()>([source = source_] mutable { source.request_stop(); }));
  // A timer of the clock, not a thread: it only asks for the stop.
  timer_ = clock.call_at(clock.now() + limit, [source = source_, expired = expired_] mutable {
    expired->store(true);
    source.request_stop();
  });
}

Deadline::~Deadline() { timer_.cancel(); }

}  // namespace processing
