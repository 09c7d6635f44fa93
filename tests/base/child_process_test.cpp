// The one launcher: each caller's wishes (pipes, environment, folder, group,
// signal dispositions) reach the child, a failed start says which step, and
// everything the child starts, however it leaves the child's group or
// session, is in its container and ends with it: at its end, its limit, a
// stop, the program's quit and the program's crash.
#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using child_process::Launch;
using child_process::LaunchError;
using child_process::Stream;
using codex_test::kLeaveWays;
using codex_test::leave_command;
using codex_test::running;
using codex_test::wait_for_pid;

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

Launch shell(std::string script) {
  Launch l;
  l.program = "/bin/sh";
  l.argv = {"/bin/sh", "-c", std::move(script)};
  return l;
}

// The child's exit code once it has ended (a real wait for a process).
int exit_code_of(child_process::Process& p) {
  pollfd fd{p.ended_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, static_cast<int>(test_support::kHangBound.count())), 1);
  auto status = p.wait_status();
  EXPECT_TRUE(status);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

struct Ran {
  std::string out, err;
  int code = -1;
};
Ran run(const Launch& launch) {
  auto child = child_process::start(launch);
  EXPECT_TRUE(child) << child.error().error;
  if (!child) return {};
  Ran ran;
  ran.out = read_all((*child)->output.get());
  ran.err = read_all((*child)->error.get());
  ran.code = exit_code_of(**child);
  return ran;
}

// While alive, this process ignores SIGPIPE, as the program does.
struct IgnoringSigpipe {
  IgnoringSigpipe() { old = ::signal(SIGPIPE, SIG_IGN); }
  ~IgnoringSigpipe() { ::signal(SIGPIPE, old); }
  sighandler_t old;
};

