#include "base/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/logging.hpp"
#include "rt/mutex.hpp"

extern char** environ;

namespace child_process {

// ---------------------------------------------------------------------------
// The process table, read through /proc. Everything here runs in the keeper
// too, a fork of a threaded program that never calls exec: system calls and
// the caller's memory only, no heap, no locks.
namespace {

struct ProcRow {
  pid_t pid = 0;
  pid_t ppid = 0;
  unsigned long long start = 0;  // start time in clock ticks: tells a reused pid
};

void put_decimal(char*& at, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *at++ = digits[--n];
}

bool read_stat(pid_t pid, pid_t& ppid, unsigned long long& start) {
  char path[40] = "/proc/";
  char* at = path + 6;
  put_decimal(at, static_cast<unsigned long>(pid));
  const char tail[] = "/stat";
  for (char c : tail) *at++ = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  // The command name may hold spaces and parentheses: the fields start after the last ")".
  ssize_t close_paren = n - 1;
  while (close_paren >= 0 && buf[close_paren] != ')') --close_paren;
  if (close_paren < 0) return false;
  unsigned long long fields[21] = {};
  int field = 0;
  bool in_number = false;
  for (ssize_t i = close_paren + 1; i < n && field < 21; ++i) {
    char c = buf[i];
    if (c == ' ') {
      if (in_number) ++field;
      in_number = false;
      continue;
    }
    if (!in_number) {
      in_number = true;
      if (field >= 21) break;
    }
    if (c >= '0' && c <= '9') fields[field] = fields[field] * 10 + static_cast<unsigned>(c - '0');
  }
  // After the name: state, ppid (2nd), ..., starttime (20th).
  ppid = static_cast<pid_t>(fields[1]);
  start = fields[19];
  return true;
}

struct LinuxDirent64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Every process now but `skip`, into `table` (at most `table_cap`). The
// number found.
std::size_t scan_processes(pid_t skip, ProcRow* table, std::size_t table_cap) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::size_t rows = 0;
  alignas(8) char buf[8192];
  while (rows < table_cap) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (long at = 0; at < got && rows < table_cap;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buf + at);
      at += entry->reclen;
      unsigned long pid = 0;
      bool digits = entry->name[0] != '\0';
      for (const char* c = entry->name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        pid = pid * 10 + static_cast<unsigned long>(*c - '0');
      }
      if (!digits || static_cast<pid_t>(pid) == skip) continue;
      ProcRow row;
      row.pid = static_cast<pid_t>(pid);
      if (read_stat(row.pid, row.ppid, row.start)) table[rows++] = row;
    }
  }
  ::close(dir);
  return rows;
}

// The rows of `table` below `root` or below a row already in `out` (the
// first `found`), moved into `out` (at most `out_cap`) and cleared in the
// table. The number in `out` then.
std::size_t below(pid_t root, ProcRow* table, std::size_t rows, ProcRow* out, std::size_t found,
                  std::size_t out_cap) {
  for (bool grew = true; grew && found < out_cap;) {
    grew = false;
    for (std::size_t i = 0; i < rows && found < out_cap; ++i) {
      if (table[i].pid == 0) continue;
      bool under = table[i].ppid == root;
      for (std::size_t k = 0; !under && k < found; ++k) under = out[k].pid == table[i].ppid;
      if (!under) continue;
      out[found++] = table[i];
      table[i].pid = 0;
      grew = true;
    }
  }
  return found;
}

// Every process below `root` now, into `out` (at most `out_cap`); `table`
// is the scan's room. The number found.
std::size_t descendants(pid_t root, ProcRow* table, std::size_t table_cap, ProcRow* out, std::size_t out_cap) {
  const std::size_t rows = scan_processes(root, table, table_cap);
  return below(root, table, rows, out, 0, out_cap);
}

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
constexpr bool kHavePidfd = true;
#else
constexpr bool kHavePidfd = false;
#endif

// A signal to each row, through a pidfd checked against the row's start
// time, so that a pid freed and reused meanwhile is never hit.
void signal_rows(const ProcRow* rows, std::size_t count, int signal) {
  for (std::size_t i = 0; i < count; ++i) {
    if constexpr (kHavePidfd) {
      int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, rows[i].pid, 0));
      if (pidfd >= 0) {
        pid_t ppid = 0;
        unsigned long long start = 0;
        if (read_stat(rows[i].pid, ppid, start) && start == rows[i].start) {
          ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
        }
        ::close(pidfd);
        continue;
      }
      if (errno != ENOSYS) continue;
    }
    ::kill(rows[i].pid, signal);
  }
}

