#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/process_runner.hpp"
#include "support/process_family.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace test_support {

using namespace std::chrono_literals;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::vector<ChildProcess> child_processes(pid_t parent) {
  std::vector<ChildProcess> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = slurp(entry.path() / "stat");
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) {
      out.push_back({static_cast<pid_t>(std::stol(name)), text.substr(open + 1, close - open - 1)});
    }
  }
  return out;
}

std::vector<pid_t> live_members_of_group(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string text = slurp(entry.path() / "stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') {
      members.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return members;
}

std::string process_stacks(pid_t pid) {
  auto gdb = find_program("gdb");
  if (!gdb) return {};
  std::vector<ChildProcess> family{{pid, "program"}};
  for (std::size_t i = 0; i < family.size(); ++i) {
    for (auto& child : child_processes(family[i].pid)) family.push_back(std::move(child));
  }
  std::string out;
  for (const auto& [p, name] : family) {
    out += "\n--- stacks of " + std::to_string(p) + " " + name + "\n";
    // Bounded, so that a stuck attach cannot hold the test.
    auto report = process_runner::SystemRunner().run(
        *gdb, {"-nx", "-batch", "-p", std::to_string(p), "-ex", "thread apply all bt 40"}, 60s);
    out += report ? report->stdout_text + report->stderr_text : "(gdb: " + report.error() + ")\n";
  }
  return out;
}

namespace {

// What a child's standard streams are: `log` (output and error) when given,
// and each pair's first descriptor put at its second.
struct Streams {
  const char* log = nullptr;
  std::vector<std::pair<int, int>> dups;
};

pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const Streams& streams) {
  // The extra variables come first: the first of two equal names wins.
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env, args;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only calls safe after a fork from here on.
  // A group of its own: its end takes what it started along (see
  // process_family). And it dies with the test, should the test crash
  // before its end could run (an abort skips every destructor).
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  if (streams.log) {
    const int fd = ::open(streams.log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(1, 2) < 0) ::_exit(127);
  }
  for (const auto& [from, to] : streams.dups) {
    if (from == to) {
      ::fcntl(to, F_SETFD, 0);  // kept across the exec
    } else if (::dup2(from, to) < 0) {
      ::_exit(127);
    }
  }
  ::execve(args[0], args.data(), env.data());
  ::_exit(127);
}

// The first line a child writes to `fd`, within `timeout`.
std::string read_first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& log,
             int pass_fd) {
  Streams streams{.log = log.c_str(), .dups = {}};
  if (pass_fd >= 0) streams.dups.emplace_back(pass_fd, pass_fd);
  pid_ = spawn_with(argv, extra_env, streams);
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, Pipes) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = spawn_with(argv, extra_env, Streams{.dups = {{in[0], 0}, {out[1], 1}}});
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  stop();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  // Reaped: the id may soon belong to another process, which stop() must not signal.
  pid_ = -1;
  return false;
}

void Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  (void)end_family(pid_, grace);
  pid_ = -1;
}

bool Child::write_line(const std::string& line) {
  if (in_ < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    auto n = ::write(in_, p, left);
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  if (out_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    auto n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

DesktopSession::DesktopSession(const std::filesystem::path& dir, Options options) : dir_(dir) {
  auto xvfb = find_program("Xvfb");
  if (!xvfb) {
    skip_reason_ = "Xvfb is not installed";
    return;
  }
  // Xvfb picks a free display itself and writes its number to the pipe.
  int fds[2];
  if (::pipe(fds) != 0) {
    error_ = "no pipe";
    return;
  }
  xvfb_ = std::make_unique<Child>(std::vector<std::string>{*xvfb, "-displayfd", std::to_string(fds[1]), "-screen",
                                                           "0", options.screen, "-nolisten", "tcp", "-noreset"},
                                  std::vector<std::string>{}, (dir_ / "xvfb.log").string(), fds[1]);
  ::close(fds[1]);
  std::string number = read_first_line(fds[0], 30s);
  ::close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb did not start: " + slurp(dir_ / "xvfb.log");
    return;
  }
  display_ = ":" + number;

  if (!options.dbus) return;
  auto daemon = find_program("dbus-daemon");
  if (!daemon) {
    skip_reason_ = "dbus-daemon is not installed";
    return;
  }
  if (::pipe(fds) != 0) {
    error_ = "no pipe";
    return;
  }
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{*daemon, "--session", "--nofork", "--nopidfile", "--print-address=" + std::to_string(fds[1])},
      std::vector<std::string>{"DISPLAY=" + display_}, (dir_ / "dbus.log").string(), fds[1]);
  ::close(fds[1]);
  bus_address_ = read_first_line(fds[0], 30s);
  ::close(fds[0]);
  if (bus_address_.empty()) error_ = "dbus-daemon did not start: " + slurp(dir_ / "dbus.log");
}

DesktopSession::~DesktopSession() {
  wm_.reset();
  bus_.reset();
  xvfb_.reset();
}

std::vector<std::string> DesktopSession::env() const {
  std::vector<std::string> env{"DISPLAY=" + display_};
  if (!bus_address_.empty()) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
  } else {
    // Nothing of the machine's own session leaks in: a bus that is not there.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/plinva-test-no-bus");
  }
  return env;
}

void DesktopSession::enter() const {
  for (const auto& e : env()) {
    auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
}

bool DesktopSession::start_window_manager(const std::function<bool()>& running) {
  auto openbox = find_program("openbox");
  if (!openbox) return false;
  wm_ = std::make_unique<Child>(std::vector<std::string>{*openbox, "--sm-disable"}, env(),
                                (dir_ / "wm.log").string());
  return wait_until(running);
}

}  // namespace test_support
