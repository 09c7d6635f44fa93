// Every test binary starts here: HOME and the XDG directories point into a
// private temporary tree so that no test can touch the real home directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "bind_mount.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/task.hpp"
#include "temp_dir.hpp"

int main(int argc, char** argv) {
  // First, while the process has one thread: the mounts a test makes end with it.
  (void)test_support::enter_private_mount_namespace();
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
  // A job a test left on the pool (a recognition abandoned by its time limit)
  // ends here, while the statics it uses (the inference runtime, the feature
  // tables) still exist; the pool's own static would join it after they died.
  rt::blocking_pool().shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return rc;
}
