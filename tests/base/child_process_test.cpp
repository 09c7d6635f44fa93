// The one launcher: each caller's wishes (pipes, environment, folder, group,
// signal dispositions) reach the child, a failed start says which step, and
// everything the child starts, however it leaves the child's group or
// session, is in its container and ends with it: at its end, its limit, a
// stop, the program's quit and the program's crash.
#include "base/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/confinement.hpp"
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

// Shell words that wait until `go` exists: a command that kills its keeper
// does so only once the test has written `go`, after the start returned.
// Killed before the keeper said the child started, the start itself says it
// was lost (the last case of AContainerHoldsWhenItsKeeperIsKilled), not what
// these tests look at.
std::string once_started(const fs::path& go) {
  return "until [ -e '" + go.string() + "' ]; do sleep 0.01; done; ";
}

void say_started(const fs::path& go) { std::ofstream(go).put('\n'); }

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
      const fs::path go = dir / "go";
      const std::string kill = *way.kill ? "; " + once_started(go) + way.kill : std::string();
      auto child = child_process::start(shell(leave_command(how, dir / "pid") + kill + "; exec sleep 1000"));
      ASSERT_TRUE(child);
      say_started(go);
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

// --- the ways a container is held, and what a command does to them ---

using child_process::Confinement;
using test_support::machine_has;
using test_support::name_of;
using test_support::OneWay;
using test_support::zombies_of;