// ---------------------------------------------------------------------------
// The keeper.

enum : std::int32_t { kStarted = 1, kFailed = 2, kExited = 3 };
struct Message {
  std::int32_t kind = 0;
  std::int32_t value = 0;
};

constexpr char kTerminate = 'T';
constexpr char kKill = 'K';
// With no program left to tell it, the keeper waits this long between
// SIGTERM and SIGKILL.
constexpr int kOrphanGraceMs = 500;
constexpr int kKillRoundMs = 20;
// While ending, the keeper looks this often for members that appeared since
// (a fork under way as SIGTERM went out).
constexpr int kTermRoundMs = 50;

constexpr int kNull = -2;
constexpr int kInherit = -1;

// What the keeper and the child need, prepared before the fork.
struct Plan {
  const char* const* candidates = nullptr;  // the paths to try, in order
  std::size_t candidate_count = 0;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdio[3] = {kNull, kInherit, kInherit};  // a pipe end, kNull or kInherit
  int control = -1;  // the keeper's end of the socket from the program
  int status = -1;   // the keeper's end of the pipe of reports
  int alive = -1;    // closed by the keeper once the child has been reaped
  bool own_group = false;
  // The container's mark, set as the child's hard (and soft) limit of file
  // locks: a limit the kernel no longer enforces, which a process can lower
  // but never raise, and which every process it starts inherits. Whatever
  // the command does, its processes carry it; none when `marked` is false.
  bool marked = false;
  rlim_t mark = 0;
  sigset_t child_mask;
  sigset_t child_ignored;  // signals the child starts ignoring
};

// The keeper's room for the process table, mapped by the keeper itself: the
// keeper may not use the heap, and the program never holds these pages.
struct KeeperRoom {
  ProcRow table[16384];
  ProcRow found[4096];
  ProcRow termed[4096];
  std::size_t termed_count = 0;
};

KeeperRoom* map_keeper_room() {
  void* room = ::mmap(nullptr, sizeof(KeeperRoom), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Fresh anonymous pages are zero: a KeeperRoom with nothing in it yet.
  return room == MAP_FAILED ? nullptr : static_cast<KeeperRoom*>(room);
}

void kill_members(KeeperRoom& room) {
  std::size_t n = descendants(::getpid(), room.table, std::size(room.table), room.found, std::size(room.found));
  signal_rows(room.found, n, SIGKILL);
}

// SIGTERM to every member that has not had one: each gets it once, also one
// that was being forked while the first went out.
void terminate_members(KeeperRoom& room) {
  std::size_t n = descendants(::getpid(), room.table, std::size(room.table), room.found, std::size(room.found));
  std::size_t fresh = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bool termed = false;
    for (std::size_t k = 0; k < room.termed_count && !termed; ++k) {
      termed = room.termed[k].pid == room.found[i].pid && room.termed[k].start == room.found[i].start;
    }
    if (termed) continue;
    room.found[fresh++] = room.found[i];
    if (room.termed_count < std::size(room.termed)) room.termed[room.termed_count++] = room.found[i];
  }
  signal_rows(room.found, fresh, SIGTERM);
}

// A fork that runs no handler of the program's libraries: the keeper comes
// from a threaded program whose other threads may hold their locks.
pid_t raw_fork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr)); }

void write_all(int fd, const void* data, std::size_t size) {
  auto* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
}

void report(int fd, std::int32_t kind, std::int32_t value) {
  Message m{kind, value};
  write_all(fd, &m, sizeof m);
}

// Closes every descriptor but 0, 1, 2 and `keep`: the keeper is a fork, so it
// holds everything the program had open, other keepers' pipes among them.
void close_all_except(int* keep, int count) {
  for (int i = 1; i < count; ++i) {
    for (int k = i; k > 0 && keep[k - 1] > keep[k]; --k) {
      int t = keep[k];
      keep[k] = keep[k - 1];
      keep[k - 1] = t;
    }
  }
  unsigned next = 3;
  bool ranged = true;
  auto close_range_of = [&](unsigned from, unsigned to) {
    if (from > to || !ranged) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, from, to, 0) != 0) ranged = false;
#else
    ranged = false;
