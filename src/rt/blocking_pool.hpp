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

#include "rt/channel.hpp"

namespace rt {

// Thread-safe.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads, std::string name = "blocking");
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  auto submit(F&& fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto future = task->get_future();
    ++unfinished_;
    if (!jobs_.send([task, this] {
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
  std::size_t thread_count() const { return threads_.size(); }
  // Jobs waiting for a thread.
  std::size_t queued() const { return jobs_.size(); }
  // Jobs waiting or running: for a test that must see a job it cannot wait
  // for (one whose caller gave up on it) end.
  std::size_t unfinished() const { return unfinished_.load(); }

 private:
  std::atomic<std::size_t> unfinished_{0};
  Channel<std::function<void()>> jobs_;
  std::vector<std::jthread> threads_;
};

// The process-wide pool.
BlockingPool& blocking_pool();

template <class F>
auto spawn_blocking(F&& fn) {
  return blocking_pool().submit(std::forward<F>(fn));
}

}  // namespace rt
