// The tray icon's folders in the runtime folder: a run that was killed
// leaves its own, which the next start removes; the folders of runs still
// going, and whatever is not such a folder, stay.
#include "platform/linux/tray_indicator.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A process of this program's name that lives until it is killed.
pid_t running_copy() {
  pid_t pid = ::fork();
  if (pid == 0) {
    while (true) ::pause();
  }
  return pid;
}

// A pid no process holds now.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(TrayIconFolders, OnlyTheFoldersOfRunsThatEndedGo) {
  test_support::TempDir runtime;
  const std::string dir = runtime.path().string();
  const pid_t alive = running_copy();
  ASSERT_GT(alive, 0);
  struct Case {
    const char* name;
    std::string folder;
    bool stays;
  };
  const Case cases[] = {
      {"this run", platform::gtk::icon_folder(dir, ::getpid()), true},
      {"a run still going", platform::gtk::icon_folder(dir, alive), true},
      {"a killed run", platform::gtk::icon_folder(dir, ended_pid()), false},
      {"a pid another program holds now", platform::gtk::icon_folder(dir, 1), false},
      {"not a pid", dir + "/plinva-tray-x1", true},
      {"another program's folder", dir + "/other-tray-1", true},
  };
  for (const Case& c : cases) {
    fs::create_directory(c.folder);
    std::ofstream(c.folder + "/plinva-tray.png") << "png";
  }
  // A link of the name leads nowhere the removal goes.
  const fs::path outside = runtime.path() / "outside";
  fs::create_directory(outside);
  std::ofstream(outside / "kept") << "kept";
  fs::create_directory_symlink(outside, platform::gtk::icon_folder(dir, ended_pid()));

  platform::gtk::remove_stale_icon_folders(dir);

  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.folder), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(outside / "kept"));
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
}

}  // namespace
