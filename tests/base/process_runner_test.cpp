#include "base/process_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::kHangBound;

TEST(ProcessRunnerTest, CollectsOutputAndExitCode) {
  process_runner::SystemRunner runner;
  auto out = runner.run("sh", {"-c", "printf 'Mute: no'; echo oops >&2; exit 3"}, kHangBound);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->stdout_text, "Mute: no");
  EXPECT_EQ(out->stderr_text, "oops\n");
  // Arguments are passed as they are, never through a shell.
  auto literal = runner.run("echo", {"$HOME; rm -rf /"}, kHangBound);
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->stdout_text, "$HOME; rm -rf /\n");
}

TEST(ProcessRunnerTest, KillsAProgramThatOutlivesItsLimit) {
  process_runner::SystemRunner runner;
  // The programs outlive the hang bound by far, so a run that ends within it
  // was ended by its limit.
  for (const char* script : {"sleep 120", "exec >/dev/null 2>&1; sleep 120"}) {
    auto began = std::chrono::steady_clock::now();
    auto out = runner.run("sh", {"-c", script}, 200ms);
    ASSERT_FALSE(out) << script;
    EXPECT_EQ(out.error(), "sh timed out after 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - began, kHangBound) << script;
  }
}

// A helper the program starts that leaves its group and holds its output
// neither holds the run nor outlives it.
TEST(ProcessRunnerTest, EndsAtTheProgramsEndWithWhatItStarted) {
  test_support::TempDir dir;
  process_runner::SystemRunner runner;
  auto out = runner.run("sh", {"-c", codex_test::leave_command("setsid", dir / "pid") + "; echo done"}, kHangBound);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "done\n");
  EXPECT_FALSE(codex_test::running(codex_test::wait_for_pid(dir / "pid")));
}

TEST(ProcessRunnerTest, MissingProgramFailsToStart) {
  process_runner::SystemRunner runner;
  auto out = runner.run("plinva-no-such-program", {}, 1000ms);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("Failed to start plinva-no-such-program"), std::string::npos);
}

}  // namespace
