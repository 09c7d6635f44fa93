#include "agent/codex/child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/child_process.hpp"
#include "net/deadline.hpp"

extern char** environ;

namespace agent::codex_runtime {
namespace {

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  }
  return {};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string resolve_program(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::expected<std::unique_ptr<ChildProcess>, SpawnError> ChildProcess::spawn(const ChildCommand& command,
                                                                           bool stdin_pipe) {
  std::vector<std::string> env = command.environment(current_environment());
  std::string program = resolve_program(command.program, env_value(env, "PATH"));
  if (program.empty()) return std::unexpected(SpawnError{ENOENT, std::strerror(ENOENT)});

  child_process::Launch launch;
  launch.program = program;
  launch.argv.push_back(command.program);
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  launch.environment = std::move(env);
  launch.cwd = command.cwd;
  launch.input = stdin_pipe ? child_process::Stream::Pipe : child_process::Stream::Null;
  // A group of its own: a kill reaches the agent's helpers too.
  launch.own_group = true;
  launch.default_signals = {SIGPIPE};
  auto started = child_process::launch(launch);
  if (!started) return std::unexpected(SpawnError{started.error().error, std::strerror(started.error().error)});
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = started->pid;
  child->kill_on_drop_ = command.kill_on_drop;
  child->stdin_fd_ = started->input.release();
  child->stdout_fd_ = started->output.release();
  child->stderr_fd_ = started->error.release();
  return child;
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0 && kill_on_drop_) (void)kill_and_wait();
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::kill_group() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

Status ChildProcess::kill_and_wait() {
  if (reaped_) return fail("the process was already waited for");
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  reaped_ = true;
  return {};
}

Result<int> ChildProcess::wait() {
  if (reaped_) return fail("the process was already waited for");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  reaped_ = true;
  return status;
}

bool CapturedOutput::exited_ok() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::expected<CapturedOutput, SpawnError> run_captured(const ChildCommand& command, rt::Duration limit,
                                                       rt::Clock& clock) {
  auto spawned = ChildProcess::spawn(command, false);
  if (!spawned) return std::unexpected(spawned.error());
  auto& child = **spawned;
  CapturedOutput out;
  {
    ChildProcess* target = &child;
    net::DeadlineWatch watch(clock, clock.now() + limit, [target] { target->kill_group(); });
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    int open = 2;
    char buf[8192];
    while (open > 0) {
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (i == 0 ? out.stdout_bytes : out.stderr_bytes).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    // The outputs may close before the end; the limit covers the wait too.
    auto status = child.wait();
    if (watch.expired()) return std::unexpected(SpawnError{0, {}});
    if (status) out.wait_status = *status;
  }
  return out;
}

}  // namespace agent::codex_runtime
