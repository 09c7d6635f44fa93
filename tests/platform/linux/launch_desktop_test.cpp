// The running program started at login and started again: the General page's
// "start at login" switch writes the desktop's login entry, and a restart
// brings the program back up in the same process.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/dictation_desktop.hpp"

namespace {

using test_support::DictationDesktop;

TEST(Launch, StartAtLoginWritesTheLoginEntryAndRestartBringsTheProgramBack) {
  DictationDesktop desktop;
  auto error = desktop.start(DictationDesktop::base_config());
  if (desktop.skipped()) GTEST_SKIP() << error;
  ASSERT_EQ(error, "");

  EXPECT_EQ(desktop.invoke("autostart|is_enabled"), "ok false") << desktop.diagnostics();
  EXPECT_EQ(desktop.invoke("autostart|enable"), "ok null") << desktop.diagnostics();
  EXPECT_EQ(desktop.invoke("autostart|is_enabled"), "ok true") << desktop.diagnostics();
  const auto folder = desktop.user_config_home() / "autostart";
  std::vector<std::filesystem::path> entries;
  for (const auto& item : std::filesystem::directory_iterator(folder)) entries.push_back(item.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].extension(), ".desktop");
  const std::string entry = test_support::slurp(entries[0]);
  const std::string program = std::filesystem::canonical(PLINVA_EXECUTABLE).string();
  EXPECT_NE(entry.find("\nExec=\"" + program + "\" \"--autostart\"\n"), std::string::npos) << entry;
  EXPECT_EQ(desktop.invoke("autostart|disable"), "ok null") << desktop.diagnostics();
  EXPECT_FALSE(std::filesystem::exists(entries[0]));

  ASSERT_EQ(desktop.count_probe_lines("event main backend-ready"), 1u) << desktop.diagnostics();
  ASSERT_TRUE(desktop.send_invoke("process|restart"));
  ASSERT_TRUE(desktop.wait_for([&] { return desktop.count_probe_lines("event main backend-ready") == 2; }))
      << desktop.diagnostics();
  EXPECT_TRUE(desktop.program_running());
  // The new start serves the pages.
  EXPECT_EQ(desktop.invoke("autostart|is_enabled"), "ok false") << desktop.diagnostics();
}

}  // namespace
