#pragma once
// In-memory keyboard and mouse taps. A test sends an event and gets back the
// verdict the monitor's handler gave, after the handler ran on the tap's own
// thread, as a real tap would deliver it. Without a running tap an event
// reaches the applications untouched (Pass).
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "platform/held_keys.hpp"
#include "platform/key_tap.hpp"
#include "platform/mouse_tap.hpp"

namespace platform::fake {

// Thread-safe.
template <class Event>
class FakeTapCore {
 public:
  using Handler = std::function<TapVerdict(const Event&)>;

  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ++runs_;
    if (install_error_) {
      auto error = *install_error_;
      return fail(error);
    }
    running_ = true;
    changed_.notify_all();
    lock.unlock();
    on_ready();
    lock.lock();
    for (;;) {
      changed_.wait(lock, stop, [&] { return die_error_ || !queue_.empty(); });
      if (stop.stop_requested() || die_error_) break;
      auto pending = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      pending.second.set_value(handler(pending.first));
      lock.lock();
    }
    running_ = false;
    for (auto& pending : queue_) pending.second.set_value(TapVerdict::Pass);
    queue_.clear();
    changed_.notify_all();
    if (die_error_ && !stop.stop_requested()) {
      auto error = *die_error_;
      die_error_.reset();
      return fail(error);
    }
    return {};
  }

  TapVerdict send(const Event& event) {
    std::future<TapVerdict> verdict;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return TapVerdict::Pass;
      std::promise<TapVerdict> promise;
      verdict = promise.get_future();
      queue_.emplace_back(event, std::move(promise));
      changed_.notify_all();
    }
    return verdict.get();
  }

  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  bool wait_running(bool running, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_ == running; });
  }
  int runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // The next installs fail with this text.
  void fail_install(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    install_error_ = std::move(error);
  }
  // The running tap stops working with this text.
  void die(std::string error) {
    std::lock_guard lock(mutex_);
    die_error_ = std::move(error);
    changed_.notify_all();
  }
  void note_reenable() {
    std::lock_guard lock(mutex_);
    ++reenables_;
  }
  int reenables() const {
    std::lock_guard lock(mutex_);
    return reenables_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::deque<std::pair<Event, std::promise<TapVerdict>>> queue_;
  bool running_ = false;
  int runs_ = 0;
  int reenables_ = 0;
  std::optional<std::string> install_error_;
  std::optional<std::string> die_error_;
};

class FakeKeyTap final : public KeyTap, public FakeTapCore<KeyEvent> {
 public:
  Status run(const KeyTap::Handler& handler, const std::function<void()>& on_ready,
             std::stop_token stop) override {
    return FakeTapCore<KeyEvent>::run(handler, on_ready, std::move(stop));
  }
  void reenable() override { note_reenable(); }
  bool wait_keys_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) override {
    return held_.wait_all_up(bound, std::move(stop), clock);
  }
  // Test side: the keys the user holds, as a tap that follows them sees them.
  // Until follow_keys, the tap cannot tell (a wait takes its whole bound).
  HeldKeys& held_keys() { return held_; }

 private:
  HeldKeys held_;
};

class FakeMouseTap final : public MouseTap, public FakeTapCore<MouseEvent> {
 public:
  Status run(const MouseTap::Handler& handler, const std::function<void()>& on_ready,
             std::stop_token stop) override {
    return FakeTapCore<MouseEvent>::run(handler, on_ready, std::move(stop));
  }
  void reenable() override { note_reenable(); }
};

}  // namespace platform::fake
