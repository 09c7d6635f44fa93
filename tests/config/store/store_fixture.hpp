#pragma once
// A fresh configuration directory and config.json record for each store test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/dir.hpp"
#include "config/store/read_state.hpp"
#include "support/temp_dir.hpp"

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = config::get_config_dir();
    ASSERT_TRUE(dir) << dir.error();
    std::filesystem::remove_all(*dir);
    dir_ = *config::get_config_dir();
  }

  std::filesystem::path config_file() const { return dir_ / "config.json"; }

  void write(const std::filesystem::path& path, const std::string& text) const {
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string fixture(const std::string& name) {
    return test_support::slurp(std::string(PLINVA_TEST_FIXTURES_DIR) + "/config/" + name);
  }

  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  // config.json's own record, for the tests of the writer and the read state.
  config::ConfigFile file_;
  std::filesystem::path dir_;
};
