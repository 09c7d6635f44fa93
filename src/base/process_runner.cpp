#include "base/process_runner.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/child_process.hpp"

namespace process_runner {

Result<Output> SystemRunner::run(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  child_process::Launch launch;
  launch.program = program;
  launch.search_path = true;
  launch.argv.push_back(program);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  auto child = child_process::launch(launch);
  if (!child) {
    if (child.error().step == child_process::LaunchError::Step::Pipe) {
      return fail(fmt::format("Failed to create pipe: {}", std::strerror(child.error().error)));
    }
    return fail(fmt::format("Failed to start {}: {}", program, std::strerror(child.error().error)));
  }
  const pid_t pid = child->pid;

  Output result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  pollfd fds[2] = {{child->output.get(), POLLIN, 0}, {child->error.get(), POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.stdout_text : result.stderr_text).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  // A program may close its output and still not end: the limit holds for the wait too.
  while (!timed_out) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    ::usleep(2000);
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) return fail(fmt::format("{} timed out after {} ms", program, limit.count()));
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace process_runner
