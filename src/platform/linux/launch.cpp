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

namespace platform::linux_launch {

namespace {

// A word of the Exec key: always quoted, so spaces and reserved characters in
// a path stay one argument; '%' is doubled so it is no field code.
std::string exec_word(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// A string value of the entry file escapes its backslashes once more, and may
// not hold a line break.
std::string entry_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  std::size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

Result<std::filesystem::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && *config == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::filesystem::path(home) / ".config" / "autostart";
  return fail("No home folder to keep the login entry in");
}

std::string desktop_entry(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
  std::string exec = exec_word(program);
  for (const auto& arg : args) exec += " " + exec_word(arg);
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      entry_value(name), entry_value(exec));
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
    std::string key = trimmed(line.substr(0, eq));
    std::string value = trimmed(line.substr(eq + 1));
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