bool contains(const std::vector<pid_t>& pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

TEST(ChildProcess, TheArgumentsEnvironmentFolderAndPipesReachTheChild) {
  test_support::TempDir dir;
  auto launch = shell(R"sh(printf '%s|%s|%s|%s' "$0" "$1" "$ONLY" "$(pwd)"; printf 'to error' >&2; exit 3)sh");
  launch.argv.insert(launch.argv.end(), {"zero", "one"});
  launch.environment = std::vector<std::string>{"ONLY=this"};
  launch.cwd = dir.path();
  auto ran = run(launch);
  EXPECT_EQ(ran.out, "zero|one|this|" + fs::canonical(dir.path()).string());
  EXPECT_EQ(ran.err, "to error");
  EXPECT_EQ(ran.code, 3);
}

TEST(ChildProcess, StandardInputIsEmptyOrAPipe) {
  EXPECT_EQ(run(shell("cat")).out, "");
  auto launch = shell("cat");
  launch.input = Stream::Pipe;
  auto child = child_process::start(launch);
  ASSERT_TRUE(child);
  ASSERT_EQ(::write((*child)->input.get(), "typed", 5), 5);
  (*child)->input = {};
  EXPECT_EQ(read_all((*child)->output.get()), "typed");
  EXPECT_EQ(exit_code_of(**child), 0);
}

TEST(ChildProcess, AGroupOfItsOwnAndTheSignalDispositionsAsAsked) {
  IgnoringSigpipe ignoring;
  // The child's process group, and whether it ignores SIGPIPE (bit 13 of SigIgn).
  const std::string script = R"(cut -d' ' -f5 /proc/$$/stat; echo $$; sed -n 's/^SigIgn:\t//p' /proc/$$/status)";
  auto group_and_pipe = [&](bool own_group, bool defaults) {
    auto launch = shell(script);
    launch.own_group = own_group;
    if (defaults) launch.default_signals = {SIGPIPE};
    auto out = run(launch).out;
    std::istringstream lines(out);
    std::string group, pid, ignored;
    lines >> group >> pid >> ignored;
    const bool ignores_pipe = (std::stoull(ignored, nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return std::pair(group == pid, ignores_pipe);
  };
  EXPECT_EQ(group_and_pipe(true, true), std::pair(true, false));
  EXPECT_EQ(group_and_pipe(false, false), std::pair(false, true));
}

TEST(ChildProcess, AFailedStartNamesItsStepAndError) {
  auto program = [](std::string path, bool search) {
    Launch l;
    l.program = std::move(path);
    l.search_path = search;
    l.argv = {"x"};
    return l;
  };
  const struct {
    Launch launch;
    int error;
  } cases[] = {
      {program("/no/such/program", false), ENOENT},
      {program("no-such-program-anywhere", true), ENOENT},
      {program("/dev/null", false), EACCES},
  };
  for (const auto& c : cases) {
    auto child = child_process::start(c.launch);
    ASSERT_FALSE(child) << c.launch.program;
    EXPECT_EQ(child.error().step, LaunchError::Step::Start);
    EXPECT_EQ(child.error().error, c.error) << c.launch.program;
  }
  auto cwd = shell("true");
  cwd.cwd = "/no/such/folder";
  auto in_missing = child_process::start(cwd);
  ASSERT_FALSE(in_missing);
  EXPECT_EQ(in_missing.error().error, ENOENT);
  // A name is looked up in this process's PATH when asked.
  auto found = shell("true");
  found.program = "sh";
  found.search_path = true;
  EXPECT_EQ(run(found).code, 0);
  EXPECT_TRUE(child_process::all_members().empty());
}

// A helper that left the group, one that stays and ignores SIGTERM: both are
// members of the container and are gone when its end returns.
TEST(ChildProcess, EveryHelperIsAMemberAndEndsWithTheContainer) {
  for (const std::string& how : kLeaveWays) {
    for (bool ignore_term : {false, true}) {
      SCOPED_TRACE(how + (ignore_term ? " ignoring SIGTERM" : ""));
      test_support::TempDir dir;
      auto child = child_process::start(shell(leave_command(how, dir / "pid", ignore_term) + "; exec sleep 1000"));
      ASSERT_TRUE(child);
      pid_t helper = wait_for_pid(dir / "pid");
      ASSERT_GT(helper, 0);
      EXPECT_TRUE(contains((*child)->members(), helper));
      EXPECT_TRUE(contains((*child)->members(), (*child)->pid()));
      EXPECT_TRUE(contains(child_process::all_members(), helper));
      rt::ManualClock clock;
      auto ending = std::async(std::launch::async, [&] { (*child)->end(child_process::kEndGrace, clock); });
      if (ignore_term) {
        ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
        EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        clock.advance(child_process::kEndGrace);
      }
      ASSERT_EQ(ending.wait_for(test_support::kHangBound), std::future_status::ready);
      EXPECT_FALSE(running(helper));
      EXPECT_TRUE((*child)->empty());
      EXPECT_TRUE((*child)->members().empty());
    }
  }
  EXPECT_TRUE(child_process::all_members().empty());
}

// The wait ends at the child's own end, not when its pipes close: here a
// helper holds standard output for as long as it lives.
TEST(ChildProcess, CaptureEndsAtTheChildsEndWhileAHelperHoldsItsOutput) {
  for (const std::string& how : kLeaveWays) {
    SCOPED_TRACE(how);
    test_support::TempDir dir;
    rt::ManualClock clock;
    auto ran = child_process::capture(shell(leave_command(how, dir / "pid") + "; echo done; echo oops >&2"),
                                      {.limit = std::chrono::seconds(60)}, clock);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->output, "done\n");
    EXPECT_EQ(ran->error, "oops\n");
    EXPECT_EQ(ran->exit_code(), 0);
    EXPECT_FALSE(ran->timed_out || ran->stopped);
    EXPECT_FALSE(running(wait_for_pid(dir / "pid")));
  }
  EXPECT_TRUE(child_process::all_members().empty());
}

// The limit and a stop end the whole container, and the call returns within
// the limit and the grace: both on the clock.
TEST(ChildProcess, TheLimitAndAStopEndEveryHelper) {
  const auto limit = std::chrono::seconds(3);
  for (const std::string& how : kLeaveWays) {
    for (bool by_stop : {false, true}) {
      SCOPED_TRACE(how + (by_stop ? " stopped" : " at the limit"));
      test_support::TempDir dir;
      rt::ManualClock clock;
      std::stop_source stop;
      auto pending = std::async(std::launch::async, [&] {
        return child_process::capture(shell(leave_command(how, dir / "pid", true) + "; trap '' TERM; sleep 1000"),
                                      {.limit = limit, .keep_bytes = 4}, clock, stop.get_token());
      });
      pid_t helper = wait_for_pid(dir / "pid");
      ASSERT_GT(helper, 0);
      ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
      if (by_stop) {
        stop.request_stop();
      } else {
        clock.advance(limit - std::chrono::seconds(1));
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        clock.advance(std::chrono::seconds(1));
      }
      // Everything ignores SIGTERM: the grace ends with SIGKILL. (After a
      // stop, the limit's timer is still armed beside the grace's.)
      ASSERT_TRUE(clock.wait_for_sleepers(by_stop ? 2 : 1, test_support::kHangBound));
      EXPECT_TRUE(running(helper));
      clock.advance(child_process::kEndGrace);
      ASSERT_EQ(pending.wait_for(test_support::kHangBound), std::future_status::ready);
      auto ran = pending.get();
      ASSERT_TRUE(ran);
      EXPECT_EQ(ran->timed_out, !by_stop);
      EXPECT_EQ(ran->stopped, by_stop);
      EXPECT_EQ(ran->exit_code(), -1);
      EXPECT_FALSE(running(helper));
    }
  }
  EXPECT_TRUE(child_process::all_members().empty());
}

// The parent of `pid`, as the system tells it.
pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

bool subreaper() {
  int on = 0;
  ::prctl(PR_GET_CHILD_SUBREAPER, &on);
  return on != 0;
}

// Whatever the command kills of what holds it (its keeper, the keeper and
// its own shell, or the keeper killed from outside), nothing it started
// outlives the end, and the container says it was lost. A child of this
// program that is no container's is left alone.
TEST(ChildProcess, AContainerHoldsWhenItsKeeperIsKilled) {
  struct Bystander {
    pid_t pid = ::fork();
    Bystander() {
      if (pid == 0) {
        ::execl("/bin/sleep", "sleep", "1000", nullptr);
        ::_exit(127);
      }
    }
    ~Bystander() {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } bystander;
  ASSERT_GT(bystander.pid, 0);
  const struct {
    const char* what;
    const char* kill;  // run by the command after its helper started; empty: the test kills the keeper
  } ways[] = {
      {"its keeper", "kill -9 $PPID"},
      {"its keeper and its own shell", "kill -9 $PPID $$"},
      {"its keeper, from outside", ""},
  };
  for (const std::string& how : kLeaveWays) {
    for (const auto& way : ways) {
      SCOPED_TRACE(how + ", killing " + way.what);
      test_support::TempDir dir;
      const std::string kill = *way.kill ? std::string("; ") + way.kill : std::string();
      auto child = child_process::start(shell(leave_command(how, dir / "pid") + kill + "; exec sleep 1000"));
      ASSERT_TRUE(child);
      EXPECT_TRUE(subreaper()) << "while a container lives";
      const pid_t shell_pid = (*child)->pid();
      const pid_t helper = wait_for_pid(dir / "pid");
      ASSERT_GT(helper, 0);
      if (*way.kill == '\0') ASSERT_EQ(::kill(parent_of(shell_pid), SIGKILL), 0);
      pollfd ended{(*child)->ended_fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&ended, 1, static_cast<int>(test_support::kHangBound.count())), 1);
      (*child)->end(rt::Duration::zero());
      EXPECT_TRUE((*child)->lost());
      for (pid_t pid : {helper, shell_pid}) {
        EXPECT_FALSE(running(pid)) << pid;
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid << " was reaped";
      }
      EXPECT_TRUE(child_process::all_members().empty());
    }
  }
  EXPECT_FALSE(subreaper()) << "with the last container gone";
  EXPECT_TRUE(running(bystander.pid));
  // A container whose keeper ended as it should was not lost.
  auto ran = run(shell("true"));
  EXPECT_EQ(ran.code, 0);
  // Killed at once, the keeper may not yet have said the child started: the
  // start says it was lost then, and nothing outlives it either.
  rt::ManualClock clock;
  for (int i = 0; i < 20; ++i) {
    test_support::TempDir dir;
    auto captured = child_process::capture(
        shell("echo $$ > '" + (dir / "pid").string() + "'; kill -9 $PPID; exec sleep 1000"), {}, clock);
    EXPECT_TRUE(captured ? captured->lost : captured.error().step == LaunchError::Step::Lost);
    const pid_t pid = wait_for_pid(dir / "pid");
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid << " outlived its start";
  }
  auto plain = child_process::capture(shell("echo fine"), {}, clock);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->lost);
}

TEST(ChildProcess, WhatIsKeptOfAFloodIsBounded) {
  rt::ManualClock clock;
  auto ran = child_process::capture(shell("head -c 300000000 /dev/zero; head -c 300000000 /dev/zero >&2"),
                                    {.keep_bytes = 1000}, clock);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output.size(), 1000u);
  EXPECT_EQ(ran->error.size(), 1000u);
  EXPECT_EQ(ran->exit_code(), 0);
}

