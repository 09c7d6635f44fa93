// The tests' own launcher (test_support::Child) leaves nothing running once a
// test is over: what its program started ends with it, whether it ignores
// SIGTERM, outlives the program or left the program's group while the
// program ran; a process outside the family is left alone. A test that
// crashes takes its programs along.
#include "support/process_family.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/desktop_session.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace {

TEST(TestChildren, WhatATestsProgramStartedEndsWithIt) {
  struct Case {
    const char* name;
    const char* script;  // writes the helper's pid to $1
  };
  const Case cases[] = {
      {"a helper that ignores SIGTERM, like the program",
       "trap '' TERM; sleep 1000 & echo $! > \"$1\"; wait"},
      {"a helper the program left behind when it ended", "sleep 1000 & echo $! > \"$1\""},
      {"a helper that left the program's group", "setsid sleep 1000 & echo $! > \"$1\"; wait"},
      {"a helper below a helper that ignores SIGTERM",
       "(trap '' TERM; sleep 1000 & echo $! > \"$1\"; wait) & wait"},
  };
  // Not of the family: started by the test itself, in the test's group.
  pid_t bystander = -1;
  char sleep_arg[] = "sleep", seconds[] = "1000";
  char* bystander_argv[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawnp(&bystander, "sleep", nullptr, nullptr, bystander_argv, environ), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto pidfile = dir.path() / "helper.pid";
    pid_t helper = 0;
    {
      test_support::Child program({"/bin/sh", "-c", c.script, "sh", pidfile.string()}, {},
                                  (dir.path() / "program.log").string());
      ASSERT_GT(program.pid(), 0);
      helper = codex_test::wait_for_pid(pidfile);
      ASSERT_GT(helper, 0);
      ASSERT_TRUE(codex_test::running(helper));
      // Short: whether SIGTERM or SIGKILL ends the helper, it must end.
      program.stop(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(codex_test::running(helper)) << "the helper still runs after the test's end of its program";
    if (codex_test::running(helper)) ::kill(helper, SIGKILL);
  }
  EXPECT_TRUE(codex_test::running(bystander)) << "a process outside the family was ended";
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

// An abort runs no destructor: the program must not outlive the test.
TEST(TestChildren, ATestsProgramEndsWhenTheTestCrashes) {
  test_support::TempDir dir;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    auto* program = new test_support::Child({"/bin/sleep", "1000"}, {}, (dir.path() / "program.log").string());
    const pid_t pid = program->pid();
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);  // as a crash would: nothing of the test ends it
  }
  ::close(report[1]);
  pid_t program = 0;
  const bool reported = ::read(report[0], &program, sizeof program) == static_cast<ssize_t>(sizeof program);
  ::close(report[0]);
  ASSERT_EQ(::waitpid(test, nullptr, 0), test);
  ASSERT_TRUE(reported);
  ASSERT_GT(program, 0);
  const bool ended = test_support::wait_until([&] { return !codex_test::running(program); });
  if (!ended) ::kill(program, SIGKILL);
  EXPECT_TRUE(ended) << "the crashed test's program still runs";
}

}  // namespace
