#pragma once
// The one real-time wait of the tests: it only bounds a hang of real I/O
// (sockets, processes, an X server); the condition decides the outcome.
#include <chrono>
#include <functional>

namespace test_support {

// Polls `ready` until it holds (true) or `limit` passes (false).
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace test_support