#endif
  };
  for (int i = 0; i < count; ++i) {
    if (keep[i] < static_cast<int>(next)) continue;
    close_range_of(next, static_cast<unsigned>(keep[i]) - 1);
    next = static_cast<unsigned>(keep[i]) + 1;
  }
  close_range_of(next, ~0U);
  if (ranged) return;
  // No close_range: the open descriptors, one by one.
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  while (true) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buf + at);
      at += entry->reclen;
      int fd = 0;
      bool digits = entry->name[0] != '\0';
      for (const char* c = entry->name; *c; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        fd = fd * 10 + (*c - '0');
      }
      if (!digits || fd < 3 || fd == dir) continue;
      bool kept = false;
      for (int i = 0; i < count; ++i) kept = kept || keep[i] == fd;
      if (!kept) ::close(fd);
    }
  }
  ::close(dir);
}

void set_dispositions(const sigset_t* ignored) {
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = ignored && sigismember(ignored, s) == 1 ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(s, &action, nullptr);  // the C library's own signals refuse: fine
  }
}

[[noreturn]] void child_main(const Plan& plan, int error_pipe) {
  set_dispositions(&plan.child_ignored);
  int source[3] = {plan.stdio[0], plan.stdio[1], plan.stdio[2]};
  // A source among 0..2 would be overwritten by another's dup2.
  for (int& fd : source) {
    if (fd >= 0 && fd < 3) fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  int error = 0;
  for (int i = 0; i < 3 && error == 0; ++i) {
    if (source[i] >= 0) {
      if (::dup2(source[i], i) < 0) error = errno;
    } else if (source[i] == kNull) {
      int fd = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) {
        error = errno;
      } else if (fd != i) {
        if (::dup2(fd, i) < 0) error = errno;
        ::close(fd);
      }
    }
  }
  if (error == 0 && plan.own_group && ::setpgid(0, 0) != 0) error = errno;
  if (error == 0 && plan.marked) {
    struct rlimit mark {plan.mark, plan.mark};
    if (::setrlimit(RLIMIT_LOCKS, &mark) != 0) error = errno;
  }
  if (error == 0 && plan.cwd && ::chdir(plan.cwd) != 0) error = errno;
  if (error == 0) {
    ::sigprocmask(SIG_SETMASK, &plan.child_mask, nullptr);
    bool denied = false;
    for (std::size_t i = 0; i < plan.candidate_count; ++i) {
      ::execve(plan.candidates[i], plan.argv, plan.envp);
      error = errno;
      if (error == EACCES) denied = true;
      if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
    }
    if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
    if (plan.candidate_count == 0) error = ENOENT;
  }
  std::int32_t value = error;
  write_all(error_pipe, &value, sizeof value);
  ::_exit(127);
}

long now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