// The pids a helper wrote to `pidfile`, one a line, once the file is there.
std::vector<pid_t> pids_in(const fs::path& pidfile) {
  std::vector<pid_t> out;
  if (!test_support::wait_until([&] { return fs::exists(pidfile); })) return out;
  std::ifstream in(pidfile);
  for (pid_t pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// Runs `program` in a process of its own, as the program runs: what a
// command does to that process's limits stays there. What failed, or ""
// when everything held.
std::string in_own_program(const std::function<std::string()>& program) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(report[0]);
    const std::string failed = program();
    (void)!::write(report[1], failed.data(), failed.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string failed = read_all(report[0]);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) failed += "the program died with status " + std::to_string(status);
  return failed;
}

// What did not hold, in a program of its own.
struct Failures {
  std::string text;
  void check(bool held, const std::string& what) {
    if (!held) text += what + "; ";
  }
};

// A file's contents once a command has written it whole (a line).
bool wait_for_line(const fs::path& file) {
  return test_support::wait_until([&] {
    std::ifstream in(file);
    std::string line;
    return std::getline(in, line) && !in.eof();
  });
}

// Each test runs once for every way this machine can hold a container in,
// that way alone offered.
class ContainerWay : public ::testing::TestWithParam<Confinement> {
 protected:
  void SetUp() override {
    if (!machine_has(GetParam())) GTEST_SKIP() << "this machine cannot hold a container as " << name_of(GetParam());
  }
  // As the assistant's shell and the Codex agent start theirs: in a group of its own.
  Launch held(std::string script) {
    auto launch = shell(std::move(script));
    launch.own_group = true;
    launch.probe = &probe;
    return launch;
  }
  bool is(Confinement way) const { return GetParam() == way; }
  OneWay probe{GetParam()};
  test_support::TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Ways, ContainerWay,
                         ::testing::ValuesIn(test_support::kWays),
                         [](const auto& info) { return name_of(info.param); });

// Everything the child starts, however it leaves the child's group or
// session, is a member and ends with the container; the command runs with
// the user's own ids and makes the user's files; the child's pid is the
// system's.
TEST_P(ContainerWay, HoldsWhatTheCommandStartsAsTheUsersOwn) {
  for (const std::string& how : kLeaveWays) {
    SCOPED_TRACE(how);
    auto child = child_process::start(held(leave_command(how, dir / how) + "; exec sleep 1000"));
    ASSERT_TRUE(child);
    EXPECT_EQ((*child)->confinement(), GetParam());
    const pid_t helper = wait_for_pid(dir / how);
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(contains((*child)->members(), helper));
    EXPECT_TRUE(contains((*child)->members(), (*child)->pid()));
    EXPECT_TRUE(test_support::wait_until([&] {
      return test_support::slurp("/proc/" + std::to_string((*child)->pid()) + "/comm") == "sleep\n";
    })) << "the child's pid is not the system's";
    (*child)->end(rt::Duration::zero());
    EXPECT_FALSE(running(helper));
    EXPECT_FALSE((*child)->lost());
    EXPECT_TRUE((*child)->all_ended());
  }
  rt::ManualClock clock;
  auto ran = child_process::capture(held("id -u; id -g; echo made > '" + (dir / "made").string() + "'"), {}, clock);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, std::to_string(::geteuid()) + "\n" + std::to_string(::getegid()) + "\n");
  struct stat made {};
  ASSERT_EQ(::stat((dir / "made").c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, ::geteuid());
  EXPECT_EQ(made.st_gid, ::getegid());
  EXPECT_TRUE(zombies_of(::getpid()).empty());
  EXPECT_TRUE(child_process::all_members().empty());
}

// One command lowers the file-lock limit of its keeper, another the
// program's own (as any process of the user may): containers started later
// still hold whatever their commands start (two thousand orphans of the
// keeper among it) when they kill their keepers, a keeper whose limit was
// lowered is never taken for what a lost one kept, and no zombie is left.
// The lock limit's own mark is then spent: only what stays in the command's
// process group is found, and the end says not everything could be.
TEST_P(ContainerWay, HoldsAfterACommandLowersALockLimit) {
  const std::string failures = in_own_program([&] {
    Failures f;
    auto lowers_its_keeper = child_process::start(
        held("prlimit --pid $PPID --locks=0:0 && echo lowered > '" + (dir / "keeper").string() + "'; exec sleep 1000"));
    f.check(lowers_its_keeper.has_value(), "the first command did not start");
    if (!lowers_its_keeper) return f.text;
    f.check(wait_for_line(dir / "keeper"), "its keeper's limit was not lowered");
    // A command that kills its keeper (in a PID namespace it cannot) and leaves helpers.
    auto breaks_out = [&](const std::string& name, const std::string& also) {
      const fs::path go = dir / (name + ".go");
      auto started = child_process::start(held(also + leave_command("setsid", dir / name) + "; " + once_started(go) +
                                               "kill -9 $PPID; echo on > '" + (dir / (name + ".on")).string() +
                                               "'; exec sleep 1000"));
      if (!started) return std::unique_ptr<child_process::Process>();
      say_started(go);
      return std::move(*started);
    };
    auto first = breaks_out("before", "");
    f.check(first != nullptr, "the container before did not start");
    if (!first) return f.text;
    const pid_t first_helper = wait_for_pid(dir / "before");
    f.check(wait_for_line(dir / "before.on"), "the command before did not go on");
    first->end(rt::Duration::zero());
    f.check(first->lost() == !is(Confinement::PidNamespace), "the container before was lost: " +
                                                                  std::to_string(first->lost()));
    f.check(first_helper > 0 && !running(first_helper), "the helper of the container before runs");
    f.check(!(*lowers_its_keeper)->ended() && !(*lowers_its_keeper)->members().empty(),
            "the keeper whose limit was lowered was taken for the lost one's");

    rt::ManualClock clock;
    auto lowers_the_program = child_process::capture(
        held("prlimit --pid " + std::to_string(::getpid()) + " --locks=0:0"), {}, clock);
    f.check(lowers_the_program.has_value(), "the command lowering the program's limit did not start");
    if (is(Confinement::PidNamespace)) {
      // It cannot even name the program; the program's limit is lowered all the same.
      f.check(lowers_the_program && lowers_the_program->exit_code() != 0, "a command reached the program from its namespace");
      struct rlimit none {0, 0};
      ::setrlimit(RLIMIT_LOCKS, &none);
    } else {
      f.check(lowers_the_program && lowers_the_program->exit_code() == 0, "the program's limit was not lowered");
    }
    auto later = breaks_out("after", "'" + codex_test::fake_codex().string() + "' orphans 2000 '" +
                                         (dir / "orphans").string() + "'; ");
    f.check(later != nullptr, "the container after did not start");
    if (!later) return f.text;
    const auto orphans = pids_in(dir / "orphans");
    f.check(orphans.size() == 2000, std::to_string(orphans.size()) + " orphans started");
    const pid_t later_helper = wait_for_pid(dir / "after");
    f.check(wait_for_line(dir / "after.on"), "the command after did not go on");
    const bool spent = is(Confinement::LockLimit);
    f.check(later->confinement() == (spent ? Confinement::Unmarked : GetParam()),
            "the container after was held as " + name_of(later->confinement()));
    later->end(rt::Duration::zero());
    f.check(std::count_if(orphans.begin(), orphans.end(), running) == 0, "orphans of the container after run");
    for (pid_t orphan : orphans) {
      if (running(orphan)) ::kill(orphan, SIGKILL);
    }
    // A helper that left the group carries no mark the program can still see.
    f.check(running(later_helper) == spent, "the helper of the container after runs: " +
                                                std::to_string(running(later_helper)));
    f.check(later->all_ended() == !spent, "the container after says all ended: " + std::to_string(later->all_ended()));
    // Ended from outside, it is still reaped here.
    if (running(later_helper)) ::kill(later_helper, SIGKILL);
    f.check(test_support::wait_until([&] { return !running(later_helper); }), "the helper after outlived SIGKILL");

    (*lowers_its_keeper)->end(rt::Duration::zero());
    f.check(!(*lowers_its_keeper)->lost(), "the container that lowered its keeper's limit was lost");
    f.check(test_support::wait_until([] { return zombies_of(::getpid()).empty(); }),
            std::to_string(zombies_of(::getpid()).size()) + " zombies are left");
    return f.text;
  });
  EXPECT_EQ(failures, "");
}

// A command that stops its keeper and leaves a helper running, at once or
// once the container holds it: the call ends at the command's own end,
// without its limit passing, with the helper, and says the container broke
// (a start that the stop overtook says it was lost). In a PID namespace the
// keeper cannot be stopped from inside.
TEST_P(ContainerWay, ACommandThatStopsItsKeeperEndsWhole) {
  for (bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "once held");
    const auto go = dir / (at_once ? "go-now" : "go-later");
    if (at_once) std::ofstream(go) << "go\n";
    const auto pidfile = dir / (at_once ? "now" : "later");
    rt::ManualClock clock;
    auto pending = std::async(std::launch::async, [&] {
      return child_process::capture(held("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; kill -STOP $PPID; " +
                                         leave_command("setsid", pidfile) + "; echo done"),
                                    {.limit = std::chrono::seconds(60)}, clock);
    });
    pid_t helper = 0;
    if (!at_once) {
      ASSERT_TRUE(test_support::wait_until([] { return !child_process::all_members().empty(); }));
      std::ofstream(go) << "go\n";
      helper = wait_for_pid(pidfile);
      ASSERT_GT(helper, 0);
    }
    const bool answered = pending.wait_for(test_support::kHangBound) == std::future_status::ready;
    // Ended at once, the command may not have come to its helper.
    if (at_once && answered) std::ifstream(pidfile) >> helper;
    if (!answered) {
      // Let the call end, so that the test can.
      for (pid_t p : child_process::all_members()) ::kill(parent_of(p), SIGCONT);
      clock.advance(std::chrono::seconds(60));
      clock.advance(child_process::kEndGrace);
    }
    auto ran = pending.get();
    EXPECT_TRUE(answered) << "the call waited for its limit";
    if (ran) {
      EXPECT_EQ(ran->output, "done\n");
      EXPECT_EQ(ran->lost, !is(Confinement::PidNamespace));
      EXPECT_TRUE(ran->all_ended);
      EXPECT_FALSE(ran->timed_out);
    } else {
      EXPECT_TRUE(at_once && !is(Confinement::PidNamespace)) << "the start failed: " << ran.error().error;
      EXPECT_EQ(ran.error().step, LaunchError::Step::Lost);
      EXPECT_TRUE(ran.error().all_ended);
    }
    if (helper > 0) EXPECT_FALSE(running(helper));
    EXPECT_TRUE(zombies_of(::getpid()).empty());
    EXPECT_TRUE(child_process::all_members().empty());
    if (helper > 0 && running(helper)) ::kill(helper, SIGKILL);
  }
}

