#include "base/cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/core.h>

#include "base/unicode_text.hpp"

namespace cgroup {

namespace {

namespace fs = std::filesystem;

// What a /proc listing of groups or mounts holds, bounded all the same.
constexpr std::size_t kListingBytes = 1u << 20;

// A mountinfo field as written: "\040" and the other octal escapes undone.
std::string unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto octal = field.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

// This process's group in the version 2 hierarchy ("0::" in /proc/self/cgroup).
std::optional<std::string> own_group_path() {
  auto text = fs_util::read_file("/proc/self/cgroup", kListingBytes);
  if (!text) return std::nullopt;
  for (const std::string_view line : unicode_text::split_lines(*text)) {
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

// The folder of `group` on a cgroup2 mount that shows it.
std::optional<fs::path> folder_of(const std::string& group) {
  auto text = fs_util::read_file("/proc/self/mountinfo", kListingBytes);
  if (!text) return std::nullopt;
  for (const std::string_view line : unicode_text::split_lines(*text)) {
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const auto tail = words(line.substr(dash + 3));
    if (tail.empty() || tail[0] != "cgroup2") continue;
    const auto head = words(line.substr(0, dash));
    if (head.size() < 5) continue;
    const std::string root = unescape(head[3]);
    const std::string mount_point = unescape(head[4]);
    // The mount shows the part of the tree below its root only.
    if (root == "/") return fs::path(mount_point + (group == "/" ? "" : group));
    if (group == root) return fs::path(mount_point);
    if (group.starts_with(root + "/")) return fs::path(mount_point + group.substr(root.size()));
  }
  return std::nullopt;
}

bool writable(const fs::path& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

Result<fs_util::UniqueFd> open_file(const fs::path& path, int flags) {
  fs_util::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

std::string read_whole(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (out.size() > kListingBytes) return out;
  }
}

}  // namespace

std::optional<fs::path> own_writable_group() {
  const auto group = own_group_path();
  if (!group || group->ends_with(" (deleted)")) return std::nullopt;
  auto folder = folder_of(*group);
  if (!folder || !writable(*folder) || !writable(*folder / "cgroup.procs")) return std::nullopt;
  return folder;
}

Result<std::unique_ptr<Group>> Group::make(const fs::path& parent, const std::string& name) {
  std::unique_ptr<Group> group(new Group());
  group->path_ = parent / name;
  group->name_ = name;
  if (::mkdir(group->path_.c_str(), 0755) != 0) {
    group->removed_ = true;
    return fail(fmt::format("cannot make {}: {}", group->path_.string(), std::strerror(errno)));
  }
  // A failure below removes the group again, with `group`.
  auto join = open_file(group->path_ / "cgroup.procs", O_WRONLY);
  if (!join) return fail(join.error());
  group->join_ = std::move(*join);
  auto events = open_file(group->path_ / "cgroup.events", O_RDONLY);
  if (!events) return fail(events.error());
  group->events_ = std::move(*events);
  // Without cgroup.kill (before Linux 5.14) a group cannot be ended at once.
  auto kill = open_file(group->path_ / "cgroup.kill", O_WRONLY);
  if (!kill) return fail(kill.error());
  group->kill_ = std::move(*kill);
  auto parent_join = open_file(parent / "cgroup.procs", O_WRONLY);
  if (!parent_join) return fail(parent_join.error());
  group->parent_join_ = std::move(*parent_join);
  auto parent_dir = open_file(parent, O_RDONLY | O_DIRECTORY);
  if (!parent_dir) return fail(parent_dir.error());
  group->parent_dir_ = std::move(*parent_dir);
  return group;
}

Group::~Group() { remove(); }

bool Group::populated() const {
  if (removed_) return false;
  // A group that cannot be read has gone: only an empty one can be removed.
  const std::string events = read_whole(events_.get());
  return events.find("populated 1") != std::string::npos;
}

bool Group::kill() const {
  ssize_t n;
  do {
    n = ::write(kill_.get(), "1", 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

std::vector<pid_t> Group::members() const {
  auto text = fs_util::read_file(path_ / "cgroup.procs", kListingBytes);
  std::vector<pid_t> out;
  if (!text) return out;
  long value = -1;
  for (char c : *text) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else if (value >= 0) {
      out.push_back(static_cast<pid_t>(value));
      value = -1;
    }
  }
  if (value >= 0) out.push_back(static_cast<pid_t>(value));
  return out;
}

bool Group::remove() {
  if (removed_) return true;
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return false;
  removed_ = true;
  return true;
}

}  // namespace cgroup