[[noreturn]] void keeper_main(const Plan& plan) {
  // The program's handlers must never run here; Ctrl-C and a stray SIGTERM
  // must not end the keeper before what it keeps.
  set_dispositions(nullptr);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(s, &ignore, nullptr);
  }
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);

  int keep[6];
  int kept = 0;
  for (int fd : {plan.control, plan.status, plan.alive, plan.stdio[0], plan.stdio[1], plan.stdio[2]}) {
    if (fd >= 0) keep[kept++] = fd;
  }
  close_all_except(keep, kept);
  // Descriptors made below must not land on a closed 0, 1 or 2.
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  ::prctl(PR_SET_NAME, "child-keeper", 0, 0, 0);
  int reaped = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  int error_pipe[2];
  KeeperRoom* room = reaped < 0 ? nullptr : map_keeper_room();
  if (room == nullptr || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    report(plan.status, kFailed, errno);
    ::_exit(0);
  }
  pid_t child = raw_fork();
  if (child == 0) child_main(plan, error_pipe[1]);
  const int start_error = child < 0 ? errno : 0;
  ::close(error_pipe[1]);
  for (int fd : plan.stdio) {
    if (fd >= 0) ::close(fd);
  }
  if (child < 0) {
    report(plan.status, kFailed, start_error);
    ::_exit(0);
  }
  std::int32_t exec_error = 0;
  ssize_t got;
  do {
    got = ::read(error_pipe[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_error)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    report(plan.status, kFailed, exec_error);
    ::_exit(0);
  }
  report(plan.status, kStarted, child);

  int control = plan.control;
  int alive = plan.alive;
  bool child_alive = true;
  bool terminating = false;
  bool killing = false;
  long kill_at = -1;  // the program has gone: when SIGKILL follows
  while (true) {
    while (true) {
      int status = 0;
      pid_t done = ::waitpid(-1, &status, WNOHANG);
      if (done > 0) {
        if (done == child && child_alive) {
          child_alive = false;
          report(plan.status, kExited, status);
          ::close(alive);
        }
        continue;
      }
      if (done < 0 && errno == EINTR) continue;
      // Nothing below us any more: nothing can appear again.
      if (done < 0 && errno == ECHILD && !child_alive) ::_exit(0);
      break;
    }
    if (kill_at >= 0 && !killing && now_ms() >= kill_at) killing = true;
    if (killing) {
      kill_members(*room);
    } else if (terminating) {
      terminate_members(*room);
    }
    int timeout = -1;
    if (killing) {
      timeout = kKillRoundMs;
    } else if (terminating) {
      timeout = kTermRoundMs;
      if (kill_at >= 0) {
        long left = kill_at - now_ms();
        timeout = left < 0 ? 0 : left < timeout ? static_cast<int>(left) : timeout;
      }
    }
    pollfd fds[2] = {{reaped, POLLIN, 0}, {control, POLLIN, 0}};
    int ready = ::poll(fds, control >= 0 ? 2 : 1, timeout);
    if (ready <= 0) continue;
    if (fds[0].revents) {
      signalfd_siginfo info;
      while (::read(reaped, &info, sizeof info) > 0) {
      }
    }
    if (control >= 0 && fds[1].revents) {
      char commands[16];
      ssize_t n = ::recv(control, commands, sizeof commands, MSG_DONTWAIT);
      if (n > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          if (commands[i] == kTerminate) terminating = true;
          if (commands[i] == kKill) killing = true;
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The program has gone (quit or crash): end everything ourselves.
        ::close(control);
        control = -1;
        terminating = true;
        kill_at = now_ms() + kOrphanGraceMs;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The program's side.

struct Pipe {
  fs_util::UniqueFd read, write;
};

bool open_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read = fs_util::UniqueFd(fds[0]);
  pipe.write = fs_util::UniqueFd(fds[1]);
  return true;
}

// The arguments and environment of `launch` as exec takes them; they point
// into `launch`, which must outlive them.
class ExecArrays {
 public:
  explicit ExecArrays(const Launch& launch) {
    for (const auto& a : launch.argv) argv_.push_back(const_cast<char*>(a.c_str()));
    if (argv_.empty()) argv_.push_back(const_cast<char*>(launch.program.c_str()));
    argv_.push_back(nullptr);
    if (launch.environment) {
      for (const auto& e : *launch.environment) envp_.push_back(const_cast<char*>(e.c_str()));
      envp_.push_back(nullptr);
    }
  }
  char* const* argv() const { return argv_.data(); }
  // This process's environment when the launch names none.
  char* const* envp() const { return envp_.empty() ? environ : envp_.data(); }

 private:
  std::vector<char*> argv_, envp_;
};

// The paths `launch` asks to try: the program, or with a bare name and
// `search_path`, each directory of this process's PATH.
std::vector<std::string> candidates_of(const Launch& launch) {
  if (!launch.search_path || launch.program.find('/') != std::string::npos) return {launch.program};
  std::vector<std::string> out;
  if (launch.program.empty()) return out;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + launch.program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Wakes a Waker when `deadline` passes on `clock`: a timer of the clock, no
// thread of its own.
class Alarm {
 public:
  Alarm(rt::Clock& clock, rt::TimePoint deadline, Waker& waker)
      : timer_(clock.call_at(deadline, [this, &waker] {
          fired_ = true;
          waker.wake();
        })) {}
  bool fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  rt::Timer timer_;
};

// A limit far enough out to be no limit.
bool is_limit(rt::Duration d) { return d < std::chrono::hours(24 * 365 * 10); }

// A process that even SIGKILL does not end at once (it waits in the kernel)
// is waited for this long before it is left to its keeper.
constexpr std::chrono::seconds kKillBound{5};
// How often what a lost container left is looked for again while it dies.
constexpr int kSweepRoundMs = 5;
// The mark's limit when this program's own is unlimited.
constexpr rlim_t kMarkLimit = rlim_t{1} << 30;

}  // namespace

struct Container {
  pid_t keeper = -1;
  pid_t pid = -1;
  fs_util::UniqueFd control;  // our end of the socket to the keeper
  fs_util::UniqueFd status;   // the keeper's reports
  fs_util::UniqueFd alive;    // hangs up once the child has been reaped

  // What carries the container's mark: a hard limit of file locks below this.
  std::optional<rlim_t> mark_below;

  rt::Mutex mutex;  // the reports and the fields below
  std::optional<int> exit_status GUARDED_BY(mutex);
  bool is_empty GUARDED_BY(mutex) = false;  // the keeper has ended
  bool lost GUARDED_BY(mutex) = false;      // ... killed, before what it kept had ended
  rt::Mutex end_mutex;  // one end at a time; later callers wait for it
  bool swept GUARDED_BY(end_mutex) = false;  // what a lost keeper left has been ended

  ~Container();

  void send(char command) {
    // A keeper that has gone takes no command; the program must not get SIGPIPE.
    (void)::send(control.get(), &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Reads what the keeper reported.
  void update() REQUIRES(mutex) {
    while (!is_empty) {
      Message m;
      ssize_t n = ::read(status.get(), &m, sizeof m);
      if (n == static_cast<ssize_t>(sizeof m)) {
        if (m.kind == kExited) exit_status = m.value;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // nothing more now
      // The keeper has ended. By itself it ends only once nothing it kept
      // is left; killed (the command may kill it), what it kept has come to
      // this program, the subreaper above it, once the wait below returns.
      is_empty = true;
      int s = 0;
      while (::waitpid(keeper, &s, 0) < 0 && errno == EINTR) {
      }
      lost = !(WIFEXITED(s) && WEXITSTATUS(s) == 0);
      if (!exit_status) exit_status = SIGKILL;
    }
  }

  bool empty() {
    rt::MutexLock lock(mutex);
    update();
    return is_empty;
  }

  bool was_lost() {
    rt::MutexLock lock(mutex);
    update();
    return lost;
  }

  // Until the container is empty, or `deadline` on `clock` (false then).
  bool wait_empty(rt::TimePoint deadline, rt::Clock& clock) {
    Waker waker;
    Alarm alarm(clock, deadline, waker);
    while (true) {
      if (empty()) return true;
      if (alarm.fired()) return false;
      pollfd fds[2] = {{status.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      ::poll(fds, 2, -1);
      waker.clear();
    }
  }

  void end(rt::Duration grace, rt::Clock& clock);
  void end_members(rt::Duration grace, rt::Clock& clock);

  std::vector<pid_t> members() {
    if (empty()) return {};
    std::vector<ProcRow> table(16384), found(4096);
    std::size_t n = descendants(keeper, table.data(), table.size(), found.data(), found.size());
    std::vector<pid_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(found[i].pid);
    return out;
  }
};

namespace {

struct Registry {
  rt::Mutex mutex;
  std::vector<std::weak_ptr<Container>> live GUARDED_BY(mutex);
  int starting GUARDED_BY(mutex) = 0;  // starts under way: a keeper may be killed before its container is known
};
// Every container of the process, wherever it was started: the program's quit
// ends them all (end_all), as a signal handler's list would.
Registry& registry() {
  static Registry containers;
  return containers;
}

// While a container starts or lives this program is the subreaper of
// everything below it: what a killed keeper kept comes here, not to init,
// and is ended here. With none, orphans go to init again, as they would
// without us (the desktop opener's programs above all).
void reap_below_while_needed(Registry& r) REQUIRES(r.mutex) {
  std::erase_if(r.live, [](const auto& w) { return w.expired(); });
  const bool needed = !r.live.empty() || r.starting > 0;
  ::prctl(PR_SET_CHILD_SUBREAPER, needed ? 1 : 0, 0, 0, 0);
}

void enroll(const std::shared_ptr<Container>& c) {
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  r.live.push_back(c);
  reap_below_while_needed(r);
}

void withdraw() {
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  reap_below_while_needed(r);
}

// A start under way, from before its keeper is forked until its container
// is enrolled.
class Starting {
 public:
  Starting() { count(+1); }
  ~Starting() { count(-1); }
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;

 private:
  static void count(int by) {
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    r.starting += by;
    reap_below_while_needed(r);
  }
};

// Whether `pid`'s hard limit of file locks is below `limit`: the mark of a
// container's processes (see Plan::mark).
bool carries_mark(pid_t pid, rlim_t limit) {
  auto text = fs_util::read_file("/proc/" + std::to_string(pid) + "/limits", 1u << 16);
  if (!text) return false;
  constexpr std::string_view kRow = "Max file locks";
  const std::size_t at = text->find(kRow);
  if (at == std::string::npos) return false;
  std::string_view rest = std::string_view(*text).substr(at + kRow.size());
  rest = rest.substr(0, rest.find('\n'));
  std::string_view words[2];
  for (auto& word : words) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    word = rest.substr(0, rest.find(' '));
    rest.remove_prefix(word.size());
  }
  const std::string_view hard = words[1];
  if (hard == "unlimited") return false;
  rlim_t value = 0;
  for (char c : hard) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<rlim_t>(c - '0');
  }
  return value < limit;
}

// Ends what a lost container left: the processes with its mark that came to
// this program when their keeper died, and everything below them. They are
// this program's children now, so their ends are reaped here too. Real
// time bounds the wait for them to die, as it does a container's end.
void sweep_lost(rlim_t mark_below, pid_t child) {
  const pid_t self = ::getpid();
  std::vector<ProcRow> table(16384), victims(4096);
  rt::SystemClock real;
  const auto deadline = real.now() + kKillBound;
  while (true) {
    const std::size_t rows = scan_processes(self, table.data(), table.size());
    std::size_t orphans = 0;
    for (std::size_t i = 0; i < rows && orphans < victims.size(); ++i) {
      if (table[i].ppid != self || !carries_mark(table[i].pid, mark_below)) continue;
      victims[orphans++] = table[i];
      table[i].pid = 0;
    }
    if (orphans == 0) return;
    const std::size_t n = below(-1, table.data(), rows, victims.data(), orphans, victims.size());
    signal_rows(victims.data(), n, SIGKILL);
    for (std::size_t i = 0; i < orphans; ++i) {
      int status = 0;
      (void)::waitpid(victims[i].pid, &status, WNOHANG);
    }
    if (real.now() >= deadline) {
      logging::warn("[Child] What the lost container of child {} left did not end after SIGKILL", child);
      return;
    }
    ::poll(nullptr, 0, kSweepRoundMs);
  }
}

std::vector<std::shared_ptr<Container>> live_containers() {
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  std::vector<std::shared_ptr<Container>> out;
  for (const auto& w : r.live) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// --- Waker ---

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Waker::wake() {
  std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

bool Waker::clear() {
  std::uint64_t value = 0;
  return ::read(fd_.get(), &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// --- Process ---

Process::Process(std::shared_ptr<Container> container) : container_(std::move(container)) {}

Process::~Process() { end(rt::Duration::zero()); }

pid_t Process::pid() const { return container_->pid; }

int Process::ended_fd() const { return container_->alive.get(); }

bool Process::ended() const {
  pollfd fd{container_->alive.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0;
}

std::optional<int> Process::wait_status() {
  if (!ended()) return std::nullopt;
  rt::MutexLock lock(container_->mutex);
  container_->update();
  return container_->exit_status;
}

void Process::terminate() { container_->send(kTerminate); }

void Process::kill() { container_->send(kKill); }

Container::~Container() { withdraw(); }

void Container::end(rt::Duration grace, rt::Clock& clock) {
  rt::MutexLock end_lock(end_mutex);
  end_members(grace, clock);
  if (!swept && was_lost()) {
    swept = true;
    if (mark_below) {
      sweep_lost(*mark_below, pid);
    } else {
      logging::warn("[Child] The keeper of child {} was killed; its processes carry no mark to be found by", pid);
    }
  }
}

void Container::end_members(rt::Duration grace, rt::Clock& clock) {
  if (empty()) return;
  if (grace > rt::Duration::zero()) {
    send(kTerminate);
    if (wait_empty(clock.now() + grace, clock)) return;
  }
  send(kKill);
  // Bounded in real time, whatever clock the grace ran on.
  rt::SystemClock real;
  if (wait_empty(real.now() + kKillBound, real)) return;
  logging::warn("[Child] Processes of child {} did not end after SIGKILL; its keeper goes on ending them", pid);
}

void Process::end(rt::Duration grace, rt::Clock& clock) { container_->end(grace, clock); }

bool Process::empty() { return container_->empty(); }

bool Process::lost() { return container_->was_lost(); }

std::vector<pid_t> Process::members() { return container_->members(); }

// --- starting ---

std::expected<std::unique_ptr<Process>, LaunchError> start(const Launch& launch) {
  const auto pipe_error = [] { return std::unexpected(LaunchError{LaunchError::Step::Pipe, errno}); };
  Pipe in, out, err, status, alive;
  const bool pipe_in = launch.input == Stream::Pipe;
  const bool pipe_out = launch.output == Stream::Pipe;
  if ((pipe_in && !open_pipe(in)) || (pipe_out && (!open_pipe(out) || !open_pipe(err)))) return pipe_error();
  if (!open_pipe(status) || !open_pipe(alive)) return pipe_error();
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return pipe_error();
  fs_util::UniqueFd control(sockets[0]), keeper_control(sockets[1]);

  const std::vector<std::string> candidates = candidates_of(launch);
  std::vector<const char*> candidate_ptrs;
  for (const auto& c : candidates) candidate_ptrs.push_back(c.c_str());
  const ExecArrays exec(launch);
  const std::string cwd = launch.cwd ? launch.cwd->string() : std::string();

  Plan plan;
  plan.candidates = candidate_ptrs.data();
  plan.candidate_count = candidate_ptrs.size();
  plan.argv = exec.argv();
  plan.envp = exec.envp();
  plan.cwd = launch.cwd ? cwd.c_str() : nullptr;
  auto stream_fd = [](Stream s, const fs_util::UniqueFd& pipe_end) {
    return s == Stream::Pipe ? pipe_end.get() : s == Stream::Null ? kNull : kInherit;
  };
  plan.stdio[0] = stream_fd(launch.input, in.read);
  plan.stdio[1] = stream_fd(launch.output, out.write);
  plan.stdio[2] = stream_fd(launch.output, err.write);
  plan.control = keeper_control.get();
  plan.status = status.write.get();
  plan.alive = alive.write.get();
  plan.own_group = launch.own_group;
  // The mark is a hard limit below this program's own, which nothing of ours
  // but a container's processes can have.
  std::optional<rlim_t> mark_below;
  if (struct rlimit own {}; ::getrlimit(RLIMIT_LOCKS, &own) == 0 && own.rlim_max > 0) {
    plan.marked = true;
    plan.mark = own.rlim_max == RLIM_INFINITY ? kMarkLimit : own.rlim_max - 1;
    mark_below = own.rlim_max;
  }
  // What the child inherits as it would through a plain spawn from here:
  // this thread's mask, and the signals this program ignores.
  sigset_t all, mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  if (launch.clear_signal_mask) {
    sigemptyset(&plan.child_mask);
  } else {
    plan.child_mask = mask;
  }
  sigemptyset(&plan.child_ignored);
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction current {};
    if (::sigaction(s, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
      sigaddset(&plan.child_ignored, s);
    }
  }
  for (int s : launch.default_signals) sigdelset(&plan.child_ignored, s);

  const Starting starting;
  // All signals blocked across the fork: no handler of the program may run in the keeper.
  pid_t keeper = raw_fork();
  if (keeper == 0) keeper_main(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (keeper < 0) return std::unexpected(LaunchError{LaunchError::Step::Start, fork_error});
  keeper_control = {};
  status.write = {};
  alive.write = {};
  in.read = {};
  out.write = {};
  err.write = {};

  auto reap_keeper = [keeper] {
    int s = 0;
    while (::waitpid(keeper, &s, 0) < 0 && errno == EINTR) {
    }
  };
  Message first;
  ssize_t got;
  do {
    got = ::read(status.read.get(), &first, sizeof first);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first.kind != kStarted) {
    reap_keeper();
    if (got == static_cast<ssize_t>(sizeof first) && first.kind == kFailed) {
      return std::unexpected(LaunchError{LaunchError::Step::Start, first.value});
    }
    // The keeper died before it could say so: the child may have started
    // and killed it at once. What it started is found by its mark.
    if (mark_below) sweep_lost(*mark_below, keeper);
    return std::unexpected(LaunchError{LaunchError::Step::Lost, EIO});
  }
  fs_util::set_nonblocking(status.read.get());

  auto container = std::make_shared<Container>();
  container->keeper = keeper;
  container->pid = first.value;
  container->control = std::move(control);
  container->status = std::move(status.read);
  container->alive = std::move(alive.read);
  container->mark_below = mark_below;
  enroll(container);
  auto process = std::make_unique<Process>(container);
  process->input = std::move(in.write);
  process->output = std::move(out.read);
  process->error = std::move(err.read);
  return process;
}

std::vector<pid_t> all_members() {
  std::vector<pid_t> out;
  for (const auto& c : live_containers()) {
    for (pid_t pid : c->members()) out.push_back(pid);
  }
  return out;
}

void end_all(rt::Duration grace, rt::Clock& clock) {
  auto containers = live_containers();
  if (containers.empty()) return;
  logging::info("[Child] Ending {} child process container(s)", containers.size());
  // One grace for all of them, not one after another.
  for (const auto& c : containers) c->send(kTerminate);
  const auto deadline = clock.now() + grace;
  for (const auto& c : containers) {
    if (!c->wait_empty(deadline, clock)) c->send(kKill);
  }
  for (const auto& c : containers) c->end(rt::Duration::zero(), clock);
}

// --- running to the end ---

int Captured::exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

namespace {

// Reads what `fd` has now into `sink` (up to `keep` bytes kept); false at
// its end or a read error.
bool read_available(int fd, std::string& sink, std::size_t keep, int max_reads) {
  char buf[65536];
  for (int i = 0; i < max_reads; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink.size() < keep) sink.append(buf, std::min(static_cast<std::size_t>(n), keep - sink.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

}  // namespace

std::expected<Captured, LaunchError> capture(const Launch& launch, const CaptureLimits& limits, rt::Clock& clock,
                                             std::stop_token stop) {
  Launch piped = launch;
  piped.output = Stream::Pipe;
  auto started = start(piped);
  if (!started) return std::unexpected(started.error());
  Process& process = **started;
  Captured out;
  Waker waker;
  std::optional<Alarm> alarm;
  if (is_limit(limits.limit)) alarm.emplace(clock, clock.now() + limits.limit, waker);
  std::stop_callback on_stop(stop, [&waker] { waker.wake(); });

  struct Reader {
    int fd;
    std::string* sink;
    bool open = true;
  } streams[2] = {{process.output.get(), &out.output}, {process.error.get(), &out.error}};
  for (auto& s : streams) fs_util::set_nonblocking(s.fd);
  bool ended = false;
  while (true) {
    pollfd fds[4];
    Reader* owner[4] = {};
    nfds_t n = 0;
    fds[n++] = {waker.fd(), POLLIN, 0};
    fds[n++] = {process.ended_fd(), POLLIN, 0};
    for (auto& s : streams) {
      if (!s.open) continue;
      owner[n] = &s;
      fds[n++] = {s.fd, POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0 && errno != EINTR) break;
    waker.clear();
    if (fds[1].revents) ended = true;
    for (nfds_t i = 2; i < n; ++i) {
      if (fds[i].revents && !read_available(owner[i]->fd, *owner[i]->sink, limits.keep_bytes, 1)) {
        owner[i]->open = false;
      }
    }
    // The child's end decides, not its pipes: a helper may hold them.
    if (ended) break;
    if (alarm && alarm->fired()) {
      out.timed_out = true;
      break;
    }
    if (stop.stop_requested()) {
      out.stopped = true;
      break;
    }
  }
  process.end(limits.grace, clock);
  // What the container wrote before its end is still in the pipes.
  for (auto& s : streams) {
    if (s.open) (void)read_available(s.fd, *s.sink, limits.keep_bytes, 1024);
  }
  out.wait_status = process.wait_status().value_or(SIGKILL);
  out.lost = process.lost();
  return out;
}

// --- detached ---

namespace {

// The spawn's file actions and attributes, released whichever way it goes.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::expected<Detached, LaunchError> launch_detached(const Launch& launch) {
  SpawnSetup setup;
  if (launch.input != Stream::Inherit) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (launch.output != Stream::Inherit) {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (launch.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, launch.cwd->c_str());
  short flags = 0;
  if (launch.own_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (!launch.default_signals.empty()) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : launch.default_signals) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  if (launch.clear_signal_mask) {
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    flags |= POSIX_SPAWN_SETSIGMASK;
  }
  posix_spawnattr_setflags(&setup.attr, flags);
  const ExecArrays exec(launch);
  pid_t pid = -1;
  int rc = launch.search_path
               ? ::posix_spawnp(&pid, launch.program.c_str(), &setup.actions, &setup.attr, exec.argv(), exec.envp())
               : ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attr, exec.argv(), exec.envp());
  if (rc != 0) return std::unexpected(LaunchError{LaunchError::Step::Start, rc});
  return Detached{pid};
}

}  // namespace child_process