// Each start takes the first way that is offered and that the system gives
// then, best first, asked afresh each time: a group below the delegated one,
// else namespaces of its own, else the lock limit; a folder that is no group
// falls to the next, and with the program's own lock limit spent the last
// holds by the child's group alone.
TEST(ChildProcess, EachStartTakesTheBestWayOfferedThen) {
  const bool cgroups = machine_has(Confinement::Cgroup);
  const bool namespaces = machine_has(Confinement::PidNamespace);
  const auto delegated = child_process::SystemProbe().cgroup_parent();
  test_support::TempDir not_a_group;
  const Confinement after_group = namespaces ? Confinement::PidNamespace : Confinement::LockLimit;
  const struct {
    const char* offered;
    std::optional<fs::path> cgroup;
    bool namespaces;
    Confinement held;
  } rows[] = {
      {"a delegated group and namespaces", delegated, true, cgroups ? Confinement::Cgroup : after_group},
      {"namespaces", std::nullopt, true, after_group},
      {"a folder that is no group and namespaces", not_a_group.path(), true, after_group},
      {"a folder that is no group", not_a_group.path(), false, Confinement::LockLimit},
      {"nothing", std::nullopt, false, Confinement::LockLimit},
      {"a delegated group", delegated, false, cgroups ? Confinement::Cgroup : Confinement::LockLimit},
  };
  // One probe, its answers changed between starts.
  test_support::SetProbe probe;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offered);
    probe.cgroup = row.cgroup;
    probe.namespaces = row.namespaces;
    auto launch = shell("echo held");
    launch.probe = &probe;
    auto child = child_process::start(launch);
    ASSERT_TRUE(child);
    EXPECT_EQ(name_of((*child)->confinement()), name_of(row.held));
    EXPECT_EQ(read_all((*child)->output.get()), "held\n");
    EXPECT_EQ(exit_code_of(**child), 0);
  }
  EXPECT_TRUE(fs::is_empty(not_a_group.path())) << "what was tried as a group is removed";
  const std::string spent = in_own_program([&] {
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_LOCKS, &none);
    probe.cgroup.reset();
    probe.namespaces = false;
    auto launch = shell("true");
    launch.probe = &probe;
    auto child = child_process::start(launch);
    return child && (*child)->confinement() == Confinement::Unmarked ? std::string() : std::string("not unmarked");
  });
  EXPECT_EQ(spent, "");
  // Namespaces the keeper cannot make its own (a program that changed its
  // user is undumpable: its /proc files are root's, its ids cannot be
  // mapped) give way to the next, and the command still runs.
  if (namespaces && ::geteuid() == 0) {
    const std::string refused = in_own_program([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return std::string("no drop");
      probe.cgroup.reset();
      probe.namespaces = true;
      auto launch = shell("echo ran");
      launch.probe = &probe;
      auto child = child_process::start(launch);
      if (!child) return std::string("no start");
      const std::string out = read_all((*child)->output.get());
      return (*child)->confinement() == Confinement::LockLimit && out == "ran\n"
                 ? std::string()
                 : "held as " + name_of((*child)->confinement()) + ", said " + out;
    });
    EXPECT_EQ(refused, "");
  }
}

