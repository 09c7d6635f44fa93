#include "processing/deadline.hpp"

#include <functional>

namespace processing {

Deadline::Deadline(rt::Clock& clock, rt::Duration limit, std::stop_token outer) {
  forward_.emplace(std::move(outer), std::function<void()>([source = source_] mutable { source.request_stop(); }));
  timer_ = rt::spawn_after(
      "asr-deadline", limit,
      [source = source_, expired = expired_] mutable {
        expired->store(true);
        source.request_stop();
      },
      clock);
}

Deadline::~Deadline() {
  timer_.abort();
  timer_.join();
}

}  // namespace processing
