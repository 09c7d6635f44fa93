#include "rt/clock.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rt/mutex.hpp"

namespace rt {

// --- timers ---

namespace detail {

enum TimerPhase : int { kArmed, kRunning, kDone, kCancelled };

struct TimerState {
  TimerFn fn;
  std::atomic<int> phase{kArmed};
  std::atomic<bool> cancel_asked{false};
  std::atomic<bool> ran{false};
  std::atomic<std::thread::id> runner{};
  TimePoint deadline{};  // guarded by the lock of the queue that holds it
  // Takes it out of the queue that holds it; set before it is shared.
  std::function<void(TimerState&)> unlink;
  std::jthread own;  // the default's thread of its own

  ~TimerState() {
    // Its last handle dropped by its own run: the thread is on its way out.
    if (own.joinable() && own.get_id() == std::this_thread::get_id()) own.detach();
  }
};

struct TimerQueue {
  rt::Mutex mutex;
  rt::CondVar cv;
  std::multimap<TimePoint, std::shared_ptr<TimerState>> timers GUARDED_BY(mutex);
  std::thread thread GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
};

namespace {

// Runs an armed timer; the time it asks to run again at, if it does.
std::optional<TimePoint> run(TimerState& t) {
  int armed = kArmed;
  if (!t.phase.compare_exchange_strong(armed, kRunning)) return std::nullopt;
  t.runner = std::this_thread::get_id();
  std::optional<TimePoint> again;
  try {
    again = t.fn();
  } catch (...) {
    // A timer that throws must not take its clock's other timers with it.
  }
  t.ran = true;
  t.runner = std::thread::id{};
  if (again && !t.cancel_asked) {
    t.phase = kArmed;
    t.phase.notify_all();
    return again;
  }
  // Done before its captures go: one of them may be its own handle.
  TimerFn spent = std::move(t.fn);
  t.phase = kDone;
  t.phase.notify_all();
  return std::nullopt;
}

// With the queue's lock held.
void erase_from(std::multimap<TimePoint, std::shared_ptr<TimerState>>& timers, TimerState& t) {
  auto [first, last] = timers.equal_range(t.deadline);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == &t) {
      timers.erase(it);
      return;
    }
  }
}

void queue_loop(TimerQueue& q) {
  pthread_setname_np(pthread_self(), "rt-timers");
  rt::UniqueLock lock(q.mutex);
  while (!q.stopping) {
    if (q.timers.empty()) {
      q.cv.wait(lock);
      continue;
    }
    auto first = q.timers.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      // A copy: a cancel erases the timer, and its key with it, while this
      // waits (the wait reads the deadline again when it wakes).
      const TimePoint deadline = first->first;
      q.cv.wait_until(lock, deadline);
      continue;
    }
    auto t = std::move(first->second);
    q.timers.erase(first);
    lock.unlock();
    auto again = run(*t);
    lock.lock();
    if (again) {
      t->deadline = *again;
      q.timers.emplace(*again, std::move(t));
    }
  }
}

std::shared_ptr<TimerState> new_timer(TimerFn fn, TimePoint deadline) {
  auto t = std::make_shared<TimerState>();
  t->fn = std::move(fn);
  t->deadline = deadline;
  return t;
}

}  // namespace
}  // namespace detail

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::cancel() {
  if (!state_) return;
  auto& t = *state_;
  t.cancel_asked = true;
  for (;;) {
    int phase = t.phase.load();
    if (phase == detail::kDone || phase == detail::kCancelled) return;
    if (phase == detail::kArmed) {
      if (!t.phase.compare_exchange_strong(phase, detail::kCancelled)) continue;
      t.phase.notify_all();
      if (t.unlink) t.unlink(t);
      // Its captures go here, outside every lock.
      TimerFn dropped = std::move(t.fn);
      return;
    }
    if (t.runner.load() == std::this_thread::get_id()) return;
    t.phase.wait(detail::kRunning);
  }
}

bool Timer::fired() const { return state_ && state_->ran.load(); }

Timer Clock::set_timer(TimePoint deadline, TimerFn fn) {
  auto t = detail::new_timer(std::move(fn), deadline);
  t->unlink = [](detail::TimerState& self) { self.own.request_stop(); };
  // The thread only reaches the state through `raw`: the handle keeps it,
  // and its end joins the thread.
  detail::TimerState* raw = t.get();
  t->own = std::jthread([this, raw, deadline](std::stop_token stop) {
    TimePoint at = deadline;
    while (sleep_until(at, stop)) {
      auto again = detail::run(*raw);
      if (!again) return;
      at = *again;
    }
  });
  return Timer(std::move(t));
}

Timer Clock::call_at(TimePoint deadline, std::function<void()> fn) {
  return set_timer(deadline, [fn = std::move(fn)]() -> std::optional<TimePoint> {
    fn();
    return std::nullopt;
  });
}

SystemClock::SystemClock() : timers_(std::make_shared<detail::TimerQueue>()) {}

SystemClock::~SystemClock() {
  std::thread thread;
  {
    rt::MutexLock lock(timers_->mutex);
    timers_->stopping = true;
    thread = std::move(timers_->thread);
  }
  timers_->cv.notify_all();
  if (thread.joinable()) thread.join();
}