// The program's users are not root: for a user without privileges the best
// way the system gives such a user (here a user and PID namespace, when the
// system lets users make them) holds what the command starts, also after a
// command lowered the program's lock limit and when the command kills its
// keeper, and the command keeps the user's own ids and makes the user's
// files.
TEST(ChildProcess, AUserWithoutPrivilegesIsHeldAsWell) {
  if (::geteuid() != 0) GTEST_SKIP() << "every other test runs without privileges already";
  // A folder the user may write, its way there open too.
  char folder[] = "/tmp/plinva-user-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const fs::path dir = folder;
  fs::permissions(dir, fs::perms::all);
  // The build tree may lie in a folder only its owner may enter.
  const fs::path agent = dir / "fake_codex";
  fs::copy_file(codex_test::fake_codex(), agent);
  fs::permissions(agent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const uid_t user = 65534;  // nobody
  const std::string failures = in_own_program([&] {
    Failures f;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) return std::string("no drop");
    // As a user's own program is: a change of user makes a process undumpable, its /proc root's.
    ::prctl(PR_SET_DUMPABLE, 1);
    const bool namespaces = child_process::SystemProbe().namespaces_open();
    rt::ManualClock clock;
    (void)child_process::capture(shell("prlimit --pid " + std::to_string(::getpid()) + " --locks=0:0"), {}, clock);
    auto launch = shell(leave_command("setsid", dir / "helper", false, agent) + "; id -u; echo made > '" + (dir / "made").string() +
                        "'; " + once_started(dir / "go") + "kill -9 $PPID; exec sleep 1000");
    launch.own_group = true;
    auto child = child_process::start(launch);
    if (!child) return std::string("no start");
    say_started(dir / "go");
    const Confinement way = (*child)->confinement();
    f.check(!namespaces || way == Confinement::PidNamespace || way == Confinement::Cgroup,
            "held as " + name_of(way) + " though the system lets users make namespaces");
    const pid_t helper = wait_for_pid(dir / "helper");
    f.check(helper > 0 && contains((*child)->members(), helper), "the helper is no member");
    f.check(wait_for_line(dir / "made"), "the command made no file");
    struct stat made {};
    f.check(::stat((dir / "made").c_str(), &made) == 0 && made.st_uid == user && made.st_gid == user,
            "the file is not the user's");
    (*child)->end(rt::Duration::zero());
    f.check(read_all((*child)->output.get()) == std::to_string(user) + "\n", "the command's id is not the user's");
    f.check(helper > 0 && !running(helper), "the helper runs");
    f.check((*child)->all_ended(), "not everything was ended");
    f.check(test_support::wait_until([] { return zombies_of(::getpid()).empty(); }), "zombies are left");
    if (helper > 0 && running(helper)) ::kill(helper, SIGKILL);
    return f.text;
  });
  fs::remove_all(dir);
  EXPECT_EQ(failures, "");
}

}  // namespace
