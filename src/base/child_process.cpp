#include "base/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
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

#include "base/cgroup.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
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
  pid_t group = 0;    // process group
  pid_t session = 0;
  char state = 0;     // 'Z' for a zombie, 'T' stopped, 't' stopped by a tracer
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

// The file `prefix`<number>`tail` (of /proc: small), up to `size` - 1
// bytes and a NUL; the number of bytes read, or -1.
ssize_t read_small(const char* prefix, unsigned long number, const char* tail, char* buf, std::size_t size) {
  char path[64];
  char* at = path;
  for (const char* c = prefix; *c; ++c) *at++ = *c;
  put_decimal(at, number);
  for (const char* c = tail; *c; ++c) *at++ = *c;
  *at = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n >= 0) buf[n] = '\0';
  return n;
}

bool read_stat(pid_t pid, ProcRow& row) {
  char buf[1024];
  const ssize_t n = read_small("/proc/", static_cast<unsigned long>(pid), "/stat", buf, sizeof buf);
  if (n <= 0) return false;
  // The command name may hold spaces and parentheses: the fields start after the last ")".
  ssize_t close_paren = n - 1;
  while (close_paren >= 0 && buf[close_paren] != ')') --close_paren;
  if (close_paren < 0) return false;
  unsigned long long fields[21] = {};
  int field = 0;
  bool in_number = false;
  char state = 0;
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
      if (field == 0) state = c;
    }
    if (c >= '0' && c <= '9') fields[field] = fields[field] * 10 + static_cast<unsigned>(c - '0');
  }
  // After the name: state, ppid (2nd), pgrp, session, ..., starttime (20th).
  row.pid = pid;
  row.state = state;
  row.ppid = static_cast<pid_t>(fields[1]);
  row.group = static_cast<pid_t>(fields[2]);
  row.session = static_cast<pid_t>(fields[3]);
  row.start = fields[19];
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
      if (read_stat(static_cast<pid_t>(pid), row)) table[rows++] = row;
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
        ProcRow now;
        if (read_stat(rows[i].pid, now) && now.start == rows[i].start) {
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

enum : std::int32_t { kStarted = 1, kFailed = 2, kExited = 3, kUnconfined = 4 };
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
  Confinement way = Confinement::Unmarked;
  // Cgroup: the keeper joins its container's group before the child starts,
  // so everything the child starts is born in it. With the program gone, the
  // keeper leaves it for its parent at its own end and removes it.
  int group_join = -1;
  int parent_join = -1;
  int parent_dir = -1;
  const char* group_name = nullptr;
  // PidNamespace: the keeper, first process of its namespaces, maps this
  // program's user and group to themselves, so that the files a command
  // makes are the user's and its ids are the user's own.
  char uid_map[48] = {};
  char gid_map[48] = {};
  // LockLimit: the container's mark, set as the child's hard (and soft)
  // limit of file locks: a limit the kernel no longer enforces, which a
  // process can lower but never raise, and which every process it starts
  // inherits.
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
  // In a PID namespace whose /proc the keeper could not mount, its members
  // are reached all at once (kill(-1) reaches the namespace only).
  bool whole_namespace = false;
  bool namespace_termed = false;
};