// The program's end, in a process of its own: a quit ends every container
// and waits for it; a crash leaves it to the keepers, which end theirs as
// soon as the program is gone.
TEST(ChildProcess, TheProgramsQuitOrCrashEndsEveryContainer) {
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "crash");
    test_support::TempDir dir;
    std::vector<fs::path> pidfiles;
    for (const std::string& how : kLeaveWays) pidfiles.push_back(dir / how);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      std::vector<std::unique_ptr<child_process::Process>> held;
      for (std::size_t i = 0; i < pidfiles.size(); ++i) {
        auto c = child_process::start(shell(leave_command(kLeaveWays[i], pidfiles[i], true) + "; exec sleep 1000"));
        if (!c || wait_for_pid(pidfiles[i]) == 0) ::_exit(3);
        held.push_back(std::move(*c));
      }
      if (quit) child_process::end_all();
      ::_exit(0);  // no destructor runs, as in a crash
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (const auto& pidfile : pidfiles) {
      pid_t helper = wait_for_pid(pidfile);
      ASSERT_GT(helper, 0);
      if (quit) {
        EXPECT_FALSE(running(helper)) << pidfile;
      } else {
        EXPECT_TRUE(test_support::wait_until([&] { return !running(helper); })) << pidfile;
      }
    }
  }
}

}  // namespace
