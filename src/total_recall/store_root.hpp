#pragma once
// Where the screen-activity store lives (memory/.total-recall under the
// configuration directory), how its folders are made (owner-only), the one
// lock every change of it holds, and what the store remembers of its files
// between calls so that a call reads only the files it needs.
//
// The store is a folder that every part of the program (the observer, the
// learning, the commands, the tools) reaches through the free functions of
// this folder: its lock and what is known of its files are one per process.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "base/fs_util.hpp"
#include "base/result.hpp"
#include "rt/mutex.hpp"

namespace total_recall {

std::filesystem::path total_recall_root(const std::filesystem::path& config_dir);
// A path of the store split at the store: `base` the memory folder that
// holds ".total-recall", `relative` the rest from ".total-recall" on.
struct StorePlace {
  std::filesystem::path base;
  std::filesystem::path relative;
};
// Nullopt for a path that is not in a store.
std::optional<StorePlace> store_place(const std::filesystem::path& path);
// Creates `dir` (in the store) and its missing parents owner-only; `dir`
// itself is set to 0700 even when it existed. A folder inside the store that
// is a link is refused, never followed: nothing is written through it and
// its target keeps its mode.
Status make_store_dir(const std::filesystem::path& dir);

// The files of the store, each reached from the memory folder as
// make_store_dir reaches its folders: a folder on the way or the file's own
// name that is a link is refused with an error, never followed, so nothing
// outside the store is written, removed or renamed through one.
enum class StoreSync { Synced, Unsynced };
// Puts `data` (0600) at `path` through a temporary file beside it, making
// the missing folders first as make_store_dir does. Unsynced is for a cache
// that is made again when a crash leaves it old.
Status write_store_file(const std::filesystem::path& path, std::string_view data,
                        StoreSync sync = StoreSync::Synced);
// Opens (with O_CREAT in `flags`, creates 0600) the file `path`, its folders
// made first.
Result<fs_util::UniqueFd> open_store_file(const std::filesystem::path& path, int flags);
// Removes `path`; false when it is not there.
Result<bool> remove_store_file(const std::filesystem::path& path);
// Renames `path` to `new_name` in its own folder.
Status move_store_file_aside(const std::filesystem::path& path, const std::string& new_name);
// Recursive: an operation may call another (an episode update reads the timeline).
rt::RecursiveMutex& store_mutex();
// True the first time `what` is asked about in this process: an unreadable
// line is read again on every listing and is logged once, not each time.
bool first_report(const std::string& what);

using fs_util::FileStamp;
// Of a regular file, not following a link; none for anything else.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
std::optional<FileStamp> file_stamp(int fd);
// Of a folder; none for anything else.
std::optional<FileStamp> folder_stamp(const std::filesystem::path& path);

// Counts the clearings of whole stores, so that what was remembered of a
// cleared store's files is never taken for the files made after it (a new
// file can get the old one's inode, size and times within one clock tick).
std::uint64_t store_generation();
void note_store_cleared();

// The plain names of a folder's entries; an error when it cannot be listed.
Result<std::vector<std::string>> list_files(const std::filesystem::path& dir);
std::int64_t wall_clock_ns();

// What was learnt from the files of one folder, each file's summary kept for
// as long as the file keeps the stamp it had when it was read. Used under
// the store lock only (the summaries of one folder are shared by every call).
//
// A pass over the folder lists it and stamps every file. With
// `trust_unchanged_folder` a pass is skipped while the folder keeps its
// stamp and was last changed well before the previous pass (times have a
// coarse tick, so a change just after a pass could leave them as they were):
// then a writer that changes a file in place reports it (`known`) itself.
template <class Summary>
class FolderSummaries {
 public:
  // Far above the tick of any file system's times.
  static constexpr std::int64_t kSettleNs = 2'000'000'000;

  struct Entry {
    FileStamp stamp;
    Result<Summary> summary;
  };
  using Entries = std::map<std::string, Entry>;  // by file name

  // Brings the summaries of the files whose name `wanted` accepts up to
  // date, reading with `read(path) -> Result<Summary>` (or `read(path,
  // stamp)`, the stamp the file has now) only the files that changed. A
  // missing folder has no files. `now` is the wall clock, as the file times
  // have it.
  template <class Wanted, class Read>
  Result<const Entries*> refresh(const std::filesystem::path& dir, bool trust_unchanged_folder, Wanted&& wanted,
                                 Read&& read, std::int64_t now = wall_clock_ns()) REQUIRES(store_mutex()) {
    if (generation_ != store_generation()) reset();
    const auto stamp = folder_stamp(dir);
    if (!stamp) {
      reset();
      return &entries_;
    }
    if (trust_unchanged_folder && folder_ && *folder_ == *stamp && settled_) return &entries_;
    auto names = list_files(dir);
    if (!names) return fail(names.error());
    Entries next;
    for (auto& name : *names) {
      if (!wanted(name)) continue;
      const std::filesystem::path path = dir / name;
      const auto file = file_stamp(path);
      if (!file) continue;
      auto old = entries_.find(name);
      if (old != entries_.end() && old->second.stamp == *file) {
        next.emplace(name, std::move(old->second));
        continue;
      }
      if constexpr (std::is_invocable_v<Read&, const std::filesystem::path&, const FileStamp&>) {
        next.emplace(name, Entry{*file, read(path, *file)});
      } else {
        next.emplace(name, Entry{*file, read(path)});
      }
    }
    entries_ = std::move(next);
    folder_ = stamp;
    settled_ = std::max(stamp->modified_ns, stamp->changed_ns) + kSettleNs < now;
    return &entries_;
  }

  // The summary of a file the caller is about to change in place, when it is
  // up to date with `before`.
  std::optional<Summary> known(const std::string& name, const FileStamp& before) REQUIRES(store_mutex()) {
    if (generation_ != store_generation()) reset();
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.stamp != before || !it->second.summary) return std::nullopt;
    return *it->second.summary;
  }
  // The summary of a file as the caller changed it.
  void put(const std::string& name, const FileStamp& stamp, Summary summary) REQUIRES(store_mutex()) {
    if (generation_ != store_generation()) reset();
    entries_.insert_or_assign(name, Entry{stamp, std::move(summary)});
  }
  // A file whose summary is no longer known: the next pass reads it.
  void forget(const std::string& name) REQUIRES(store_mutex()) {
    entries_.erase(name);
    settled_ = false;
  }

 private:
  void reset() REQUIRES(store_mutex()) {
    entries_.clear();
    folder_.reset();
    settled_ = false;
    generation_ = store_generation();
  }

  Entries entries_ GUARDED_BY(store_mutex());
  std::optional<FileStamp> folder_ GUARDED_BY(store_mutex());
  bool settled_ GUARDED_BY(store_mutex()) = false;
  std::uint64_t generation_ GUARDED_BY(store_mutex()) = store_generation();
};

// The slot of one folder's summaries of one kind; empty until first asked for.
std::shared_ptr<void>& summaries_slot(std::type_index kind, const std::filesystem::path& dir)
    REQUIRES(store_mutex());

// One FolderSummaries per folder.
template <class Summary>
FolderSummaries<Summary>& summaries_of(const std::filesystem::path& dir) REQUIRES(store_mutex()) {
  auto& slot = summaries_slot(typeid(Summary), dir);
  if (!slot) slot = std::make_shared<FolderSummaries<Summary>>();
  return *static_cast<FolderSummaries<Summary>*>(slot.get());
}

}  // namespace total_recall
