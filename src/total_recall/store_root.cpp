#include "total_recall/store_root.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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

std::optional<StorePlace> store_place(const std::filesystem::path& path) {
  std::filesystem::path base;
  std::filesystem::path relative;
  bool found = false;
  for (const auto& part : path) {
    if (found) {
      relative /= part;
    } else if (part == ".total-recall" && base.filename() == "memory") {
      found = true;
      relative = part;
    } else {
      base /= part;
    }
  }
  if (!found) return std::nullopt;
  return StorePlace{std::move(base), std::move(relative)};
}

Status make_store_dir(const std::filesystem::path& dir) {
  auto place = store_place(dir);
  if (!place) return fail(fmt::format("{} is not in the recall store", dir.string()));
  // The memory folder may be the user's link; inside the store nothing is.
  if (auto st = fs_util::make_dirs(place->base, fs_util::kPrivateDirMode); !st) return st;
  if (auto st = fs_util::make_dirs_beneath(place->base, place->relative); !st) {
    return fail(fmt::format("{}: a folder on the way is a link or not a folder, which the recall store does not follow",
                            dir.string()));
  }
  // Through the folder as opened, never a path: a link put in its place is
  // not followed, and no target of one gets our mode.
  auto opened = fs_util::open_beneath(place->base, place->relative, O_RDONLY | O_DIRECTORY);
  if (!opened) return fail(fmt::format("{}: {}", dir.string(), opened.error()));
  if (::fchmod(opened->get(), fs_util::kPrivateDirMode) != 0) return fail(std::strerror(errno));
  return {};
}

namespace {

std::string refused_link(const std::filesystem::path& path) {
  return fmt::format(
      "{}: the file or a folder on the way is a link or not a folder, which the recall store does not follow",
      path.string());
}

// What openat gives for a link met with O_NOFOLLOW: ELOOP for the last name,
// ENOTDIR for a folder on the way (opened with O_DIRECTORY too).
bool link_on_the_way(int code) { return code == ELOOP || code == ENOTDIR; }

// Where the store file `path` lies; a link under its own name is refused
// (what is done there next never follows one either, so a link put there
// meanwhile is no harm).
Result<StorePlace> file_place(const std::filesystem::path& path) {
  auto place = store_place(path);
  if (!place) return fail(fmt::format("{} is not in the recall store", path.string()));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(refused_link(path));
  return std::move(*place);
}

}  // namespace

Status write_store_file(const std::filesystem::path& path, std::string_view data, StoreSync sync) {
  if (auto made = make_store_dir(path.parent_path()); !made) return made;
  auto place = file_place(path);
  if (!place) return fail(place.error());
  auto written = fs_util::write_beneath(place->base, place->relative, data, fs_util::kPrivateFileMode, true,
                                        sync == StoreSync::Synced);
  if (written) return {};
  if (written.error().step == fs_util::ReplaceStep::Create && link_on_the_way(written.error().code)) {
    return fail(refused_link(path));
  }
  return fail(fmt::format("cannot write {}: {}", path.string(), written.error().system_error));
}

Result<fs_util::UniqueFd> open_store_file(const std::filesystem::path& path, int flags) {
  if (auto made = make_store_dir(path.parent_path()); !made) return fail(made.error());
  auto place = store_place(path);
  if (!place) return fail(fmt::format("{} is not in the recall store", path.string()));
  // Opened from the folders as made, so a link swapped in meanwhile is not followed either.
  auto fd = fs_util::open_beneath(place->base, place->relative, flags, fs_util::kPrivateFileMode);
  if (!fd) return fail(fmt::format("{}: {}", path.string(), fd.error()));
  return std::move(*fd);
}

Result<bool> remove_store_file(const std::filesystem::path& path) {
  auto place = file_place(path);
  if (!place) return fail(place.error());
  int code = 0;
  auto removed = fs_util::unlink_beneath_if_exists(place->base, place->relative, &code);
  if (removed) return *removed;
  if (link_on_the_way(code)) return fail(refused_link(path));
  return fail(fmt::format("cannot remove {}: {}", path.string(), removed.error()));
}

Status move_store_file_aside(const std::filesystem::path& path, const std::string& new_name) {
  auto place = file_place(path);
  if (!place) return fail(place.error());
  int code = 0;
  if (auto moved = fs_util::rename_beneath(place->base, place->relative, new_name, &code); !moved) {
    if (link_on_the_way(code)) return fail(refused_link(path));
    return fail(fmt::format("cannot move {} aside: {}", path.string(), moved.error()));
  }
  return {};
}

namespace {

// What the process holds of the store (see the header).
struct StoreState {
  rt::RecursiveMutex mutex;
  std::map<std::pair<std::type_index, std::string>, std::shared_ptr<void>> summaries GUARDED_BY(mutex);
  rt::Mutex reports_mutex;
  std::set<std::string> reported GUARDED_BY(reports_mutex);
  std::atomic<std::uint64_t> generation{0};
};

StoreState& store_state() {
  static StoreState state;
  return state;
}

}  // namespace

rt::RecursiveMutex& store_mutex() { return store_state().mutex; }

std::shared_ptr<void>& summaries_slot(std::type_index kind, const std::filesystem::path& dir) {
  StoreState& state = store_state();
  // The caller holds store_mutex(), which is this one.
  state.mutex.assert_held();
  return state.summaries[{kind, dir.string()}];
}

bool first_report(const std::string& what) {
  // A store full of broken lines may log some twice, never grow this without end.
  constexpr std::size_t kRemembered = 4096;
  StoreState& state = store_state();
  rt::MutexLock lock(state.reports_mutex);
  if (state.reported.size() >= kRemembered && !state.reported.contains(what)) state.reported.clear();
  return state.reported.insert(what).second;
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

std::uint64_t store_generation() { return store_state().generation.load(); }
void note_store_cleared() { store_state().generation.fetch_add(1); }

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
