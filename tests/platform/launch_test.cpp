// The shell's start-at-login and restart commands on the platform's facilities.
#include "platform/launch.hpp"

#include <gtest/gtest.h>

#include "platform/fake/launch.hpp"

namespace {

using platform::run_launch_command;

TEST(LaunchCommands, AutostartCommandsReachTheFacility) {
  platform::fake::FakeAutostart autostart;
  auto run = [&](std::string_view command) { return run_launch_command(command, &autostart, nullptr, {}); };
  EXPECT_EQ(run("autostart|is_enabled"), Result<std::string>("false"));
  EXPECT_EQ(run("autostart|enable"), Result<std::string>("null"));
  EXPECT_EQ(run("autostart|is_enabled"), Result<std::string>("true"));
  EXPECT_EQ(run("autostart|disable"), Result<std::string>("null"));
  EXPECT_EQ(run("autostart|is_enabled"), Result<std::string>("false"));

  autostart.fail_next("Cannot write the entry: disk full");
  auto failed = run("autostart|enable");
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), "Cannot write the entry: disk full");
  EXPECT_EQ(run("autostart|is_enabled"), Result<std::string>("false"));
}

TEST(LaunchCommands, RestartMarksTheRequestThenEndsTheLoop) {
  platform::fake::FakeRelauncher relauncher;
  bool requested_at_exit = false;
  int exits = 0;
  auto answer = run_launch_command("process|restart", nullptr, &relauncher, [&] {
    requested_at_exit = relauncher.requested();
    ++exits;
  });
  EXPECT_EQ(answer, Result<std::string>("null"));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(requested_at_exit);
  EXPECT_EQ(relauncher.relaunches(), 0);  // the program's entry does that once the shell closed
}

TEST(LaunchCommands, AnAbsentFacilityIsNotAvailableAndOtherCommandsAreNotTheirs) {
  for (std::string_view command : {"autostart|enable", "autostart|disable", "autostart|is_enabled", "process|restart"}) {
    auto answer = run_launch_command(command, nullptr, nullptr, {});
    ASSERT_TRUE(answer) << command;
    ASSERT_FALSE(*answer) << command;
    EXPECT_EQ(answer->error(), "Command " + std::string(command) + " is not available on this platform");
  }
  platform::fake::FakeAutostart autostart;
  platform::fake::FakeRelauncher relauncher;
  for (std::string_view command : {"process|exit", "autostart|other", "window|show", "autostart"}) {
    EXPECT_FALSE(run_launch_command(command, &autostart, &relauncher, {})) << command;
  }
  EXPECT_FALSE(relauncher.requested());
}

}  // namespace
