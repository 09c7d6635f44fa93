#include "platform/linux/xdg_opener.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/child_process.hpp"
#include "base/logging.hpp"
#include "rt/clock.hpp"
namespace platform::xdg {

namespace {

constexpr auto kReapInterval = std::chrono::milliseconds(100);
constexpr auto kVerdictPoll = std::chrono::milliseconds(20);

// Looks for the child's end now and then, so that no ended child lingers;
// the runtime's end (the process ending) leaves it to the system.
void reap_when_ended(rt::Runtime& runtime, pid_t pid) {
  runtime.post_after("xdg-open-reap", kReapInterval, [&runtime, pid](std::stop_token stop) {
    if (stop.stop_requested()) return;
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    reap_when_ended(runtime, pid);
  });
}

}  // namespace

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
  // The bound runs on the program's clock; the short sleeps only pace the
  // looks at the child.
  rt::Clock& clock = runtime_.clock();
  rt::Timer bound = clock.call_at(clock.now() + verdict_bound_, [] {});
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(child->pid, &status, WNOHANG);
    if (done == child->pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return fail(WIFEXITED(status) ? fmt::format("{} ended with status {}", program_, WEXITSTATUS(status))
                                    : fmt::format("{} was ended by signal {}", program_, WTERMSIG(status)));
    }
    if (done < 0 && errno != EINTR) return {};
    if (bound.fired()) break;
    std::this_thread::sleep_for(kVerdictPoll);
  }
  reap_when_ended(runtime_, child->pid);
  return {};
}

Status XdgOpener::reveal(const std::filesystem::path& file) { return open(file.parent_path().string()); }

}  // namespace platform::xdg
