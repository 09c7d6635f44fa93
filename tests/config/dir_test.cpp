#include "config/dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/edition.hpp"
#include "support/temp_dir.hpp"

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Points XDG_DATA_HOME at a fresh directory for one test.
class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::getenv("XDG_DATA_HOME");
    ::setenv("XDG_DATA_HOME", (tmp_ / "data").c_str(), 1);
  }
  void TearDown() override { ::setenv("XDG_DATA_HOME", saved_.c_str(), 1); }
  std::filesystem::path expected_dir() const { return tmp_ / "data" / std::string(edition::kFolderName); }

  test_support::TempDir tmp_;
  std::string saved_;
};

}  // namespace

TEST_F(ConfigDirTest, FirstCallCreatesPrivateDirectoryAndLaterCallsRestoreItsMode) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, expected_dir());
  EXPECT_EQ(mode_of(*dir), 0700u);
  ::chmod(dir->c_str(), 0755);
  ASSERT_TRUE(config::get_config_dir());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(ConfigDirTest, UncreatableDirectoryReportsBothPrefixes) {
  // A file where the parent directory should be makes creation fail even for root.
  std::filesystem::create_directories(tmp_.path());
  { std::ofstream(tmp_ / "data") << "x"; }
  auto dir = config::get_config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().rfind("Failed to create config directory: Failed to create private directory: ", 0), 0u)
      << dir.error();
}

TEST_F(ConfigDirTest, HardeningTightensConfigAndBackupsButNotLinksOrOtherEntries) {
  auto dir = *config::get_config_dir();
  auto write = [](const std::filesystem::path& p, mode_t mode) {
    std::ofstream(p) << "{}";
    ::chmod(p.c_str(), mode);
  };
  write(dir / "target.json", 0644);
  std::filesystem::create_symlink(dir / "target.json", dir / "config.json");
  std::filesystem::create_directories(dir / ".backups" / "sub.backup.json");
  ::chmod((dir / ".backups").c_str(), 0755);
  write(dir / ".backups" / "config_20250101.backup.json", 0644);
  write(dir / ".backups" / ".backup.json", 0644);
  write(dir / ".backups" / "notes.txt", 0644);
  ::chmod((dir / ".backups" / "sub.backup.json").c_str(), 0755);
  ::chmod(dir.c_str(), 0750);

  ASSERT_TRUE(config::harden_config_permissions(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "target.json"), 0644u);  // the link was not followed
  EXPECT_EQ(mode_of(dir / ".backups"), 0700u);
  EXPECT_EQ(mode_of(dir / ".backups" / "config_20250101.backup.json"), 0600u);
  EXPECT_EQ(mode_of(dir / ".backups" / ".backup.json"), 0600u);
  EXPECT_EQ(mode_of(dir / ".backups" / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(dir / ".backups" / "sub.backup.json"), 0755u);

  std::filesystem::remove(dir / "config.json");
  write(dir / "config.json", 0644);
  ASSERT_TRUE(config::harden_config_permissions(dir));
  EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
}
