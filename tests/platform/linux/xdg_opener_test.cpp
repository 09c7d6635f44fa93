// The desktop's opener: the opening program is started with the target and
// its verdict waited for a while; a program that cannot start, or that says
// nothing opened the target, is an error answer.
#include "platform/linux/xdg_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <fstream>
#include <future>
#include <string>

#include "base/child_process.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

#include "support/confinement.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;

class XdgOpenerTest : public ::testing::Test {
 protected:
  // A stand-in for xdg-open that writes its one argument next to itself.
  fs::path fake_program() {
    fs::path program = dir_ / "fake-open";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"\n";
    ::chmod(program.c_str(), 0700);
    return program;
  }

  test_support::TempDir dir_;
  // The child's end is real: it is looked for on the real clock.
  rt::SystemClock clock_;
  rt::Runtime runtime_{clock_};
};

// True when this process has no child left, running or ended: the opener
// reaped what it started. Nothing is reaped by asking.
bool no_child_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST_F(XdgOpenerTest, StartsTheProgramWithTheTarget) {
  fs::path program = fake_program();
  platform::xdg::XdgOpener opener(runtime_, program.string());
  ASSERT_TRUE(opener.open("/some folder/with spaces"));
  fs::path out = program.string() + ".out";
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(out); }));
  EXPECT_EQ(test_support::slurp(out), "/some folder/with spaces");

  fs::remove(out);
  ASSERT_TRUE(opener.reveal("/records/a.png"));
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(out); }));
  EXPECT_EQ(test_support::slurp(out), "/records");
  // Both ended children were reaped.
  EXPECT_TRUE(test_support::wait_until(no_child_left));
}

TEST_F(XdgOpenerTest, AProgramThatCannotStartIsAnError) {
  platform::xdg::XdgOpener opener(runtime_, (dir_ / "no-such-program").string());
  auto opened = opener.open("/tmp");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");
}

// xdg-open's own verdict decides: an exit status other than 0 (nothing
// handles the folder, the handler failed) is an error; one still running
// when the bound passes runs the opening program itself, which opened.
TEST_F(XdgOpenerTest, TheOpeningProgramsVerdictIsWaitedFor) {
  struct Case {
    const char* name;
    const char* script;  // after "#!/bin/sh\n"
    bool runs_on;        // still running when the bound passes
    const char* error;   // empty: opened
  };
  const Case cases[] = {
      {"handed on", "exit 0\n", false, ""},
      {"nothing handles it", "exit 4\n", false, "ended with status 4"},
      {"no handler tool", "exit 3\n", false, "ended with status 3"},
      {"killed", "kill -9 $$\n", false, "was ended by signal 9"},
      {"runs the handler itself", "echo $$ > \"$0.pid\"\nexec sleep 60\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is on a clock only the test moves: a slow start is never taken for success.
    rt::ManualClock clock;
    rt::Runtime runtime(clock);
    fs::path program = dir_ / "verdict-open";
    fs::remove(program.string() + ".pid");
    std::ofstream(program, std::ios::trunc) << "#!/bin/sh\n" << c.script;
    ::chmod(program.c_str(), 0700);
    platform::xdg::XdgOpener opener(runtime, program.string());
    auto opened = std::async(std::launch::async, [&] { return opener.open("/some/folder"); });
    if (c.runs_on) {
      ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(program.string() + ".pid"); }));
      ASSERT_TRUE(clock.wait_for_sleepers_due_at(1, std::chrono::seconds(2), test_support::kHangBound));
      EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
          << "answered before the bound";
      clock.advance(std::chrono::seconds(2));
    }
    ASSERT_EQ(opened.wait_for(test_support::kHangBound), std::future_status::ready);
    auto result = opened.get();
    if (*c.error == '\0') {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
    if (c.runs_on) {
      const pid_t running = std::stoi(test_support::slurp(program.string() + ".pid"));
      ::kill(running, SIGKILL);
      ::waitpid(running, nullptr, 0);
    }
  }
}

// While a container lives the program may be the subreaper of what is
// orphaned below it, the opened programs' helpers among it: what they leave
// when they end is reaped all the same, so that two hundred opens leave no
// zombie, whichever way the container is held.
TEST_F(XdgOpenerTest, OpensWhileAContainerLivesLeaveNoZombie) {
  fs::path program = dir_ / "orphaning-open";
  // As openers do: it hands the target to a helper of its own and ends at once.
  std::ofstream(program) << "#!/bin/sh\nsleep 0.01 &\necho $! >> \"$0.orphans\"\n";
  ::chmod(program.c_str(), 0700);
  platform::xdg::XdgOpener opener(runtime_, program.string());
  for (auto way : test_support::kWays) {
    if (!test_support::machine_has(way)) continue;
    SCOPED_TRACE(test_support::name_of(way));
    fs::remove(program.string() + ".orphans");
    test_support::OneWay probe(way);
    child_process::Launch launch;
    launch.program = "/bin/sleep";
    launch.argv = {"sleep", "1000"};
    launch.probe = &probe;
    auto container = child_process::start(launch);
    ASSERT_TRUE(container);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(opener.open("/some/folder"));
    std::vector<pid_t> orphans;
    ASSERT_TRUE(test_support::wait_until([&] {
      std::ifstream in(program.string() + ".orphans");
      orphans.clear();
      for (pid_t pid = 0; in >> pid;) orphans.push_back(pid);
      return orphans.size() == 200;
    }));
    // Each has ended (a zombie of whoever took it).
    EXPECT_TRUE(test_support::wait_until([&] {
      return std::none_of(orphans.begin(), orphans.end(), [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        return std::getline(stat, line) && line.substr(line.rfind(')') + 2, 1) != "Z";
      });
    }));
    (*container)->end(rt::Duration::zero());
    EXPECT_TRUE(test_support::wait_until([] { return test_support::zombies_of(::getpid()).empty(); }))
        << test_support::zombies_of(::getpid()).size() << " zombies";
  }
}

}  // namespace
