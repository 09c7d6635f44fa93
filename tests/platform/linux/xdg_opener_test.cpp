// The desktop's opener: the opening program is started with the target and
// not waited for; a program that cannot start is an error answer.
#include "platform/linux/xdg_opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>

#include "rt/clock.hpp"
#include "rt/runtime.hpp"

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

}  // namespace
