#pragma once
// Control groups (version 2) for the containers of base/child_process: the
// program's own group, where the desktop's service manager lets it make
// groups below it, and one group per container. The kernel ends a group
// whole, whatever its processes do to their parents, groups, sessions or
// limits; a process leaves it only by writing into the group tree itself.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fs_util.hpp"
#include "base/result.hpp"

namespace cgroup {

// The folder of this process's own group when this process may make groups
// below it and move processes into them: on the cgroup2 mount, the folder and
// its cgroup.procs writable by this process (a systemd user session delegates
// the user's part of the tree to the user). None without one.
std::optional<std::filesystem::path> own_writable_group();

// One container's group, made below a writable group. Thread-safe, except
// `remove`, which its owner calls once the container has ended: the files
// are opened once and each read or write of them is whole.
class Group {
 public:
  // The group `name` below `parent`, with every file a container needs.
  static Result<std::unique_ptr<Group>> make(const std::filesystem::path& parent, const std::string& name);
  // Removes the group when nothing is in it any more.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Its cgroup.procs, open for writing: the process that writes "0" to it
  // joins the group.
  int join_fd() const { return join_.get(); }
  // The parent's cgroup.procs and folder and this group's name there: for a
  // keeper that leaves its group and removes it at its own end.
  int parent_join_fd() const { return parent_join_.get(); }
  int parent_dir_fd() const { return parent_dir_.get(); }
  const std::string& name() const { return name_; }
  // Its cgroup.events: poll() reports POLLPRI at each change once it has
  // been read.
  int events_fd() const { return events_.get(); }

  // Whether any process is in it (a zombie is no longer).
  bool populated() const;
  // SIGKILL to every process in it, also one forked while the kill goes on.
  bool kill() const;
  // The processes in it now.
  std::vector<pid_t> members() const;
  // Removes the group; false while a process is in it.
  bool remove();

 private:
  Group() = default;
  std::filesystem::path path_;
  std::string name_;
  fs_util::UniqueFd join_, events_, kill_, parent_join_, parent_dir_;
  std::atomic<bool> removed_{false};
};

}  // namespace cgroup
