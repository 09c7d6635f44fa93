#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// A fresh directory under the test run's private root, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The root that HOME and the XDG directories point into for this test process.
const std::filesystem::path& sandbox_root();

// Removes everything inside `dir` and keeps the directory (a test's fresh start
// in the configuration directory that the process shares).
void empty_directory(const std::filesystem::path& dir);

// Reads a whole file; empty when missing.
std::string slurp(const std::filesystem::path& path);

// An environment variable of the test process set for a scope, and put back
// as it was at its end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace test_support
