#pragma once
// Tasks: named threads whose lifetime is owned by a handle or by the runtime's
// registry. Long work polls its stop token; abort() is a stop request.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "rt/clock.hpp"
#include "rt/mutex.hpp"

namespace rt {

struct TaskState;

// Thread-safe. Copies refer to the same task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskState> state);

  // Asks the task to stop; it ends at its next stop check.
  void abort() const;
  // Waits for the end of the task. Returns at once on the task's own thread.
  void join() const;
  // Waits at most `timeout`; true when the task ended.
  bool join_for(Duration timeout) const;
  bool is_finished() const;
  bool valid() const { return state_ != nullptr; }
  const std::string& name() const;

 private:
  std::shared_ptr<TaskState> state_;
};

// Starts `fn` on its own thread named `name` (at most 15 characters are shown by
// the system). The runtime keeps the task until it has ended, even when every
// handle is dropped.
TaskHandle spawn(std::string name, std::function<void(std::stop_token)> fn);

// Runs `fn` after `delay` on `clock` unless aborted first.
TaskHandle spawn_after(std::string name, Duration delay, std::function<void()> fn,
                       Clock& clock = default_clock());

// Fire-and-forget tasks kept until they end, so that whoever owns what they
// use (a test, the program's end) can wait for them. Thread-safe.
class TaskSet {
 public:
  void spawn(std::string name, std::function<void(std::stop_token)> fn);
  // Waits until every task spawned so far (and any they spawn) has ended.
  bool wait_idle(std::chrono::milliseconds timeout);

 private:
  rt::Mutex mutex_;
  std::vector<TaskHandle> tasks_ GUARDED_BY(mutex_);
};

// Number of tasks still running.
std::size_t live_tasks();

// Asks every task to stop and waits for them all; after this no task thread runs.
// Tests and the process's end call it; new spawns keep working afterwards.
void shutdown();

}  // namespace rt
