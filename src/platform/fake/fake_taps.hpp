#pragma once
// In-memory keyboard and mouse taps. A test sends an event and gets back the
// verdict the monitor's handler gave, after the handler ran on the tap's own
// thread, as a real tap would deliver it. Without a running tap an event
// reaches the applications untouched (Pass). The key tap reads its swallow
// plan on its own thread as a real one does: before it is ready, after each
// event and at each change the plan's watch reports, never from time to time.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/held_keys.hpp"
#include "platform/key_tap.hpp"
#include "platform/mouse_tap.hpp"

namespace platform::fake {

// Thread-safe.
template <class Event>
class FakeTapCore {
 public:
  using Handler = std::function<TapVerdict(const Event&)>;

  // `between` runs on the tap's thread before it is ready, after each event
  // and after each poke().
  Status run(const Handler& handler, const std::function<void()>& on_ready, std::stop_token stop,
             const std::function<void()>& between = [] {}) {
    std::unique_lock lock(mutex_);
    ++runs_;
    if (install_error_) {
      auto error = *install_error_;
      return fail(error);
    }
    running_ = true;
    poked_ = false;
    thread_ = std::this_thread::get_id();
    lock.unlock();
    between();
    lock.lock();
    changed_.notify_all();
    lock.unlock();
    on_ready();
    lock.lock();
    for (;;) {
      changed_.wait(lock, stop, [&] { return die_error_ || poked_ || (!queue_.empty() && !held_up_); });
      if (stop.stop_requested() || die_error_) break;
      if (queue_.empty() || held_up_) {
        poked_ = false;
        lock.unlock();
        between();
        lock.lock();
        continue;
      }
      auto pending = std::move(queue_.front());
      queue_.pop_front();
      handling_ = true;
      lock.unlock();
      if (pending.event) {
        pending.verdict.set_value(handler(*pending.event));
      } else {
        pending.then();
      }
      between();
      lock.lock();
      handling_ = false;
      changed_.notify_all();
    }
    running_ = false;
    for (auto& pending : queue_) {
      if (pending.event) pending.verdict.set_value(TapVerdict::Pass);
    }
    queue_.clear();
    changed_.notify_all();
    if (die_error_ && !stop.stop_requested()) {
      auto error = *die_error_;
      die_error_.reset();
      return fail(error);
    }
    return {};
  }

  TapVerdict send(const Event& event) { return send_later(event).get(); }
  // The verdict comes when the tap's thread has handled the event.
  std::future<TapVerdict> send_later(const Event& event) {
    std::promise<TapVerdict> promise;
    auto verdict = promise.get_future();
    std::lock_guard lock(mutex_);
    if (!running_) {
      promise.set_value(TapVerdict::Pass);
      return verdict;
    }
    queue_.push_back({event, std::move(promise), {}});
    changed_.notify_all();
    return verdict;
  }
  // As a real tap: `then` runs on the tap's thread after the events sent
  // before it; dropped when the tap does not run.
  void run_after_pending(std::function<void()> then) {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    queue_.push_back({std::nullopt, {}, std::move(then)});
    changed_.notify_all();
  }
  // Test side: the tap's thread is held up (as a busy machine holds it) and
  // handles nothing until let_go(); what is sent meanwhile waits in line.
  void hold_up() {
    std::lock_guard lock(mutex_);
    held_up_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_up_ = false;
    changed_.notify_all();
  }
  // Until a step handed to after_pending waits in line; false after `bound`.
  bool wait_step_in_line(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      return std::any_of(queue_.begin(), queue_.end(), [](const Pending& p) { return !p.event; });
    });
  }
  // Until the tap has handled everything in line; false after `bound`.
  bool wait_line_empty(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return queue_.empty() && !handling_; });
  }

  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }
  // Wakes the running tap to run `between`; cheap, never blocks.
  void poke() {
    std::lock_guard lock(mutex_);
    poked_ = true;
    changed_.notify_all();
  }
  bool wait_running(bool running, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_ == running; });
  }
  int runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // The thread of the last run.
  std::thread::id thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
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
  // An event to hand to the handler, or work to run after the ones before it.
  struct Pending {
    std::optional<Event> event;
    std::promise<TapVerdict> verdict;
    std::function<void()> then;
  };
  std::deque<Pending> queue_;
  bool running_ = false;
  bool held_up_ = false;
  bool handling_ = false;
  bool poked_ = false;
  int runs_ = 0;
  std::thread::id thread_;
  int reenables_ = 0;
  std::optional<std::string> install_error_;
  std::optional<std::string> die_error_;
};

