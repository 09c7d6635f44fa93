#include "rt/task.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "rt/mutex.hpp"

namespace rt {

struct TaskState {
  std::string name;
  std::stop_source stop;
  std::thread thread;
  rt::Mutex mutex;
  rt::CondVar finished_cv;
  bool finished GUARDED_BY(mutex) = false;
  std::once_flag joined;
};

namespace {

thread_local const TaskState* t_current_task = nullptr;

// Every task still running or not yet joined, of the whole process: a task
// that no handle holds any more is joined from here, and shutdown() ends what
// is left. Never destroyed: a task may end while the process exits.
struct Registry {
  rt::Mutex mutex;
  std::vector<std::shared_ptr<TaskState>> tasks GUARDED_BY(mutex);
};
Registry& registry() {
  static auto* tasks = new Registry();
  return *tasks;
}

void join_thread(TaskState& state) {
  if (t_current_task == &state) return;
  std::call_once(state.joined, [&] {
    if (state.thread.joinable()) state.thread.join();
  });
}

bool state_finished(TaskState& state) {
  rt::MutexLock lock(state.mutex);
  return state.finished;
}

// Joins tasks that have ended. Never called on a task's own thread for that task
// because a task is not finished while it runs.
void reap_finished() {
  std::vector<std::shared_ptr<TaskState>> done;
  {
    rt::MutexLock lock(registry().mutex);
    auto& tasks = registry().tasks;
    auto it = std::partition(tasks.begin(), tasks.end(),
                             [](const auto& t) { return !state_finished(*t); });
    done.assign(std::make_move_iterator(it), std::make_move_iterator(tasks.end()));
    tasks.erase(it, tasks.end());
  }
  for (auto& t : done) join_thread(*t);
}

}  // namespace

TaskHandle::TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

void TaskHandle::abort() const {
  if (state_) state_->stop.request_stop();
}

void TaskHandle::join() const {
  if (state_) join_thread(*state_);
}

bool TaskHandle::join_for(Duration timeout) const {
  if (!state_) return true;
  {
    rt::UniqueLock lock(state_->mutex);
    auto finished = [&]() REQUIRES(state_->mutex) { return state_->finished; };
    if (!state_->finished_cv.wait_for(lock, timeout, finished)) return false;
  }
  join_thread(*state_);
  return true;
}

bool TaskHandle::is_finished() const { return !state_ || state_finished(*state_); }

const std::string& TaskHandle::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

TaskHandle spawn(std::string name, std::function<void(std::stop_token)> fn) {
  reap_finished();
  auto state = std::make_shared<TaskState>();
  state->name = std::move(name);
  auto token = state->stop.get_token();
  TaskState* raw = state.get();
  {
    rt::MutexLock lock(registry().mutex);
    registry().tasks.push_back(state);
    // The thread only touches the state through `raw`: the registry keeps it alive
    // until another thread has joined it.
    state->thread = std::thread([raw, token, fn = std::move(fn)]() mutable {
      t_current_task = raw;
      std::string short_name = raw->name.substr(0, 15);
      pthread_setname_np(pthread_self(), short_name.c_str());
      try {
        fn(token);
      } catch (...) {
        // A task's failure must not take the process down; its owner learns of
        // the end through is_finished().
      }
      {
        rt::MutexLock lock(raw->mutex);
        raw->finished = true;
      }
      raw->finished_cv.notify_all();
    });
  }
  return TaskHandle(std::move(state));
}

TaskHandle spawn_after(std::string name, Duration delay, std::function<void()> fn, Clock& clock) {
  return spawn(std::move(name), [delay, fn = std::move(fn), &clock](std::stop_token token) {
    if (sleep_for(delay, token, clock)) fn();
  });
}

std::size_t live_tasks() {
  rt::MutexLock lock(registry().mutex);
  return static_cast<std::size_t>(std::count_if(registry().tasks.begin(), registry().tasks.end(),
                                                [](const auto& t) { return !state_finished(*t); }));
}

void shutdown() {
  std::vector<std::shared_ptr<TaskState>> tasks;
  {
    rt::MutexLock lock(registry().mutex);
    tasks.swap(registry().tasks);
  }
  for (auto& t : tasks) t->stop.request_stop();
  for (auto& t : tasks) join_thread(*t);
}

void TaskSet::spawn(std::string name, std::function<void(std::stop_token)> fn) {
  auto handle = rt::spawn(std::move(name), std::move(fn));
  rt::MutexLock lock(mutex_);
  std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(handle));
}

bool TaskSet::wait_idle(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<TaskHandle> pending;
    {
      rt::MutexLock lock(mutex_);
      std::erase_if(tasks_, [](const TaskHandle& t) { return t.is_finished(); });
      if (tasks_.empty()) return true;
      pending = tasks_;
    }
    for (auto& task : pending) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero() || !task.join_for(left)) return false;
    }
  }
}

}  // namespace rt
