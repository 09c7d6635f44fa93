#include "config/dir.hpp"

#include <fmt/core.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"

namespace config {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace

Status create_private_dir(const std::filesystem::path& dir) {
  if (auto made = fs_util::make_dirs(dir, 0700); !made) {
    return fail(fmt::format("Failed to create private directory: {}", made.error()));
  }
  return {};
}

Status set_private_dir_permissions(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    return fail(fmt::format("Failed to set private directory permissions: {}", std::strerror(errno)));
  }
  return {};
}

Status set_private_file_permissions(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return fail(fmt::format("Failed to set private file permissions: {}", std::strerror(errno)));
  }
  return {};
}

Result<std::filesystem::path> get_config_dir() {
  auto base = data_home();
  if (!base) return fail("Failed to get home directory");
  std::filesystem::path dir = *base / std::string(edition::kFolderName);
  if (auto made = create_private_dir(dir); !made) {
    return fail(fmt::format("Failed to create config directory: {}", made.error()));
  }
  if (auto secured = set_private_dir_permissions(dir); !secured) {
    logging::warn("[Config] Failed to secure config directory permissions: {}", secured.error());
  }
  return dir;
}

Status harden_config_permissions(const std::filesystem::path& config_dir) {
  if (auto r = set_private_dir_permissions(config_dir); !r) return r;

  std::filesystem::path config_file = config_dir / "config.json";
  struct stat st{};
  if (::lstat(config_file.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(fmt::format("Failed to inspect config file permissions: {}", std::strerror(errno)));
  } else if (S_ISREG(st.st_mode)) {
    // A symbolic link is never followed: it may point outside the directory.
    if (auto r = set_private_file_permissions(config_file); !r) return r;
  }

  std::filesystem::path backups = config_dir / ".backups";
  std::error_code ec;
  if (!std::filesystem::is_directory(backups, ec)) return {};
  if (auto r = set_private_dir_permissions(backups); !r) return r;
  std::filesystem::directory_iterator it(backups, ec);
  if (ec) return fail(fmt::format("Failed to inspect config backups: {}", ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("Failed to inspect config backup: {}", ec.message()));
    auto status = it->symlink_status(ec);
    if (ec) return fail(fmt::format("Failed to inspect config backup type: {}", ec.message()));
    std::string name = it->path().filename().string();
    constexpr std::string_view kSuffix = ".backup.json";
    if (std::filesystem::is_regular_file(status) && name.size() >= kSuffix.size() && name.ends_with(kSuffix)) {
      if (auto r = set_private_file_permissions(it->path()); !r) return r;
    }
  }
  if (ec) return fail(fmt::format("Failed to inspect config backup: {}", ec.message()));
  return {};
}

}  // namespace config
