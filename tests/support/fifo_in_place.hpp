#pragma once
// A FIFO put where a program reads a file: the read must come back at once
// (refused), not wait for a writer that never comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace test_support {

// Makes a FIFO at `path` (its folder made first) and runs `read`; false when
// `read` was still held after a bound that only real I/O could need. A held
// read is let go by opening the FIFO for writing, so the test ends.
inline bool fifo_read_returns(const std::filesystem::path& path, const std::function<void()>& read) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  if (::mkfifo(path.c_str(), 0600) != 0) return false;
  auto reading = std::async(std::launch::async, read);
  if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    reading.get();
    return true;
  }
  while (reading.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  return false;
}

}  // namespace test_support