KeeperRoom* map_keeper_room() {
  void* room = ::mmap(nullptr, sizeof(KeeperRoom), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Fresh anonymous pages are zero: a KeeperRoom with nothing in it yet.
  return room == MAP_FAILED ? nullptr : static_cast<KeeperRoom*>(room);
}

void kill_members(KeeperRoom& room) {
  if (room.whole_namespace) {
    ::kill(-1, SIGKILL);
    return;
  }
  std::size_t n = descendants(::getpid(), room.table, std::size(room.table), room.found, std::size(room.found));
  signal_rows(room.found, n, SIGKILL);
}

// SIGTERM to every member that has not had one: each gets it once, also one
// that was being forked while the first went out.
void terminate_members(KeeperRoom& room) {
  if (room.whole_namespace) {
    if (!room.namespace_termed) ::kill(-1, SIGTERM);
    room.namespace_termed = true;
    return;
  }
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
// from a threaded program whose other threads may hold their locks. With
// `namespaces`, the child is the first process of a user and PID namespace
// of its own.
pid_t raw_clone(int namespaces) {
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD | namespaces, nullptr, nullptr, nullptr, nullptr));
}
pid_t raw_fork() { return raw_clone(0); }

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
  if (error == 0 && plan.way == Confinement::LockLimit) {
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

// Writes `text` (up to its end) to the file at `path`; false when it cannot.
bool write_text(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t size = 0;
  while (text[size] != '\0') ++size;
  ssize_t n;
  do {
    n = ::write(fd, text, size);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n == static_cast<ssize_t>(size);
}

// The namespaces' own ids: this program's user and group, mapped to
// themselves. setgroups is denied first, as the kernel asks of a process
// that maps its own group; the groups it has stay.
bool map_own_ids(const Plan& plan) {
  (void)write_text("/proc/self/setgroups", "deny");  // absent before Linux 3.19
  return write_text("/proc/self/uid_map", plan.uid_map) && write_text("/proc/self/gid_map", plan.gid_map);
}

// The pid the system's /proc gives the process of `pidfd`: the keeper of a
// PID namespace knows its child by the namespace's number only.
pid_t system_pid_of(int pidfd) {
  char buf[1024];
  const ssize_t n = read_small("/proc/self/fdinfo/", static_cast<unsigned long>(pidfd), "", buf, sizeof buf);
  if (n <= 0) return -1;
  // "Pid:\t<n>" on a line of its own.
  for (ssize_t i = 0; i + 4 < n; ++i) {
    if ((i == 0 || buf[i - 1] == '\n') && buf[i] == 'P' && buf[i + 1] == 'i' && buf[i + 2] == 'd' && buf[i + 3] == ':') {
      long value = 0;
      bool digits = false;
      for (ssize_t k = i + 4; k < n && buf[k] != '\n'; ++k) {
        if (buf[k] == '-') return -1;  // a process that has gone
        if (buf[k] >= '0' && buf[k] <= '9') {
          value = value * 10 + (buf[k] - '0');
          digits = true;
        }
      }
      return digits ? static_cast<pid_t>(value) : -1;
    }
  }
  return -1;
}

// A /proc of its own namespace for the keeper alone, in a mount namespace
// of its own (the child keeps the user's): the keeper then finds its members
// by their numbers there. False when it cannot (a /proc the system hides
// parts of may not be mounted again).
bool mount_own_proc() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return false;
  char self[8] = {};
  return ::readlink("/proc/self", self, sizeof self - 1) == 1 && self[0] == '1';
}

// Hands `fd` to the program over the control socket, with one byte.
void send_fd(int socket, int fd) {
  char byte = 'P';
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
}

[[noreturn]] void keeper_main(const Plan& plan) {
  // The program's handlers must never run here; Ctrl-C and a stray SIGTERM
  // must not end the keeper before what it keeps. (In a PID namespace the
  // keeper is its first process, which no member may signal at all.)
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

  // Joined before anything else, so that nothing of the container is ever
  // outside it; a way the system refuses now is the program's to replace.
  if (plan.way == Confinement::Cgroup) {
    ssize_t n;
    do {
      n = ::write(plan.group_join, "0", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      report(plan.status, kUnconfined, errno);
      ::_exit(0);
    }
  }
  if (plan.way == Confinement::PidNamespace && !map_own_ids(plan)) {
    report(plan.status, kUnconfined, errno);
    ::_exit(0);
  }

  int keep[9];
  int kept = 0;
  for (int fd : {plan.control, plan.status, plan.alive, plan.stdio[0], plan.stdio[1], plan.stdio[2], plan.parent_join,
                 plan.parent_dir}) {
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
  // The child's pidfd goes to the program, which learns its end from it even
  // when this keeper cannot tell it (stopped by the command).
  int child_fd = -1;
  if constexpr (kHavePidfd) child_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  pid_t reported = child;
  if (plan.way == Confinement::PidNamespace) {
    reported = child_fd >= 0 ? system_pid_of(child_fd) : -1;
    room->whole_namespace = !mount_own_proc();
  }
  send_fd(plan.control, child_fd);
  if (child_fd >= 0) ::close(child_fd);
  report(plan.status, kStarted, reported);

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
      if (done < 0 && errno == ECHILD && !child_alive) {
        // With the program gone, no one else removes the group.
        if (control < 0 && plan.way == Confinement::Cgroup) {
          (void)!::write(plan.parent_join, "0", 1);
          ::unlinkat(plan.parent_dir, plan.group_name, AT_REMOVEDIR);
        }
        ::_exit(0);
      }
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
// is waited for this long before it is left to its keeper; a keeper that
// has not emptied its container by then is ended itself.
constexpr std::chrono::seconds kKillBound{5};
// How often what a lost container left is looked for again while it dies.
constexpr int kSweepRoundMs = 5;
// How often a start looks whether its keeper was stopped before its first
// report, and a capture whether a keeper was stopped before its last.
constexpr int kStartLookMs = 20;
// The detached launches' sessions remembered for reaping.
constexpr std::size_t kDetachedKept = 1024;
// The mark's limit when this program's own is unlimited.
constexpr rlim_t kMarkLimit = rlim_t{1} << 30;

// The program's own hard limit of file locks, when a mark can be below it.
std::optional<rlim_t> own_lock_limit() {
  struct rlimit own {};
  if (::getrlimit(RLIMIT_LOCKS, &own) != 0 || own.rlim_max == 0) return std::nullopt;
  return own.rlim_max;
}

// Stopped by a signal or a tracer: a stopped keeper reaps nothing and
// reports nothing until it is let go.
bool stopped(pid_t pid) {
  ProcRow row;
  return read_stat(pid, row) && (row.state == 'T' || row.state == 't');
}

// The ways to hold a container that need this program as the subreaper of
// what it holds: the lock-limit mark finds what a killed keeper kept only
// once it has come here, and the ended processes of a group a killed keeper
// held come here to be reaped (the first process of a PID namespace reaps
// everything in it).
bool needs_subreaper(Confinement way) { return way != Confinement::PidNamespace; }

// The group /proc/<pid>/cgroup names for `pid` (its "0::" line), also for a
// zombie.
std::string cgroup_of(pid_t pid) {
  auto text = fs_util::read_file("/proc/" + std::to_string(pid) + "/cgroup", 1u << 16);
  if (!text) return {};
  const auto at = text->find("0::");
  if (at == std::string::npos || (at > 0 && (*text)[at - 1] != '\n')) return {};
  return text->substr(at + 3, text->find('\n', at) - at - 3);
}

}  // namespace

struct Container {
  Confinement way = Confinement::Unmarked;
  pid_t keeper = -1;
  unsigned long long keeper_start = 0;  // in clock ticks, as /proc gives it
  pid_t pid = -1;
  // The child's own process group when it has one: a second mark of the
  // lock-limit way, for what a command does not move out of it.
  pid_t group_id = 0;
  fs_util::UniqueFd control;  // our end of the socket to the keeper
  fs_util::UniqueFd status;   // the keeper's reports
  fs_util::UniqueFd alive;    // hangs up once the child has been reaped
  fs_util::UniqueFd child;    // the child's pidfd: readable at its end, whatever the keeper does
  std::unique_ptr<cgroup::Group> group;  // Cgroup
  std::string group_path;                // ... as /proc/<pid>/cgroup names it
  // LockLimit: what carries the container's mark: a hard limit of file locks below this.
  std::optional<rlim_t> mark_below;

  rt::Mutex mutex;  // the reports and the fields below
  std::optional<int> exit_status GUARDED_BY(mutex);
  bool keeper_gone GUARDED_BY(mutex) = false;  // the keeper has ended and been reaped
  bool lost GUARDED_BY(mutex) = false;         // ... killed or stopped, before what it kept had ended
  bool keeper_killed GUARDED_BY(mutex) = false;  // the keeper did not end by itself
  rt::Mutex end_mutex;  // one end at a time; later callers wait for it
  bool swept GUARDED_BY(end_mutex) = false;  // what a lost keeper left has been ended
  bool all_ended GUARDED_BY(end_mutex) = true;

  ~Container();

  void send(char command) {
    // A keeper that has gone takes no command; the program must not get SIGPIPE.
    (void)::send(control.get(), &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Reads what the keeper reported.
  void update() REQUIRES(mutex) {
    while (!keeper_gone) {
      Message m;
      ssize_t n = ::read(status.get(), &m, sizeof m);
      if (n == static_cast<ssize_t>(sizeof m)) {
        if (m.kind == kExited) exit_status = m.value;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;  // nothing more now
      // The keeper has ended. By itself it ends only once nothing it kept
      // is left; killed (the command may kill it), what it kept is found by
      // the container's mark.
      keeper_gone = true;
      int s = 0;
      while (::waitpid(keeper, &s, 0) < 0 && errno == EINTR) {
      }
      keeper_killed = !(WIFEXITED(s) && WEXITSTATUS(s) == 0);
      lost = lost || keeper_killed;
      if (!exit_status) exit_status = SIGKILL;
    }
  }

  bool gone() {
    rt::MutexLock lock(mutex);
    update();
    return keeper_gone;
  }

  // Nothing of it is left: its keeper has gone, and with a group of its own
  // nothing is in that either.
  bool empty() { return gone() && !(group && group->populated()); }

  bool was_lost() {
    rt::MutexLock lock(mutex);
    update();
    return lost;
  }

  bool broken() {
    if (gone()) return was_lost();
    return stopped(keeper);
  }

  // Until the container is empty, or `deadline` on `clock` (false then).
  // With `while_held`, also until its keeper goes (false then too): a grace
  // is for processes that their keeper holds.
  bool wait_empty(rt::TimePoint deadline, rt::Clock& clock, bool while_held = false) {
    Waker waker;
    Alarm alarm(clock, deadline, waker);
    while (true) {
      const bool keeper_left = gone();
      // Read before the poll: the group's events poll only for what changed since.
      if (keeper_left && !(group && group->populated())) return true;
      if (alarm.fired() || (keeper_left && while_held)) return false;
      pollfd fds[3];
      nfds_t n = 0;
      if (!keeper_left) fds[n++] = {status.get(), POLLIN, 0};
      if (group) fds[n++] = {group->events_fd(), POLLPRI, 0};
      fds[n++] = {waker.fd(), POLLIN, 0};
      ::poll(fds, n, -1);
      waker.clear();
    }
  }

  // SIGTERM to what it holds, each once: by its keeper, or when that has
  // gone, to each process of its group.
  void terminate() {
    if (!gone()) {
      send(kTerminate);
      return;
    }
    if (!group) return;
    std::vector<ProcRow> rows;
    for (pid_t member : group->members()) {
      ProcRow row;
      if (read_stat(member, row)) rows.push_back(row);
    }
    signal_rows(rows.data(), rows.size(), SIGTERM);
  }

  // SIGKILL to everything it holds: by its keeper while it holds it (the
  // keeper ends by itself then, so that a keeper killed by anyone else is
  // always known as lost); by the kernel when the keeper is broken, or did
  // not empty the container in time: the whole group, the namespace with its
  // first process, or the keeper, whose orphans are then swept.
  void kill(bool held) {
    if (held) {
      send(kKill);
      return;
    }
    if (group) {
      group->kill();
      return;
    }
    rt::MutexLock lock(mutex);
    // Unreaped, its pid is its own.
    if (!keeper_gone) ::kill(keeper, SIGKILL);
  }

  void end(rt::Duration grace, rt::Clock& clock);
  void end_members(rt::Duration grace, rt::Clock& clock) REQUIRES(end_mutex);
  void sweep() REQUIRES(end_mutex);

  std::vector<pid_t> members() {
    if (empty()) return {};
    std::vector<pid_t> out;
    if (group) {
      for (pid_t member : group->members()) {
        if (member != keeper) out.push_back(member);
      }
      return out;
    }
    std::vector<ProcRow> table(16384), found(4096);
    std::size_t n = descendants(keeper, table.data(), table.size(), found.data(), found.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(found[i].pid);
    return out;
  }
};

namespace {

// A process known by its pid and start time.
struct Stray {
  pid_t pid = 0;
  unsigned long long start = 0;
  bool operator==(const Stray&) const = default;
};

struct Registry {
  rt::Mutex mutex;
  std::vector<std::weak_ptr<Container>> live GUARDED_BY(mutex);
  // Keepers of starts under way, before their containers are known: never
  // taken for what a lost keeper left.
  std::vector<pid_t> starting_keepers GUARDED_BY(mutex);
  // Starts under way whose way needs this program as subreaper.
  int starting_subreaped GUARDED_BY(mutex) = 0;
  // The sessions of detached launches: what comes to this program from them
  // (while it is a subreaper) is reaped here.
  std::vector<pid_t> detached GUARDED_BY(mutex);
  // What a container whose mark was spent left running here.
  std::vector<Stray> strays GUARDED_BY(mutex);
  // This program has been a subreaper: processes may have come to it.
  bool adopting GUARDED_BY(mutex) = false;
};
// Every container of the process, wherever it was started: the program's quit
// ends them all (end_all), as a signal handler's list would. Never destroyed:
// a thread still ending a command as the process exits withdraws its
// container after the statics are gone.
Registry& registry() {
  static Registry& containers = *new Registry;
  return containers;
}

// While a container that needs it (see needs_subreaper) starts or lives this
// program is the subreaper of everything below it: what a killed keeper kept
// comes here, not to init, and is ended and reaped here. With none, orphans go to init again, as
// they would without us (the desktop opener's programs above all).
void reap_below_while_needed(Registry& r) REQUIRES(r.mutex) {
  std::erase_if(r.live, [](const auto& w) { return w.expired(); });
  bool needed = r.starting_subreaped > 0;
  for (const auto& w : r.live) {
    if (auto c = w.lock(); c && needs_subreaper(c->way)) needed = true;
  }
  if (needed) r.adopting = true;
  ::prctl(PR_SET_CHILD_SUBREAPER, needed ? 1 : 0, 0, 0, 0);
}

void enroll(const std::shared_ptr<Container>& c) {
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  r.live.push_back(c);
  std::erase(r.starting_keepers, c->keeper);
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
  explicit Starting(Confinement way) : subreaped_(needs_subreaper(way)) {
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    if (subreaped_) ++r.starting_subreaped;
    reap_below_while_needed(r);
  }
  ~Starting() {
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    if (keeper_ > 0) std::erase(r.starting_keepers, keeper_);
    if (subreaped_) --r.starting_subreaped;
    reap_below_while_needed(r);
  }
  Starting(const Starting&) = delete;
  Starting& operator=(const Starting&) = delete;

  void forked(pid_t keeper) {
    if (keeper <= 0) return;
    keeper_ = keeper;
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    r.starting_keepers.push_back(keeper);
  }

 private:
  bool subreaped_;
  pid_t keeper_ = -1;
};

// What a sweep or a reaping must leave alone: the keepers (another
// container's is no orphan, whatever its command did to its limits) and the
// sessions of detached launches.
struct Bystanders {
  std::vector<pid_t> keepers;
  std::vector<pid_t> detached_sessions;
  bool contains(const ProcRow& row) const {
    return std::find(keepers.begin(), keepers.end(), row.pid) != keepers.end() ||
           std::find(detached_sessions.begin(), detached_sessions.end(), row.session) != detached_sessions.end();
  }
};

Bystanders bystanders() {
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  Bystanders out;
  out.keepers = r.starting_keepers;
  for (const auto& w : r.live) {
    if (auto c = w.lock()) out.keepers.push_back(c->keeper);
  }
  out.detached_sessions = r.detached;
  return out;
}

// Reaps the ended processes that came to this program while it was a
// subreaper and that are known to be no one else's: those of a detached
// launch's session (not the session's first, which its launcher reaps), and
// the strays a container whose mark was spent left running. Forgets the
// sessions and strays nothing is left of.
void reap_adopted() {
  auto& r = registry();
  std::vector<pid_t> sessions;
  std::vector<Stray> strays;
  {
    rt::MutexLock lock(r.mutex);
    if (!r.adopting || (r.detached.empty() && r.strays.empty())) return;
    sessions = r.detached;
    strays = r.strays;
  }
  const pid_t self = ::getpid();
  std::vector<ProcRow> table(16384);
  const std::size_t rows = scan_processes(self, table.data(), table.size());
  std::vector<pid_t> seen_sessions;
  std::vector<Stray> seen_strays;
  for (std::size_t i = 0; i < rows; ++i) {
    const ProcRow& row = table[i];
    const bool of_session = std::find(sessions.begin(), sessions.end(), row.session) != sessions.end();
    const bool stray = std::find(strays.begin(), strays.end(), Stray{row.pid, row.start}) != strays.end();
    if (of_session) seen_sessions.push_back(row.session);
    if (stray) seen_strays.push_back({row.pid, row.start});
    const bool reapable = (of_session && row.pid != row.session) || stray;
    if (reapable && row.ppid == self && row.state == 'Z') {
      int status = 0;
      if (::waitpid(row.pid, &status, WNOHANG) == row.pid && stray) std::erase(seen_strays, Stray{row.pid, row.start});
    }
  }
  if (rows == table.size()) return;  // the table was full: nothing is known to be gone
  rt::MutexLock lock(r.mutex);
  std::erase_if(r.detached, [&](pid_t sid) {
    return std::find(sessions.begin(), sessions.end(), sid) != sessions.end() &&
           std::find(seen_sessions.begin(), seen_sessions.end(), sid) == seen_sessions.end();
  });
  std::erase_if(r.strays, [&](const Stray& s) {
    return std::find(strays.begin(), strays.end(), s) != strays.end() &&
           std::find(seen_strays.begin(), seen_strays.end(), s) == seen_strays.end();
  });
}

// Notes what came to this program from a container whose keeper was killed
// with its mark spent: its children now, started since the container and
// outside this program's session, none of them a keeper or detached. What
// cannot be ended is at least reaped once it ends.
void note_strays(unsigned long long since) {
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  const Bystanders leave = bystanders();
  std::vector<ProcRow> table(16384);
  const std::size_t rows = scan_processes(self, table.data(), table.size());
  std::vector<Stray> found;
  for (std::size_t i = 0; i < rows; ++i) {
    const ProcRow& row = table[i];
    if (row.ppid != self || row.session == own_session || row.start < since || leave.contains(row)) continue;
    found.push_back({row.pid, row.start});
  }
  auto& r = registry();
  rt::MutexLock lock(r.mutex);
  for (const auto& s : found) {
    if (std::find(r.strays.begin(), r.strays.end(), s) == r.strays.end()) r.strays.push_back(s);
  }
}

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

// Ends what a lost container left: the processes that came to this program
// when their keeper died and carry one of its marks (a hard limit of file
// locks below `mark_below`, the child's process group `group`), and
// everything below them. They are this program's children now, so their
// ends are reaped here too. Real time bounds the wait for them to die, as it
// does a container's end; false when some did not die within it.
bool sweep_lost(std::optional<rlim_t> mark_below, pid_t group, pid_t child) {
  const pid_t self = ::getpid();
  const Bystanders leave = bystanders();
  std::vector<ProcRow> table(16384), victims(4096);
  rt::SystemClock real;
  const auto deadline = real.now() + kKillBound;
  while (true) {
    const std::size_t rows = scan_processes(self, table.data(), table.size());
    std::size_t orphans = 0;
    for (std::size_t i = 0; i < rows && orphans < victims.size(); ++i) {
      const ProcRow& row = table[i];
      if (row.ppid != self || leave.contains(row)) continue;
      const bool marked = (group > 0 && row.group == group) || (mark_below && carries_mark(row.pid, *mark_below));
      if (!marked) continue;
      victims[orphans++] = row;
      table[i].pid = 0;
    }
    if (orphans == 0) return true;
    const std::size_t n = below(-1, table.data(), rows, victims.data(), orphans, victims.size());
    signal_rows(victims.data(), n, SIGKILL);
    for (std::size_t i = 0; i < orphans; ++i) {
      int status = 0;
      (void)::waitpid(victims[i].pid, &status, WNOHANG);
    }
    if (real.now() >= deadline) {
      logging::warn("[Child] What the lost container of child {} left did not end after SIGKILL", child);
      return false;
    }
    ::poll(nullptr, 0, kSweepRoundMs);
  }
}

// Reaps the ended processes of the group at `path` (as /proc names it) that
// came to this program when its keeper was killed, waiting (in real time,
// bounded) until nothing of the group is left in the process table but
// them: a process dies after it has left its group, and what it kept comes
// here only then. False when something of it was still there at the bound.
bool reap_group(const std::string& path) {
  if (path.empty()) return true;
  const pid_t self = ::getpid();
  const Bystanders leave = bystanders();
  std::vector<ProcRow> table(16384);
  rt::SystemClock real;
  const auto deadline = real.now() + kKillBound;
  while (true) {
    const std::size_t rows = scan_processes(self, table.data(), table.size());
    bool dying = false;
    for (std::size_t i = 0; i < rows; ++i) {
      const ProcRow& row = table[i];
      if (leave.contains(row) || cgroup_of(row.pid) != path) continue;
      if (row.ppid == self && row.state == 'Z') {
        int status = 0;
        (void)::waitpid(row.pid, &status, WNOHANG);
      } else {
        dying = true;
      }
    }
    if (!dying) return true;
    if (real.now() >= deadline) return false;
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

std::optional<std::filesystem::path> SystemProbe::cgroup_parent() { return cgroup::own_writable_group(); }

bool SystemProbe::namespaces_open() {
  // The namespace's first process is known to the program by its pidfd.
  if constexpr (!kHavePidfd) return false;
  if (auto max = fs_util::read_file("/proc/sys/user/max_user_namespaces", 64); max && std::atol(max->c_str()) <= 0) {
    return false;
  }
  // Debian's switch for users without privileges.
  if (::geteuid() != 0) {
    if (auto open = fs_util::read_file("/proc/sys/kernel/unprivileged_userns_clone", 64);
        open && std::atol(open->c_str()) == 0) {
      return false;
    }
  }
  return true;
}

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

int Process::exited_fd() const { return container_->child.get(); }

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

void Process::kill() { container_->kill(!container_->broken()); }

Container::~Container() {
  group.reset();
  withdraw();
}

void Container::end(rt::Duration grace, rt::Clock& clock) {
  rt::MutexLock end_lock(end_mutex);
  end_members(grace, clock);
  if (!swept && was_lost()) {
    swept = true;
    sweep();
  }
  if (group) {
    bool killed = false;
    {
      rt::MutexLock lock(mutex);
      killed = keeper_killed;
    }
    // What its killed keeper reaped no more came here at its end.
    if (killed && !reap_group(group_path)) all_ended = false;
    if (!group->populated()) group->remove();
  }
  reap_adopted();
}

void Container::end_members(rt::Duration grace, rt::Clock& clock) {
  if (empty()) return;
  // A keeper the command killed or stopped holds nothing any more: what it
  // kept is ended at once.
  const auto holds = [this] {
    if (gone()) return false;
    if (!stopped(keeper)) return true;
    rt::MutexLock lock(mutex);
    lost = true;
    return false;
  };
  bool held = holds();
  if (held && grace > rt::Duration::zero()) {
    terminate();
    if (wait_empty(clock.now() + grace, clock, true)) return;
    held = holds();
  }
  // Bounded in real time, whatever clock the grace ran on.
  rt::SystemClock real;
  if (held) {
    kill(true);
    if (wait_empty(real.now() + kKillBound, real, true)) return;
    if (holds()) {
      logging::warn("[Child] The keeper of child {} did not end its processes in time; it is ended itself", pid);
    }
  }
  kill(false);
  if (wait_empty(real.now() + kKillBound, real)) return;
  all_ended = false;
  logging::warn("[Child] Processes of child {} did not end after SIGKILL; not everything could be ended", pid);
}

void Container::sweep() {
  switch (way) {
    case Confinement::Cgroup:
    case Confinement::PidNamespace:
      // The kernel has ended everything with the group or the namespace.
      return;
    case Confinement::LockLimit:
      if (!sweep_lost(mark_below, group_id, pid)) all_ended = false;
      return;
    case Confinement::Unmarked:
      // Only what stayed in the child's process group can be found.
      (void)sweep_lost(std::nullopt, group_id, pid);
      note_strays(keeper_start);
      all_ended = false;
      logging::warn("[Child] The keeper of child {} was killed; what it kept carries no mark, so not everything "
                    "could be ended",
                    pid);
      return;
  }
}

void Process::end(rt::Duration grace, rt::Clock& clock) { container_->end(grace, clock); }

bool Process::empty() { return container_->empty(); }

bool Process::lost() { return container_->was_lost(); }

bool Process::broken() { return container_->broken(); }

bool Process::all_ended() {
  rt::MutexLock lock(container_->end_mutex);
  return container_->all_ended;
}

Confinement Process::confinement() const { return container_->way; }

std::vector<pid_t> Process::members() { return container_->members(); }

// --- starting ---

namespace {

// The child's pidfd the keeper hands over with its first report; none when
// the system has no pidfds.
fs_util::UniqueFd receive_fd(int socket) {
  char byte = 0;
  iovec io{&byte, 1};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return {};
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      return fs_util::UniqueFd(fd);
    }
  }
  return {};
}

// One try to start `launch` held in `way`. Nothing: the system refused that
// way as the keeper took it, and no child was started.
struct Attempt {
  std::optional<std::expected<std::unique_ptr<Process>, LaunchError>> outcome;
};

Attempt start_held(const Launch& launch, Confinement way, std::unique_ptr<cgroup::Group> group,
                   std::optional<rlim_t> own_locks) {
  const auto pipe_error = [] { return Attempt{std::unexpected(LaunchError{LaunchError::Step::Pipe, errno})}; };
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
  plan.way = way;
  if (group) {
    plan.group_join = group->join_fd();
    plan.parent_join = group->parent_join_fd();
    plan.parent_dir = group->parent_dir_fd();
    plan.group_name = group->name().c_str();
  }
  if (way == Confinement::PidNamespace) {
    std::snprintf(plan.uid_map, sizeof plan.uid_map, "%u %u 1\n", ::geteuid(), ::geteuid());
    std::snprintf(plan.gid_map, sizeof plan.gid_map, "%u %u 1\n", ::getegid(), ::getegid());
  }
  // The mark is a hard limit below this program's own, which nothing of ours
  // but a container's processes can have.
  std::optional<rlim_t> mark_below;
  if (way == Confinement::LockLimit) {
    plan.mark = *own_locks == RLIM_INFINITY ? kMarkLimit : *own_locks - 1;
    mark_below = own_locks;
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

  Starting starting(way);
  // All signals blocked across the fork: no handler of the program may run in the keeper.
  pid_t keeper = raw_clone(way == Confinement::PidNamespace ? CLONE_NEWUSER | CLONE_NEWPID : 0);
  if (keeper == 0) keeper_main(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (keeper < 0 && way == Confinement::PidNamespace) return {};  // namespaces refused: the next way
  if (keeper < 0) return {std::unexpected(LaunchError{LaunchError::Step::Start, fork_error})};
  starting.forked(keeper);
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
  // The command runs before its keeper says so, and may stop the keeper at
  // once: a keeper that stops before its first report is ended, as one that
  // died then.
  Message first;
  ssize_t got = -1;
  bool stuck = false;
  while (true) {
    pollfd report{status.read.get(), POLLIN, 0};
    const int ready = ::poll(&report, 1, kStartLookMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      do {
        got = ::read(status.read.get(), &first, sizeof first);
      } while (got < 0 && errno == EINTR);
      break;
    }
    if (stopped(keeper)) {
      stuck = true;
      ::kill(keeper, SIGKILL);
      break;
    }
  }
  if (stuck || got != static_cast<ssize_t>(sizeof first) || first.kind != kStarted) {
    // Read while the keeper is unreaped: a zombie still names its group.
    const std::string group_path = group ? cgroup_of(keeper) : std::string();
    reap_keeper();
    if (!stuck && got == static_cast<ssize_t>(sizeof first) && first.kind == kUnconfined) return {};
    if (!stuck && got == static_cast<ssize_t>(sizeof first) && first.kind == kFailed) {
      return {std::unexpected(LaunchError{LaunchError::Step::Start, first.value})};
    }
    // The keeper died or stopped before it could say so: the child may have
    // started and killed or stopped it at once. What it started is found by
    // its mark.
    LaunchError lost{LaunchError::Step::Lost, EIO};
    if (group) {
      group->kill();
      rt::SystemClock real;
      const auto deadline = real.now() + kKillBound;
      while (group->populated() && real.now() < deadline) ::poll(nullptr, 0, kSweepRoundMs);
      lost.all_ended = !group->populated() && reap_group(group_path);
    } else if (way == Confinement::LockLimit) {
      lost.all_ended = sweep_lost(mark_below, 0, keeper);
    } else if (way == Confinement::Unmarked) {
      lost.all_ended = false;
    }
    return {std::unexpected(lost)};
  }
  fs_util::set_nonblocking(status.read.get());

  auto container = std::make_shared<Container>();
  container->way = way;
  container->keeper = keeper;
  if (ProcRow row; read_stat(keeper, row)) container->keeper_start = row.start;
  container->child = receive_fd(control.get());
  container->pid = first.value;
  if (container->pid <= 0) {
    // No pidfd to name the child of a PID namespace by: its keeper's child.
    std::vector<ProcRow> table(16384), found(1);
    container->pid = descendants(keeper, table.data(), table.size(), found.data(), 1) == 1 ? found[0].pid : -1;
  }
  container->group_id = launch.own_group ? container->pid : 0;
  container->control = std::move(control);
  container->status = std::move(status.read);
  container->alive = std::move(alive.read);
  if (group) container->group_path = cgroup_of(keeper);
  container->group = std::move(group);
  container->mark_below = mark_below;
  enroll(container);
  auto process = std::make_unique<Process>(container);
  process->input = std::move(in.write);
  process->output = std::move(out.read);
  process->error = std::move(err.read);
  return {std::move(process)};
}

}  // namespace

std::expected<std::unique_ptr<Process>, LaunchError> start(const Launch& launch) {
  SystemProbe system;
  ConfinementProbe& probe = launch.probe ? *launch.probe : system;
  reap_adopted();
  // Best first; each is asked of the system now, whatever held before.
  if (auto parent = probe.cgroup_parent()) {
    const std::string name = "keeper-" + std::to_string(::getpid()) + "-" + random_id::alphanumeric(12);
    if (auto group = cgroup::Group::make(*parent, name)) {
      auto tried = start_held(launch, Confinement::Cgroup, std::move(*group), std::nullopt);
      if (tried.outcome) return std::move(*tried.outcome);
    } else {
      logging::debug("[Child] No control group for a child: {}", group.error());
    }
  }
  if (probe.namespaces_open()) {
    auto tried = start_held(launch, Confinement::PidNamespace, nullptr, std::nullopt);
    if (tried.outcome) return std::move(*tried.outcome);
  }
  const auto own_locks = own_lock_limit();
  auto tried = start_held(launch, own_locks ? Confinement::LockLimit : Confinement::Unmarked, nullptr, own_locks);
  if (tried.outcome) return std::move(*tried.outcome);
  return std::unexpected(LaunchError{LaunchError::Step::Start, EPERM});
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
  for (const auto& c : containers) {
    if (!c->broken()) c->terminate();
  }
  const auto deadline = clock.now() + grace;
  for (const auto& c : containers) (void)c->wait_empty(deadline, clock);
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
  // The child's own end, seen even when a keeper the command stopped
  // cannot tell it.
  bool watch_exit = process.exited_fd() >= 0;
  // Once the child has ended, its keeper's word on it is looked for, and
  // whether a stop the command sent has taken the keeper meanwhile.
  bool exit_seen = false;
  bool ended = false;
  while (true) {
    pollfd fds[5];
    Reader* owner[5] = {};
    nfds_t n = 0;
    fds[n++] = {waker.fd(), POLLIN, 0};
    fds[n++] = {process.ended_fd(), POLLIN, 0};
    const nfds_t exit_at = watch_exit ? n : 0;
    if (watch_exit) fds[n++] = {process.exited_fd(), POLLIN, 0};
    for (auto& s : streams) {
      if (!s.open) continue;
      owner[n] = &s;
      fds[n++] = {s.fd, POLLIN, 0};
    }
    if (::poll(fds, n, exit_seen ? kStartLookMs : -1) < 0 && errno != EINTR) break;
    waker.clear();
    if (fds[1].revents) ended = true;
    if (exit_at && fds[exit_at].revents) {
      watch_exit = false;
      exit_seen = true;
    }
    // A keeper that runs reports the end itself in a moment; one whose stop
    // was still on its way when the child ended never will.
    if (exit_seen && !ended && process.broken()) ended = true;
    for (nfds_t i = 2; i < n; ++i) {
      if (owner[i] && fds[i].revents && !read_available(owner[i]->fd, *owner[i]->sink, limits.keep_bytes, 1)) {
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
  out.all_ended = process.all_ended();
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
  // A session of its own: what it opens is the user's, not in this program's
  // group or session, and what it leaves is known here by its session.
  short flags = POSIX_SPAWN_SETSID;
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
  {
    auto& r = registry();
    rt::MutexLock lock(r.mutex);
    r.detached.push_back(pid);
    // Forgotten once nothing is left of them; bounded all the same.
    if (r.detached.size() > kDetachedKept) r.detached.erase(r.detached.begin());
  }
  reap_adopted();
  return Detached{pid};
}

}  // namespace child_process
