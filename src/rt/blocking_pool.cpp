#include "rt/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace rt {

BlockingPool::BlockingPool(std::size_t threads, std::string name) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      while (auto job = jobs_.recv()) (*job)();
    });
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  jobs_.close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

BlockingPool& blocking_pool() {
  static BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()), "rt-blocking");
  return pool;
}

}  // namespace rt
