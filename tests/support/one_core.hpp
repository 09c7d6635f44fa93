#pragma once
// Runs a test on one core, where a race between two threads that a busy
// machine hits now and then shows nearly every time: the thread that makes
// it, and every thread started from it afterwards (servers, IO threads), may
// run only on one core this process may use. The old set is back afterwards
// for the calling thread; threads started meanwhile keep the one core.
//
//   test_support::OneCore one_core;   // before the servers it starts
#include <gtest/gtest.h>
#include <sched.h>

namespace test_support {

class OneCore {
 public:
  OneCore() {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) {
      ADD_FAILURE() << "cannot read this thread's cores";
      return;
    }
    int core = 0;
    while (core < CPU_SETSIZE && !CPU_ISSET(core, &before_)) ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
    EXPECT_TRUE(pinned_) << "cannot pin this thread to core " << core;
  }
  ~OneCore() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
};

}  // namespace test_support
