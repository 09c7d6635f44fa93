#include "support/bind_mount.hpp"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

bool enter_private_mount_namespace() {
  // A namespace belongs to a thread: entered by the only one, every thread
  // the tests start later is in it too.
  std::error_code ec;
  auto threads = std::distance(fs::directory_iterator("/proc/self/task", ec), fs::directory_iterator());
  if (ec || threads != 1) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // What is mounted here propagates nowhere.
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

BindMount::BindMount(const fs::path& source, const fs::path& target) : target_(target) {
  std::error_code ec;
  if (!fs::exists(target_, ec)) {
    if (fs::is_directory(source, ec)) {
      fs::create_directories(target_, ec);
    } else {
      fs::create_directories(target_.parent_path(), ec);
      std::ofstream{target_};
    }
    made_target_ = true;
  }
  if (::mount(source.c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_not_ = "cannot bind-mount " + source.string() + " at " + target_.string() + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
  std::error_code ec;
  if (made_target_) fs::remove(target_, ec);
}

}  // namespace test_support
