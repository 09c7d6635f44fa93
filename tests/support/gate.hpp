#pragma once
// A gate a test holds shut: jobs that pass it wait until it opens, and the
// test can see how many wait.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace test_support {

struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> waiting{0};
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    opened.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    opened.notify_all();
  }
};

}  // namespace test_support
