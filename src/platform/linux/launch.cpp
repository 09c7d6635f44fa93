#include "platform/linux/launch.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/core.h>
#include <sstream>

#include "base/fs_util.hpp"
#include "base/unicode_text.hpp"
#include "platform/desktop_entry_format.hpp"

namespace platform::linux_launch {

Result<std::filesystem::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return fail("No home folder to keep the login entry in");
}

std::string desktop_entry(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
  namespace format = desktop_entry_format;
  std::string exec = format::exec_argument(program);
  for (const auto& arg : args) exec += " " + format::exec_argument(arg);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      desktop_entry_format::string_value(name), exec);
}

Status XdgAutostart::enable() {
  if (auto made = fs_util::make_dirs(entry_.parent_path(), 0755); !made) {
    return fail(fmt::format("Cannot create {}: {}", entry_.parent_path().string(), made.error()));
  }
  if (auto written = fs_util::atomic_write(entry_, desktop_entry(name_, program_, args_), 0644); !written) {
    return fail(fmt::format("Cannot write {}: {}", entry_.string(), written.error()));
  }
  return {};
}

Status XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec) return fail(fmt::format("Cannot remove {}: {}", entry_.string(), ec.message()));
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  auto text = fs_util::read_file_if_exists(entry_, 1 << 20);
  if (!text) return fail(text.error());
  if (!*text) return false;
  std::istringstream lines(**text);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key = unicode_text::trim(std::string_view(line).substr(0, eq));
    std::string_view value = unicode_text::trim(std::string_view(line).substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

Status ExecRelauncher::relaunch() {
  std::vector<char*> argv;
  argv.reserve(args_.size() + 1);
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The new start opens its own connections; nothing of this one leaks into it.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::execv(program_.c_str(), argv.data());
  return fail(fmt::format("Cannot start {} again: {}", program_, std::strerror(errno)));
}

}  // namespace platform::linux_launch
