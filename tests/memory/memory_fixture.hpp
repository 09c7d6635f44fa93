#pragma once
// A fresh configuration directory for each memory test, with small helpers to
// lay out and inspect files below it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/dir.hpp"
#include "support/temp_dir.hpp"

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = config::get_config_dir();
    ASSERT_TRUE(dir) << dir.error();
    std::filesystem::remove_all(*dir);
    root_ = *config::get_config_dir();
  }

  std::filesystem::path path(const std::string& relative) const { return root_ / relative; }

  // Writes a file below the root, creating its folders.
  void put(const std::string& relative, const std::string& bytes) const {
    std::filesystem::create_directories(path(relative).parent_path());
    std::ofstream(path(relative), std::ios::binary) << bytes;
  }

  std::string read(const std::string& relative) const { return test_support::slurp(path(relative)); }

  bool exists(const std::string& relative) const {
    struct stat st{};
    return ::lstat(path(relative).c_str(), &st) == 0;
  }

  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  std::filesystem::path root_;
};