class FakeKeyTap final : public KeyTap, public FakeTapCore<KeyEvent> {
 public:
  Status run(const KeyTap::Handler& handler, const std::function<void()>& on_ready,
             std::stop_token stop) override {
    SwallowPlan plan;
    {
      std::lock_guard lock(plan_mutex_);
      plan = plan_;
    }
    auto watching = plan.watch ? plan.watch([this] {
      {
        std::lock_guard lock(plan_mutex_);
        ++plan_wakes_;
      }
      poke();
    }) : rt::Subscription();
    return FakeTapCore<KeyEvent>::run(handler, on_ready, std::move(stop), [&] {
      auto wanted = plan.wanted ? plan.wanted() : std::vector<KeyChord>{};
      std::lock_guard lock(plan_mutex_);
      planned_ = std::move(wanted);
      ++plan_reads_;
      plan_read_.notify_all();
    });
  }
  void reenable() override { note_reenable(); }
  void after_pending(std::function<void()> then) override { run_after_pending(std::move(then)); }
  void plan_swallowing(SwallowPlan plan) override {
    std::lock_guard lock(plan_mutex_);
    plan_ = std::move(plan);
  }
  // Test side: the chords the running tap holds now (as of its last read of
  // the plan), and how often it has read it.
  std::vector<KeyChord> planned() const {
    std::lock_guard lock(plan_mutex_);
    return planned_;
  }
  int plan_reads() const {
    std::lock_guard lock(plan_mutex_);
    return plan_reads_;
  }
  // How often the plan's watch woke the running tap: each is a wake-up of a
  // real tap's thread. Counted in the caller of the change, so it is exact
  // once the change has returned.
  int plan_wakes() const {
    std::lock_guard lock(plan_mutex_);
    return plan_wakes_;
  }
  // Until the tap has read the plan after read `after` and found `holds` true
  // of it; false after `bound` (a hang).
  template <class Holds>
  bool wait_plan(int after, std::chrono::milliseconds bound, Holds holds) const {
    std::unique_lock lock(plan_mutex_);
    return plan_read_.wait_for(lock, bound, [&] { return plan_reads_ > after && holds(planned_); });
  }
  bool wait_keys_up(rt::Duration bound, std::stop_token stop, rt::Clock& clock) override {
    return held_.wait_all_up(bound, std::move(stop), clock);
  }
  // Test side: the keys the user holds, as a tap that follows them sees them.
  // Until follow_keys, the tap cannot tell (a wait takes its whole bound).
  HeldKeys& held_keys() { return held_; }

 private:
  HeldKeys held_;
  mutable std::mutex plan_mutex_;
  mutable std::condition_variable plan_read_;
  SwallowPlan plan_;
  std::vector<KeyChord> planned_;
  int plan_reads_ = 0;
  int plan_wakes_ = 0;
};

class FakeMouseTap final : public MouseTap, public FakeTapCore<MouseEvent> {
 public:
  Status run(const MouseTap::Handler& handler, const std::function<void()>& on_ready,
             std::stop_token stop) override {
    return FakeTapCore<MouseEvent>::run(handler, on_ready, std::move(stop));
  }
  void reenable() override { note_reenable(); }
  void after_pending(std::function<void()> then) override { run_after_pending(std::move(then)); }
};

}  // namespace platform::fake
