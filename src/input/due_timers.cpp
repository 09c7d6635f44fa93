#include "input/due_timers.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include "rt/condition_wait.hpp"

namespace due_timers {

namespace {
// A timer's check takes the hook's lock and asks the gateway, both short:
// this only bounds a hang.
constexpr auto kEndBound = std::chrono::seconds(10);
}  // namespace

DueTimers::~DueTimers() {
  decltype(timers_) timers;
  {
    rt::MutexLock lock(mutex_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t.second.cancel();
  for (auto& t : timers) (void)t.second.wait_for(kEndBound);
}

bool DueTimers::post(rt::Runtime* runtime, rt::Clock& clock, std::string name, rt::TimePoint due, rt::Job job) {
  if (runtime == nullptr) return false;
  const auto delay = std::max<rt::Duration>(due - clock.now(), rt::Duration::zero());
  auto handle = runtime->post_after(std::move(name), delay, std::move(job));
  rt::MutexLock lock(mutex_);
  std::erase_if(timers_, [](const auto& t) { return t.second.is_finished(); });
  timers_.emplace_back(due, std::move(handle));
  return true;
}

void DueTimers::wait_due(rt::TimePoint now) {
  decltype(timers_) timers;
  {
    rt::MutexLock lock(mutex_);
    timers = timers_;
  }
  for (auto& [due, task] : timers) {
    if (due <= now) (void)task.wait_for(kEndBound);
  }
}

bool wait_caught_up(const std::function<void(std::function<void()>)>& hand_to_tap, const std::stop_token& stop,
                    rt::Clock& clock, rt::Duration bound) {
  enum : int { kInLine, kRan, kDropped };
  struct CaughtUp {
    std::atomic<int> state{kInLine};
    rt::ConditionWait settled;
    void settle(int how) {
      int in_line = kInLine;
      if (state.compare_exchange_strong(in_line, how)) settled.wake_all();
    }
  };
  // Lives in every copy of the step: a tap that lets the step go unrun
  // settles the wait as dropped.
  struct Mark {
    explicit Mark(std::shared_ptr<CaughtUp> c) : caught_up(std::move(c)) {}
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { caught_up->settle(kDropped); }
    std::shared_ptr<CaughtUp> caught_up;
  };
  auto caught_up = std::make_shared<CaughtUp>();
  hand_to_tap([mark = std::make_shared<Mark>(caught_up)] { mark->caught_up->settle(kRan); });
  (void)caught_up->settled.wait(bound, stop, clock, [&] { return caught_up->state.load() != kInLine; });
  return caught_up->state.load() == kRan && !stop.stop_requested();
}

}  // namespace due_timers
