// Every test binary starts here: HOME and the XDG directories point into a
// private temporary tree so that no test can touch the real home directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "rt/task.hpp"
#include "temp_dir.hpp"

namespace test_support {

namespace {
std::filesystem::path make_root() {
  std::string pattern = (std::filesystem::temp_directory_path() / "plinva-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  return made;
}
}  // namespace

const std::filesystem::path& sandbox_root() {
  static const std::filesystem::path root = make_root();
  return root;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = sandbox_root() / "tmp" / std::to_string(counter++);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace test_support

int main(int argc, char** argv) {
  const auto& root = test_support::sandbox_root();
  for (const char* sub : {"home", "data", "config", "cache", "state", "runtime"}) {
    std::filesystem::create_directories(root / sub);
  }
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  // Tests never reach a real proxy.
  for (const char* var : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::unsetenv(var);
  }
  ::setenv("NO_PROXY", "*", 1);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  rt::shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
