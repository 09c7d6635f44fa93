#include "config/store/backup.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "config/dir.hpp"

namespace config {

namespace {

constexpr std::string_view kBackupSuffix = ".backup.json";

std::string errno_text() { return std::strerror(errno); }

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return fmt::format("{:%Y%m%d_%H%M%S}", tm);
}

// The temporary name never ends in ".backup.json", so a half-written copy is
// never counted or kept as a backup.
std::filesystem::path temp_path(const std::filesystem::path& dir) {
  return dir / fmt::format(".config.backup.{:016x}.tmp", random_id::random_u64());
}

Status write_private(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("Failed to open private file: {}", errno_text()));
  auto abandon = [&](std::string message) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(message));
  };
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(fmt::format("Failed to write private file: {}", errno_text()));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return abandon(fmt::format("Failed to sync private file: {}", errno_text()));
  if (::fchmod(fd, 0600) != 0) {
    return abandon(fmt::format("Failed to set private file permissions: {}", errno_text()));
  }
  ::close(fd);
  return {};
}

// Moves the finished copy to the first free name: within one second two
// backups of one version would otherwise share a name.
Result<std::filesystem::path> publish(const std::filesystem::path& tmp, const std::filesystem::path& dir,
                                      const std::string& stem) {
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? stem + std::string(kBackupSuffix) : fmt::format("{}-{}{}", stem, n, kBackupSuffix);
    std::filesystem::path target = dir / name;
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // The file system cannot refuse to replace: a hard link can.
      if (::link(tmp.c_str(), target.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return target;
      }
      if (errno == EEXIST) continue;
    }
    std::string message = errno_text();
    ::unlink(tmp.c_str());
    return fail(fmt::format("Failed to open private file: {}", message));
  }
  ::unlink(tmp.c_str());
  return fail("Failed to open private file: no free backup name");
}

std::time_t modified_or_epoch(const std::filesystem::directory_entry& entry) {
  struct stat st{};
  if (::lstat(entry.path().c_str(), &st) != 0) return 0;
  return st.st_mtim.tv_sec;
}

void prune(const std::filesystem::path& dir) {
  auto entries = collect_backup_files(dir);
  if (!entries) return;
  std::vector<std::pair<std::time_t, std::filesystem::directory_entry>> dated;
  for (auto& e : *entries) dated.emplace_back(modified_or_epoch(e), std::move(e));
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptConfigBackups; i < dated.size(); ++i) {
    // unlink removes a link itself, never what it points to.
    if (::unlink(dated[i].second.path().c_str()) == 0) {
      logging::info("[Config] Removed old backup");
    } else {
      logging::warn("[Config] Failed to remove old backup: {}", errno_text());
    }
  }
}

}  // namespace

bool is_config_backup_file(const std::filesystem::directory_entry& entry) {
  std::string name = entry.path().filename().string();
  return name.size() >= kBackupSuffix.size() && name.ends_with(kBackupSuffix);
}

Result<std::vector<std::filesystem::directory_entry>> collect_backup_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  std::vector<std::filesystem::directory_entry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_config_backup_file(*it)) out.push_back(*it);
  }
  return out;
}

Result<std::filesystem::path> backup_config_before_migration(std::string_view text, std::uint32_t from_version) {
  auto config_dir = get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  std::filesystem::path dir = *config_dir / ".backups";
  if (auto made = create_private_dir(dir); !made) {
    return fail(fmt::format("Failed to create backup directory: {}", made.error()));
  }
  if (auto secured = set_private_dir_permissions(dir); !secured) return fail(secured.error());

  std::string stem = fmt::format("config.v{}.{}", from_version, local_stamp());
  std::filesystem::path tmp = temp_path(dir);
  if (auto written = write_private(tmp, text); !written) {
    return fail(fmt::format("Failed to write backup: {}", written.error()));
  }
  auto path = publish(tmp, dir, stem);
  if (!path) return fail(fmt::format("Failed to write backup: {}", path.error()));
  if (auto synced = fs_util::sync_dir(dir); !synced) {
    logging::warn("[Config] Failed to sync backup directory: {}", synced.error());
  }
  logging::info("[Config] Backed up v{} config", from_version);
  prune(dir);
  return *path;
}

}  // namespace config
