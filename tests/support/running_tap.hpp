#pragma once
// A global tap of the desktop running on its own thread, as a monitor runs
// it, recording every event it delivers, for the tests of the taps.
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "platform/key_tap.hpp"
#include "support/wait.hpp"

namespace test_support {

// A tap running on its own thread, recording what it delivers.
template <class Tap, class Event>
class RunningTap {
 public:
  using Decide = std::function<platform::TapVerdict(const Event&)>;
  explicit RunningTap(std::shared_ptr<Tap> tap, Decide decide = {}) : tap_(std::move(tap)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, decide, ready = std::move(ready)](std::stop_token stop) mutable {
      result_ = tap_->run(
          [&](const Event& e) {
            {
              std::lock_guard lock(mutex_);
              events_.push_back(e);
            }
            changed_.notify_all();
            return decide ? decide(e) : platform::TapVerdict::Pass;
          },
          [&] { ready.set_value(); }, stop);
      if (!result_) ready.set_value();
    });
    started.wait();
  }
  ~RunningTap() { stop(); }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  const Status& result() const { return result_; }
  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangBound, [&] { return events_.size() >= n; });
  }

 private:
  std::shared_ptr<Tap> tap_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  Status result_;
  std::jthread thread_;
};

}  // namespace test_support
