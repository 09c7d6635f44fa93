#pragma once
// Waiting in tests. A test waits for a condition, never for a stretch of time:
// time that the code under test measures runs on a manual or virtual clock.
// The only real waits are for what other threads, processes, sockets and
// servers do, and their limit (kHangBound) only turns a hang into a failure;
// it is long enough never to fire on a loaded two-core machine.
#include <chrono>
#include <functional>

namespace test_support {

inline constexpr std::chrono::milliseconds kHangBound{30000};

// The same for the whole desktop program (WebKit's processes starting and
// loading the pages), which on two starved cores can take minutes.
inline constexpr std::chrono::milliseconds kProgramBound{300000};

// Polls `ready` until it holds (true) or `limit` passes (false).
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = kHangBound);

}  // namespace test_support
