#pragma once
// The one place the program starts a child process. Every caller (the helper
// runner, the assistant's shell, the local Codex agent, the desktop opener)
// says what it needs of the child here: its program and arguments, its
// environment and folder, which streams are pipes, a process group of its
// own and its signal dispositions.
//
// A child runs in a container the program can empty: a small keeper process,
// forked from this one, is its parent and the subreaper of everything it
// starts, so a helper that leaves the child's group or session (setsid, a
// double fork, setpgid) is still the keeper's to end. Ending the container
// sends SIGTERM to every process in it, SIGKILL to what is left after a grace
// time, and waits until none is left. The keeper ends them by itself when
// this program goes away (its pipe from us closes), a crash included.
//
// The container holds also when the command kills or stops its keeper, or
// lowers the limits of its keeper or of this program, by the best mark the
// system offers at each start: a control group of its own below the
// program's delegated one, which the kernel ends whole; else a user and PID
// namespace of its own, whose first process is the keeper (no process in it
// can signal the keeper or anything outside, and the kernel ends them all
// with it); else, last, a hard limit of file locks below this program's own,
// which its processes inherit and can only lower. Outside a namespace this
// program is a subreaper while such a container lives, so what a killed
// keeper kept comes here, is found by the mark, ended and reaped. A
// container whose keeper was killed or stopped says it was lost; one whose
// processes could not all be found or ended says so too.
//
// The one child that is not contained is the desktop opener's
// (`launch_detached`): what it opens (a browser, a file manager) belongs to
// the user and outlives us.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/fs_util.hpp"
#include "rt/clock.hpp"

namespace child_process {

// How long the processes of a container have between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kEndGrace{500};

// How a container holds what its child starts, best first.
enum class Confinement {
  Cgroup,        // a control group of its own
  PidNamespace,  // a user and PID namespace of its own, the keeper its first process
  LockLimit,     // the mark of a hard limit of file locks below the program's own
  Unmarked,      // none: the program's own limit is spent, so what a killed keeper kept is found by its group alone
};

// What the system offers a container now, asked afresh at each start, so
// that nothing an earlier command did decides it. Thread-safe.
class ConfinementProbe {
 public:
  virtual ~ConfinementProbe() = default;
  // The group below which a container's own control group is made; none
  // when the program may make none.
  virtual std::optional<std::filesystem::path> cgroup_parent() = 0;
  // Whether a user and PID namespace of its own may be tried.
  virtual bool namespaces_open() = 0;
};

// The system's: the program's own control group when it may write it (the
// desktop's service manager delegates the user's part of the tree to the
// user), and user namespaces when the system allows them. It holds nothing:
// every question reads the system afresh.
class SystemProbe final : public ConfinementProbe {
 public:
  std::optional<std::filesystem::path> cgroup_parent() override;
  bool namespaces_open() override;
};

enum class Stream {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the caller gets
  Inherit,  // this process's own
};

struct Launch {
  // The file to run: a path, or with `search_path` a bare name looked up in
  // this process's PATH.
  std::string program;
  bool search_path = false;
  // The arguments, the program's own name first.
  std::vector<std::string> argv;
  // "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::filesystem::path> cwd;
  Stream input = Stream::Null;
  Stream output = Stream::Pipe;  // standard output and standard error alike
  // A process group of its own, numbered by the child's pid.
  bool own_group = false;
  // Signals set back to their default action in the child (SIGPIPE, which
  // this process ignores, above all), and whether it starts with none blocked.
  std::vector<int> default_signals;
  bool clear_signal_mask = false;
  // What is asked which containers the system offers; none: a SystemProbe.
  ConfinementProbe* probe = nullptr;
};

struct LaunchError {
  // Lost: the keeper was killed as the child started (the child may have
  // killed it); whatever the child started has been ended.
  enum class Step { Pipe, Start, Lost };
  Step step = Step::Start;
  int error = 0;  // the system's error number
  // Lost: whether everything the child started could be found and ended.
  bool all_ended = true;
};

struct Container;

// A started child in its container. The pipes are this process's ends,
// close-on-exec, so no other child inherits them. Thread-safe, except the
// pipe members, which belong to their reader.
class Process {
 public:
  explicit Process(std::shared_ptr<Container> container);
  // Ends the container at once (SIGKILL) unless it was ended, and waits.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;
  fs_util::UniqueFd input, output, error;

