#pragma once
// A fixed set of threads for short blocking jobs (file scans, inference, joins
// with a time limit) so that callers can keep their own time limits.
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <deque>

#include "rt/mutex.hpp"

namespace rt {

// Thread-safe.
class BlockingPool {
 public:
  enum class Start {
    AtOnce,    // every thread with the pool
    OnDemand,  // a thread only for a job that finds none waiting, up to `threads`
  };
  explicit BlockingPool(std::size_t threads, std::string name = "blocking", Start start = Start::AtOnce);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    ++unfinished_;
    if (!enqueue([task, this] {
          (*task)();
          --unfinished_;
        })) {
      // Closed pool: run inline rather than lose the job.
      (*task)();
      --unfinished_;
    }
    return future;
  }

  // Stops taking jobs, finishes those queued and joins the threads.
  void shutdown();
  // The most threads the pool runs at once.
  std::size_t thread_count() const { return most_; }
  // The threads started so far, and those of them waiting for a job.
  std::size_t started() const;
  std::size_t waiting() const;
  // Jobs waiting for a thread.
  std::size_t queued() const;
  // Jobs waiting or running: for a test that must see a job it cannot wait
  // for (one whose caller gave up on it) end.
  std::size_t unfinished() const { return unfinished_.load(); }

 private:
  // False once the pool is closed.
  bool enqueue(std::function<void()> job);
  void start_thread() REQUIRES(mutex_);
  void work();

  const std::size_t most_;
  const std::string name_;
  std::atomic<std::size_t> unfinished_{0};
  mutable rt::Mutex mutex_;
  rt::CondVar has_job_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  // Threads waiting for a job that no queued job has claimed yet.
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::jthread> threads_ GUARDED_BY(mutex_);
};

// The process-wide pool. Its threads start on demand: a program that has
// asked little of it (a start, a wait in the background) carries few.
BlockingPool& blocking_pool();

template <class F>
auto spawn_blocking(F&& fn) {
  return blocking_pool().submit(std::forward<F>(fn));
}

}  // namespace rt
