#pragma once
// The ways a container of base/child_process is held, for the tests that run
// once for each way this machine has, and the zombies a test looks for.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.hpp"

namespace test_support {

// Offers one way only (for the lock limit, neither of the others), as far
// as the system has it.
class OneWay final : public child_process::ConfinementProbe {
 public:
  explicit OneWay(child_process::Confinement way) : way_(way) {}
  std::optional<std::filesystem::path> cgroup_parent() override;
  bool namespaces_open() override;

 private:
  child_process::Confinement way_;
};

// Answers as a test sets it, between starts too.
class SetProbe final : public child_process::ConfinementProbe {
 public:
  std::optional<std::filesystem::path> cgroup;
  bool namespaces = false;
  std::optional<std::filesystem::path> cgroup_parent() override { return cgroup; }
  bool namespaces_open() override { return namespaces; }
};

// The ways, best first, that the tests run for.
inline constexpr child_process::Confinement kWays[] = {child_process::Confinement::Cgroup,
                                                       child_process::Confinement::PidNamespace,
                                                       child_process::Confinement::LockLimit};

std::string name_of(child_process::Confinement way);
// Whether this machine holds a container in `way` when it is offered alone.
bool machine_has(child_process::Confinement way);

// The zombies among `parent`'s children now.
std::vector<pid_t> zombies_of(pid_t parent);

}  // namespace test_support
