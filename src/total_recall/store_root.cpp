#include "total_recall/store_root.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/fs_util.hpp"

namespace total_recall {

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
  std::lock_guard lock(mutex);
  return seen.insert(what).second;
}

}  // namespace total_recall
