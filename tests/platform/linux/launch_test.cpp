// The XDG login entry: what it starts, and how it is switched on and off.
#include "platform/linux/launch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace launch = platform::linux_launch;

std::string exec_line(const std::string& entry) {
  auto start = entry.find("\nExec=");
  if (start == std::string::npos) return {};
  start += 6;
  return entry.substr(start, entry.find('\n', start) - start);
}

struct ExecCase {
  std::string program;
  std::string expected;
};

TEST(XdgAutostart, TheEntryStartsTheProgramWithTheLoginFlagWhateverItsPath) {
  const std::vector<ExecCase> cases = {
      {"/usr/bin/plinva", R"("/usr/bin/plinva" "--autostart")"},
      {"/home/a b/Plinva App/plinva", R"("/home/a b/Plinva App/plinva" "--autostart")"},
      // A quote, a backquote, a dollar and a backslash are escaped inside the
      // quotes, the backslash once more for the file; a percent is no field code.
      {"/opt/x\"y`z$w\\v%u/p", R"("/opt/x\\"y\\`z\\$w\\\\v%%u/p" "--autostart")"},
  };
  for (const auto& c : cases) {
    auto entry = launch::desktop_entry("Plinva", c.program, {"--autostart"});
    EXPECT_EQ(exec_line(entry), c.expected) << c.program;
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("\nName=Plinva\n"), std::string::npos);
  }
  // A line break in the name cannot add a key.
  auto entry = launch::desktop_entry("A\nExec=evil", "/usr/bin/plinva", {});
  EXPECT_EQ(exec_line(entry), R"("/usr/bin/plinva")");
  EXPECT_NE(entry.find("Name=A\\nExec=evil\n"), std::string::npos);
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  test_support::TempDir dir;
  auto file = dir.path() / "config" / "autostart" / "app.test.desktop";
  launch::XdgAutostart autostart(file, "Plinva", "/usr/bin/plinva", {"--autostart"});
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
  EXPECT_TRUE(autostart.disable());  // nothing to remove

  ASSERT_TRUE(autostart.enable());  // the folder is made
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
  EXPECT_EQ(exec_line(test_support::slurp(file)), R"("/usr/bin/plinva" "--autostart")");
  ASSERT_TRUE(autostart.enable());  // again: the same entry
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
}

TEST(XdgAutostart, AnEntryTheDesktopSwitchedOffCountsAsOff) {
  test_support::TempDir dir;
  auto file = dir.path() / "app.test.desktop";
  launch::XdgAutostart autostart(file, "Plinva", "/usr/bin/plinva", {"--autostart"});
  for (std::string extra : {"Hidden=true", "X-GNOME-Autostart-enabled = false"}) {
    ASSERT_TRUE(autostart.enable());
    std::ofstream(file, std::ios::app) << extra << "\n";
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false)) << extra;
    // Switching it on again writes a fresh entry.
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(true)) << extra;
  }
}

TEST(XdgAutostart, EnableReportsAFolderThatCannotBeMade) {
  test_support::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  launch::XdgAutostart autostart(dir.path() / "file" / "autostart" / "a.desktop", "Plinva", "/usr/bin/plinva", {});
  auto enabled = autostart.enable();
  ASSERT_FALSE(enabled);
  EXPECT_NE(enabled.error().find("Cannot create"), std::string::npos) << enabled.error();
}

}  // namespace
