#pragma once
// Bind mounts for the tests of what a file is: made in the test process's own
// mount namespace where the system lets it enter one, so that a mount ends
// with the process however it ends, and unmounted when the test is done.
// Mounting needs the privilege to (the CI runs as root); where it is
// missing, a test skips with `why_not()`.
#include <filesystem>
#include <string>

namespace test_support {

// Called first in the test main while the process has one thread: the
// process leaves the machine's mount namespace for one of its own whose
// mounts reach no other. False where the system does not allow it.
bool enter_private_mount_namespace();

// `source` (a folder or a file) bind-mounted at `target`, which is made
// (empty, of the source's kind) when missing, and left as it was found.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  explicit operator bool() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  bool made_target_ = false;
  std::string why_not_;
};

}  // namespace test_support
