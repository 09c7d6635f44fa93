#include "input/due_timers.hpp"

namespace due_timers {

DueTimers::~DueTimers() {
  decltype(timers_) timers;
  {
    std::lock_guard lock(mutex_);
    timers.swap(timers_);
  }
  for (auto& t : timers) t.second.abort();
  for (auto& t : timers) t.second.join();
}

void DueTimers::add(rt::TimePoint due, rt::TaskHandle task) {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [](const auto& t) { return t.second.is_finished(); });
  timers_.emplace_back(due, std::move(task));
}

void DueTimers::wait_due(rt::TimePoint now) {
  decltype(timers_) timers;
  {
    std::lock_guard lock(mutex_);
    timers = timers_;
  }
  for (auto& [due, task] : timers) {
    if (due <= now) task.join();
  }
}

}  // namespace due_timers
