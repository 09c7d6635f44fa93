#include "platform/linux/xdg_opener.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/child_process.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace platform::xdg {

Status XdgOpener::open(const std::string& target) {
  child_process::Launch launch;
  launch.program = program_;
  launch.search_path = true;
  launch.argv = {program_, target};
  launch.input = child_process::Stream::Inherit;
  launch.output = child_process::Stream::Inherit;
  // The spawn reports a program that cannot be executed as its result.
  auto child = child_process::launch_detached(launch);
  if (!child) return fail(std::strerror(child.error().error));
  const pid_t pid = child->pid;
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