  // Readable from the child's own end on, and for good: for a poll beside
  // the pipes, whose end a helper may hold far longer.
  int ended_fd() const;
  bool ended() const;
  // Readable once the child itself has ended, also when its keeper cannot
  // say so (stopped); -1 on a system without pidfds.
  int exited_fd() const;
  // The child's wait status once it has ended (a keeper that was killed
  // reports SIGKILL).
  std::optional<int> wait_status();

  // SIGTERM to every process in the container; returns at once.
  void terminate();
  // SIGKILL to every process in it, again to any that appears, until it is
  // empty; returns at once.
  void kill();
  // Ends every process in it: SIGTERM, SIGKILL after `grace` on `clock`, and
  // waits until it is empty (a process that cannot die is waited for a few
  // seconds of real time, then left to the keeper). Several callers wait for
  // the same end.
  void end(rt::Duration grace = kEndGrace, rt::Clock& clock = rt::default_clock());
  bool empty();
  // Whether its keeper was killed or stopped (a command may do either)
  // before what it kept had ended, or was ended itself for not emptying the
  // container in time: then the end finds what it kept by the container's
  // mark and ends it at once, and no result of the child is to be trusted.
  bool lost();
  // Whether the keeper no longer holds the container now: gone before what
  // it kept had ended, or stopped. Its end then ends everything at once.
  bool broken();
  // After the end: whether everything the container held is known to have
  // ended. False when what a killed keeper kept could not all be found (no
  // mark), or a process outlived SIGKILL beyond the bound.
  bool all_ended();
  Confinement confinement() const;
  // Every process in the container now, the child included.
  std::vector<pid_t> members();

 private:
  std::shared_ptr<Container> container_;
};

std::expected<std::unique_ptr<Process>, LaunchError> start(const Launch& launch);

// Every process in every container of this program now.
std::vector<pid_t> all_members();
// The program's end: ends every container as `Process::end` does, all at
// once, and waits for them.
void end_all(rt::Duration grace = kEndGrace, rt::Clock& clock = rt::default_clock());

// An eventfd that another thread, a timer or a cancel sets, for a poll
// beside a child's pipes. Thread-safe.
class Waker {
 public:
  Waker();
  int fd() const { return fd_.get(); }
  void wake();
  // Takes what was set; true when something was.
  bool clear();

 private:
  fs_util::UniqueFd fd_;
};

// Runs a child to its end, reading both outputs as they come. The call ends
// at the child's own end, at `limit` on `clock` (from the start) or when
// `stop` asks, whichever is first; in every case the whole container is ended
// before it returns, so a helper that holds a pipe never holds the call.
struct CaptureLimits {
  rt::Duration limit = rt::Duration::max();
  // What is kept of each stream; the rest is read and dropped.
  std::size_t keep_bytes = std::numeric_limits<std::size_t>::max();
  rt::Duration grace = kEndGrace;
};

struct Captured {
  std::string output, error;  // standard output and standard error as kept
  int wait_status = 0;
  bool timed_out = false;
  bool stopped = false;
  bool lost = false;  // the container's keeper was killed or stopped (see Process::lost)
  bool all_ended = true;  // see Process::all_ended
  // The exit code, or -1 when a signal ended the child.
  int exit_code() const;
};

std::expected<Captured, LaunchError> capture(const Launch& launch, const CaptureLimits& limits, rt::Clock& clock,
                                             std::stop_token stop = {});

// A program started to outlive its owner (the desktop opener's): not
// contained, in a session of its own, reaped by the caller. What it leaves
// behind while this program is a subreaper (see above) is reaped here.
struct Detached {
  pid_t pid = -1;
};
std::expected<Detached, LaunchError> launch_detached(const Launch& launch);

}  // namespace child_process
