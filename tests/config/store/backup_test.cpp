#include "config/store/backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <regex>

#include "base/logging.hpp"
#include "store_fixture.hpp"

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void set_mtime(const std::filesystem::path& path, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  ::lutimes(path.c_str(), times);
}

TEST_F(StoreTest, BackupKeepsTheTextAsReadOwnerOnly) {
  const std::string text = "{\n  \"b\": 1,   \"a\": [ ]\n}\n";
  ::umask(0);
  auto path = config::backup_config_before_migration(text, 2);
  ::umask(022);
  ASSERT_TRUE(path) << path.error();
  EXPECT_TRUE(std::regex_match(path->filename().string(), std::regex(R"(config\.v2\.\d{8}_\d{6}\.backup\.json)")))
      << *path;
  EXPECT_EQ(test_support::slurp(*path), text);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(dir_ / ".backups"), 0700u);
}

TEST_F(StoreTest, BackupsInOneSecondGetTheirOwnNames) {
  auto first = config::backup_config_before_migration("one", 1);
  auto second = config::backup_config_before_migration("two", 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(test_support::slurp(*first), "one");
  EXPECT_EQ(test_support::slurp(*second), "two");
  for (const auto& name : names_in(dir_ / ".backups")) EXPECT_TRUE(name.ends_with(".backup.json")) << name;
}

TEST_F(StoreTest, PruningKeepsTheTenNewestBackups) {
  auto backups = dir_ / ".backups";
  std::filesystem::create_directories(backups);
  ::chmod(backups.c_str(), 0755);
  // Eleven older backups, oldest first; a note, a bare ".backup.json" and a
  // directory that counts but cannot be removed as a file.
  for (int i = 0; i < 10; ++i) {
    auto p = backups / ("config.v1.2024010" + std::to_string(i) + "_000000.backup.json");
    write(p, "old");
    set_mtime(p, 1'700'000'000 + i * 100);
  }
  write(backups / "notes.txt", "keep me");
  set_mtime(backups / "notes.txt", 1);
  write(backups / ".backup.json", "bare");
  set_mtime(backups / ".backup.json", 1'600'000'000);
  std::filesystem::create_directory(backups / "dir.backup.json");
  set_mtime(backups / "dir.backup.json", 1'500'000'000);
  // A link is removed itself, never what it points to.
  write(dir_ / "outside.txt", "outside");
  std::filesystem::create_symlink(dir_ / "outside.txt", backups / "link.backup.json");
  set_mtime(backups / "link.backup.json", 1'400'000'000);

  logging::Capture capture;
  ASSERT_TRUE(config::backup_config_before_migration("new", 2));
  EXPECT_EQ(mode_of(backups), 0700u);

  auto names = names_in(backups);
  std::vector<std::string> backup_names;
  for (const auto& n : names) {
    if (n.ends_with(".backup.json")) backup_names.push_back(n);
  }
  // 10 old + bare + dir + link + new = 14; the four oldest go, the directory stays.
  EXPECT_EQ(backup_names.size(), 11u);
  EXPECT_TRUE(std::count(names.begin(), names.end(), "notes.txt"));
  EXPECT_TRUE(std::count(names.begin(), names.end(), "dir.backup.json"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), ".backup.json"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), "link.backup.json"));
  EXPECT_FALSE(std::count(names.begin(), names.end(), "config.v1.20240100_000000.backup.json"));
  EXPECT_TRUE(std::count(names.begin(), names.end(), "config.v1.20240101_000000.backup.json"));
  EXPECT_EQ(test_support::slurp(dir_ / "outside.txt"), "outside");
  EXPECT_TRUE(capture.contains("[Config] Failed to remove old backup: "));
  EXPECT_TRUE(capture.contains("[Config] Backed up v2 config"));
}

}  // namespace
