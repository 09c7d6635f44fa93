#pragma once
// A fixed set of threads for short blocking jobs (file scans, inference, joins
// with a time limit) so that callers can keep their own time limits.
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
    if (!jobs_.send([task] { (*task)(); })) {
      // Closed pool: run inline rather than lose the job.
      (*task)();
    }
    return future;
  }

  // Stops taking jobs, finishes those queued and joins the threads.
  void shutdown();
  std::size_t thread_count() const { return threads_.size(); }
  // Jobs waiting for a thread.
  std::size_t queued() const { return jobs_.size(); }

 private:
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
