#include "support/process_family.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace test_support {

namespace {

struct Row {
  pid_t pid = 0, ppid = 0, group = 0;
  unsigned long long start = 0;  // since boot: tells a reused number apart
};

// /proc/PID/stat, read with plain calls: a process that ends while it is
// read fails the read (ESRCH), which a stream would throw as an exception.
std::string stat_of(pid_t pid) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::optional<Row> row_of(pid_t pid) {
  const std::string text = stat_of(pid);
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  char state = 0;
  Row row{.pid = pid};
  fields >> state >> row.ppid >> row.group;
  // Fields 6 to 21 lie between the group and the start time.
  std::string skip;
  for (int i = 0; i < 16 && fields >> skip; ++i) {
  }
  if (!(fields >> row.start) || state == 'Z' || state == 'X') return std::nullopt;  // already dead
  return row;
}

std::vector<Row> live_rows() {
  std::vector<Row> rows;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto row = row_of(static_cast<pid_t>(std::stol(name)))) rows.push_back(*row);
  }
  return rows;
}

// A process of the family, held by a pidfd: readable once it has ended.
struct Held {
  int fd = -1;
  int signalled = 0;  // the last signal sent, sent once
  bool ended() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

class Family {
 public:
  explicit Family(pid_t leader) : leader_(leader) {}
  ~Family() {
    for (auto& [pid, held] : held_) ::close(held.fd);
  }

  // Takes in what belongs to the family now: the leader's group, and every
  // process below one of the family (a helper that left the group, while the
  // one above it still lives).
  void gather() {
    const auto rows = live_rows();
    bool grew = true;
    while (grew) {
      grew = false;
      for (const Row& row : rows) {
        if (auto at = held_.find(row.pid); at != held_.end()) {
          if (!at->second.ended()) continue;
          // Ended, and its number taken again since.
          ::close(at->second.fd);
          held_.erase(at);
        }
        const bool below = row.pid == leader_ || held_.contains(row.ppid);
        if (row.group != leader_ && !below) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, row.pid, 0));
        if (fd < 0) continue;
        // The pidfd names whatever holds the number now: it must be the process found.
        auto now = row_of(row.pid);
        if (!now || now->start != row.start) {
          ::close(fd);
          continue;
        }
        held_[row.pid] = Held{fd};
        grew = true;
      }
    }
  }

  // Sends `sig` to each that has not had it yet (a second SIGTERM may cut a
  // graceful end short).
  void signal(int sig) {
    for (auto& [pid, held] : held_) {
      if (held.ended() || held.signalled == sig) continue;
      ::syscall(SYS_pidfd_send_signal, held.fd, sig, nullptr, 0);
      held.signalled = sig;
    }
  }

  // Until one ends or `most` passes.
  void wait(std::chrono::milliseconds most) {
    std::vector<pollfd> fds;
    for (auto& [pid, held] : held_) {
      if (!held.ended()) fds.push_back({held.fd, POLLIN, 0});
    }
    if (!fds.empty()) ::poll(fds.data(), fds.size(), static_cast<int>(most.count()));
  }

  bool ended() {
    for (auto& [pid, held] : held_) {
      if (!held.ended()) return false;
    }
    return true;
  }

 private:
  pid_t leader_;
  std::map<pid_t, Held> held_;
};

}  // namespace

void start_in_own_group(posix_spawnattr_t& attr) {
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
}

std::optional<int> end_family(pid_t leader, std::chrono::milliseconds grace) {
  if (leader <= 0) return std::nullopt;
  {
    Family family(leader);
    // A look at the family now and then finds what it starts meanwhile;
    // looking through /proc costs, so not at every end.
    constexpr std::chrono::milliseconds kLookAgain{20};
    const auto round = [&](int sig, std::chrono::steady_clock::time_point until) {
      while (true) {
        family.gather();
        family.signal(sig);
        if (family.ended() || std::chrono::steady_clock::now() >= until) return;
        family.wait(kLookAgain);
      }
    };
    const auto now = std::chrono::steady_clock::now();
    round(SIGTERM, now + grace);
    // Until none is left: one may fork while it is being ended.
    round(SIGKILL, std::chrono::steady_clock::now() + kHangBound);
  }
  int status = 0;
  std::optional<int> reaped;
  (void)wait_until([&] {
    const pid_t done = ::waitpid(leader, &status, WNOHANG);
    if (done == leader) reaped = status;
    return done != 0;
  });
  return reaped;
}

}  // namespace test_support
