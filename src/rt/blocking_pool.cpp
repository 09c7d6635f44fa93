#include "rt/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace rt {

BlockingPool::BlockingPool(std::size_t threads, std::string name, Start start)
    : most_(std::max<std::size_t>(threads, 1)), name_(std::move(name)) {
  if (start == Start::OnDemand) return;
  rt::MutexLock lock(mutex_);
  while (threads_.size() < most_) start_thread();
}

void BlockingPool::start_thread() { threads_.emplace_back([this] { work(); }); }

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::enqueue(std::function<void()> job) {
  {
    rt::MutexLock lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    // Every queued job beyond the threads that wait for one would wait for a
    // running job to end, and a job may wait for another it queued.
    if (jobs_.size() > idle_ && threads_.size() < most_) {
      start_thread();
      return true;
    }
  }
  has_job_.notify_one();
  return true;
}

void BlockingPool::work() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> job;
    {
      rt::UniqueLock lock(mutex_);
      ++idle_;
      has_job_.wait(lock, [this]() REQUIRES(mutex_) { return !jobs_.empty() || closed_; });
      --idle_;
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::jthread> threads;
  {
    rt::MutexLock lock(mutex_);
    closed_ = true;
    threads.swap(threads_);
  }
  has_job_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::started() const {
  rt::MutexLock lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::waiting() const {
  rt::MutexLock lock(mutex_);
  return idle_;
}

std::size_t BlockingPool::queued() const {
  rt::MutexLock lock(mutex_);
  return jobs_.size();
}

BlockingPool& blocking_pool() {
  static BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()), "rt-blocking",
                           BlockingPool::Start::OnDemand);
  return pool;
}

}  // namespace rt
