#include "input/due_timers.hpp"

#include <algorithm>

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

}  // namespace due_timers
