#include "platform/linux/xdg_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "rt/clock.hpp"
#include "rt/task.hpp"

extern char** environ;

namespace platform::xdg {

Status XdgOpener::open(const std::string& target) {
  std::vector<char*> argv = {program_.data(), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be executed as its result.
  if (int rc = ::posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
    return fail(std::strerror(rc));
  }
  // Reaped by a task of the runtime so that no ended child lingers; a stop
  // request (the process ending) leaves it to the system.
  rt::spawn("xdg-open-reap", [pid](std::stop_token token) {
    static rt::SystemClock clock;
    while (!token.stop_requested()) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) return;
      rt::sleep_for(std::chrono::milliseconds(100), token, clock);
    }
  });
  return {};
}

Status XdgOpener::reveal(const std::filesystem::path& file) { return open(file.parent_path().string()); }

}  // namespace platform::xdg
