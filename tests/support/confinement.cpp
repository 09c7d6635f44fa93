#include "support/confinement.hpp"

#include <fstream>
#include <sstream>

namespace test_support {

using child_process::Confinement;

std::optional<std::filesystem::path> OneWay::cgroup_parent() {
  return way_ == Confinement::Cgroup ? child_process::SystemProbe().cgroup_parent() : std::nullopt;
}

bool OneWay::namespaces_open() {
  return way_ == Confinement::PidNamespace && child_process::SystemProbe().namespaces_open();
}

std::string name_of(Confinement way) {
  switch (way) {
    case Confinement::Cgroup:
      return "Cgroup";
    case Confinement::PidNamespace:
      return "PidNamespace";
    case Confinement::LockLimit:
      return "LockLimit";
    case Confinement::Unmarked:
      return "Unmarked";
  }
  return "?";
}

bool machine_has(Confinement way) {
  OneWay probe(way);
  child_process::Launch launch;
  launch.program = "/bin/true";
  launch.probe = &probe;
  auto child = child_process::start(launch);
  return child && (*child)->confinement() == way;
}

std::vector<pid_t> zombies_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent && state == 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace test_support
