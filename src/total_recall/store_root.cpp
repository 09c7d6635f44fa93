#include "total_recall/store_root.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "base/fs_util.hpp"

namespace total_recall {
using fs_util::stamp_of;

std::filesystem::path total_recall_root(const std::filesystem::path& config_dir) {
  return config_dir / "memory" / ".total-recall";
}

Status make_store_dir(const std::filesystem::path& dir) {
  if (auto st = fs_util::make_dirs(dir, fs_util::kPrivateDirMode); !st) return st;
  if (::chmod(dir.c_str(), fs_util::kPrivateDirMode) != 0) return fail(std::strerror(errno));
  return {};
}

std::unique_lock<std::recursive_mutex> lock_store() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

bool first_report(const std::string& what) {
  static std::mutex mutex;
  static std::set<std::string> seen;
  // A store full of broken lines may log some twice, never grow this without end.
  constexpr std::size_t kRemembered = 4096;
  std::lock_guard lock(mutex);
  if (seen.size() >= kRemembered && !seen.contains(what)) seen.clear();
  return seen.insert(what).second;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> folder_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

namespace {
std::atomic<std::uint64_t> g_generation{0};
}  // namespace

std::uint64_t store_generation() { return g_generation.load(); }
void note_store_cleared() { g_generation.fetch_add(1); }

Result<std::vector<std::string>> list_files(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(ec.message());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(ec.message());
  return names;
}

std::int64_t wall_clock_ns() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace total_recall