Timer SystemClock::set_timer(TimePoint deadline, TimerFn fn) {
  auto t = detail::new_timer(std::move(fn), deadline);
  t->unlink = [weak = std::weak_ptr<detail::TimerQueue>(timers_)](detail::TimerState& self) {
    if (auto q = weak.lock()) {
      rt::MutexLock lock(q->mutex);
      detail::erase_from(q->timers, self);
    }
  };
  auto& q = *timers_;
  {
    rt::MutexLock lock(q.mutex);
    if (q.stopping) {
      t->phase = detail::kCancelled;
      return Timer(std::move(t));
    }
    auto placed = q.timers.emplace(deadline, t);
    if (!q.thread.joinable()) q.thread = std::thread([&q] { detail::queue_loop(q); });
    if (placed == q.timers.begin()) q.cv.notify_one();
  }
  return Timer(std::move(t));
}

TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::sleep_until(TimePoint deadline, std::stop_token token) {
  rt::Mutex m;
  std::condition_variable_any cv;
  rt::UniqueLock lock(m);
  cv.wait_until(lock, token, deadline, [] { return false; });
  return !token.stop_requested();
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

TimePoint ManualClock::now() const {
  rt::MutexLock lock(mutex_);
  return now_;
}

bool ManualClock::sleep_until(TimePoint deadline, std::stop_token token) {
  rt::UniqueLock lock(mutex_);
  auto me = sleepers_.insert(sleepers_.end(), Sleeper{deadline, token});
  changed_.notify_all();
  bool reached = changed_.wait(lock, token, [&]() REQUIRES(mutex_) { return now_ >= deadline; });
  sleepers_.erase(me);
  changed_.notify_all();
  return reached && !token.stop_requested();
}

Timer ManualClock::set_timer(TimePoint deadline, TimerFn fn) {
  auto t = detail::new_timer(std::move(fn), deadline);
  t->unlink = [this, alive = std::weak_ptr<int>(alive_)](detail::TimerState& self) {
    if (alive.expired()) return;
    {
      rt::MutexLock lock(mutex_);
      detail::erase_from(timers_, self);
    }
    changed_.notify_all();
  };
  bool due = false;
  {
    rt::MutexLock lock(mutex_);
    timers_.emplace(deadline, t);
    due = deadline <= now_;
  }
  changed_.notify_all();
  if (due) run_due();
  return Timer(std::move(t));
}

void ManualClock::run_due() {
  for (;;) {
    std::shared_ptr<detail::TimerState> t;
    {
      rt::MutexLock lock(mutex_);
      if (timers_.empty() || timers_.begin()->first > now_) return;
      t = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    auto again = detail::run(*t);
    {
      rt::MutexLock lock(mutex_);
      if (again) {
        t->deadline = *again;
        timers_.emplace(*again, std::move(t));
      }
    }
    changed_.notify_all();
  }
}

void ManualClock::advance(Duration d) {
  {
    rt::MutexLock lock(mutex_);
    now_ += d;
  }
  changed_.notify_all();
  run_due();
}

int ManualClock::sleepers() const {
  rt::MutexLock lock(mutex_);
  return static_cast<int>(sleepers_.size() + timers_.size());
}

int ManualClock::armed(Duration within, Duration from) const {
  auto ahead = [&](TimePoint deadline) REQUIRES(mutex_) {
    return deadline > now_ && deadline - now_ <= within && deadline - now_ >= from;
  };
  auto sleeping = std::count_if(sleepers_.begin(), sleepers_.end(),
                                [&](const Sleeper& s) REQUIRES(mutex_) {
                                  return ahead(s.deadline) && !s.token.stop_requested();
                                });
  auto set =
      std::count_if(timers_.begin(), timers_.end(), [&](const auto& t) REQUIRES(mutex_) { return ahead(t.first); });
  return static_cast<int>(sleeping + set);
}

bool ManualClock::wait_for_sleepers(int count, std::chrono::milliseconds real_timeout) const {
  rt::UniqueLock lock(mutex_);
  // A stop request wakes its sleeper, which notifies on its way out; the
  // predicate is checked again then.
  return changed_.wait_for(lock, real_timeout, [&]() REQUIRES(mutex_) { return armed() >= count; });
}

bool ManualClock::wait_for_sleepers_due(int count, Duration within, std::chrono::milliseconds real_timeout) const {
  rt::UniqueLock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&]() REQUIRES(mutex_) { return armed(within) >= count; });
}

bool ManualClock::wait_for_sleepers_due_at(int count, Duration in, std::chrono::milliseconds real_timeout) const {
  rt::UniqueLock lock(mutex_);
  return changed_.wait_for(lock, real_timeout, [&]() REQUIRES(mutex_) { return armed(in, in) >= count; });
}

Clock& default_clock() {
  static SystemClock clock;
  return clock;
}

bool sleep_for(Duration d, std::stop_token token, Clock& clock) {
  if (token.stop_requested()) return false;
  if (d <= Duration::zero()) return true;
  return clock.sleep_until(clock.now() + d, std::move(token));
}

}  // namespace rt
