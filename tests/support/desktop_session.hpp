#pragma once
// A private desktop for the tests of the desktop backends and of the built
// program: an Xvfb server on a display of its own, a window manager and a
// D-Bus session (with the accessibility bus it starts on demand) when asked,
// and the child processes that run on it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace test_support {

std::optional<std::string> find_program(const std::string& name);

struct ChildProcess {
  pid_t pid;
  std::string name;  // as the kernel knows it, at most 15 characters
};
// The processes whose parent is `parent`, from /proc.
std::vector<ChildProcess> child_processes(pid_t parent);
// The live processes of process group `group` (zombies are already dead).
std::vector<pid_t> live_members_of_group(pid_t group);

// The threads' stacks of process `pid` and of every process below it, for the
// message of a test that found the program stuck; empty without gdb.
std::string process_stacks(pid_t pid);

// A child process started with extra environment variables, in a process
// group of its own; ended with everything it started when the object goes. Its output goes to `log`, or, with
// `pipes`, to a pipe read by `read_line`, and its input comes from `write_line`.
class Child {
 public:
  struct Pipes {};
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, const std::string& log,
        int pass_fd = -1);
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, Pipes);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The stacks of the process and its children while it runs (see process_stacks).
  std::string stacks() const { return pid_ > 0 ? process_stacks(pid_) : std::string(); }
  // The exit status once the process has ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  // Ends it and everything it started: SIGTERM, then SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // With pipes: one line to its input, and the next line of its output
  // within `timeout` (none when it ended or said nothing).
  bool write_line(const std::string& line);
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

class DesktopSession {
 public:
  struct Options {
    std::string screen = "1440x900x24";
    // A session bus for AT-SPI; the accessibility bus starts with the first
    // application that asks for it.
    bool dbus = false;
  };
  // Starts Xvfb (and the bus); `skip_reason` is set when a program is missing,
  // `error` when one did not start. Logs go to `dir`.
  DesktopSession(const std::filesystem::path& dir, Options options);
  ~DesktopSession();

  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& error() const { return error_; }
  bool ok() const { return skip_reason_.empty() && error_.empty(); }
  const std::string& display() const { return display_; }
  // DISPLAY (and the bus address) for a child process.
  std::vector<std::string> env() const;
  // Points this process at the session, for the backends that run in it.
  void enter() const;
  // Starts openbox where it is installed and waits until `running` says it
  // manages the screen; false when it is missing or did not come up.
  bool start_window_manager(const std::function<bool()>& running);
  bool has_window_manager() const { return wm_ != nullptr; }
  // The window manager's process; -1 without one.
  pid_t window_manager_pid() const { return wm_ ? wm_->pid() : -1; }

 private:
  std::filesystem::path dir_;
  std::string skip_reason_;
  std::string error_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> wm_;
};

}  // namespace test_support
