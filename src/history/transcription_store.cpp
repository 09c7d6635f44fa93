#include "history/transcription_store.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "agent/run_persist.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/dir.hpp"
#include "config/json_writer.hpp"
#include "config/record.hpp"
#include "history/output_paths.hpp"

namespace transcription_storage {

namespace {

using config::TranscriptionRecord;
using config::TranscriptionStore;

constexpr int kTempNameAttempts = 16;

std::string errno_text(int err) { return std::strerror(err); }

// What identifies one version of the file: a write replaces the inode, an
// edit in place changes the size or the modification time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

// The last version of the file this process read or wrote, with each record's
// pretty text once written. Parsing and writing the whole history is what
// makes a change slow when it holds thousands of records; with this a change
// re-serialises only the records it touched and reads nothing back.
struct Snapshot {
  TranscriptionStore store;
  std::vector<std::string> texts;  // per record; empty until written once
};

struct StoreCache {
  std::mutex mutex;
  std::filesystem::path path;
  FileStamp stamp;
  std::shared_ptr<const Snapshot> snapshot;
};

StoreCache& cache() {
  static auto* c = new StoreCache();  // never destroyed: writers may run at exit
  return *c;
}

std::shared_ptr<const Snapshot> cached(const std::filesystem::path& path, const FileStamp& stamp) {
  StoreCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (c.snapshot && c.path == path && c.stamp == stamp) return c.snapshot;
  return nullptr;
}

std::shared_ptr<const Snapshot> cached_for(const std::filesystem::path& path) {
  StoreCache& c = cache();
  std::lock_guard lock(c.mutex);
  return c.path == path ? c.snapshot : nullptr;
}

void remember(const std::filesystem::path& path, const FileStamp& stamp, std::shared_ptr<const Snapshot> snapshot) {
  StoreCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.path = path;
  c.stamp = stamp;
  c.snapshot = std::move(snapshot);
}

std::string utc_stamp_now() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A free name beside `path` for keeping it aside: "<name>.corrupt-<UTC time>".
std::filesystem::path aside_name(const std::filesystem::path& path, const std::string& stamp) {
  std::string base = path.filename().string() + ".corrupt-" + stamp;
  std::filesystem::path target = path.parent_path() / base;
  for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) target = path.parent_path() / fmt::format("{}-{}", base, n);
  return target;
}

// Keeps a history that does not parse, so that nothing in it is lost and it
// no longer blocks every later save. The stored outputs of its records go
// aside with it: with a new history they would otherwise look orphaned and be
// removed at the next start.
Status move_aside(const std::filesystem::path& path, const std::string& parse_error) {
  std::string stamp = utc_stamp_now();
  std::filesystem::path target = aside_name(path, stamp);
  if (::rename(path.c_str(), target.c_str()) != 0) {
    int err = errno;
    logging::error("[Transcription] History file does not parse ({}) and could not be moved aside: {}", parse_error,
                   errno_text(err));
    return fail(parse_error);
  }
  logging::warn("[Transcription] History file does not parse ({}); moved it to {} and started a new history",
                parse_error, target.string());
  std::filesystem::path outputs = path.parent_path() / std::string(transcription_output::kOutputsDir);
  struct stat st {};
  if (::lstat(outputs.c_str(), &st) == 0) {
    std::filesystem::path outputs_target = aside_name(outputs, stamp);
    if (::rename(outputs.c_str(), outputs_target.c_str()) != 0) {
      logging::warn("[Transcription] Failed to move output history aside: {}", errno_text(errno));
    } else {
      logging::warn("[Transcription] Moved the output history of that file to {}", outputs_target.string());
    }
  }
  if (auto synced = fs_util::sync_dir(path.parent_path()); !synced) {
    logging::warn("[Transcription] Failed to sync history directory: {}", synced.error());
  }
  return {};
}

void append_record_text(std::string& out, const TranscriptionRecord& record) {
  // Records stand two levels deep: document, then the records array.
  config::json::append_pretty(out, config::record::to_node(record), 2);
}

// The file's text, reusing the text of every record unchanged since the last
// version this process wrote or read; `texts` receives each record's text.
std::string serialize_with(const TranscriptionStore& store, const Snapshot* previous,
                           std::vector<std::string>& texts) {
  texts.assign(store.records.size(), {});
  std::unordered_multimap<std::string_view, std::size_t> by_id;
  std::vector<bool> used;
  if (previous != nullptr) {
    by_id.reserve(previous->store.records.size());
    for (std::size_t i = 0; i < previous->store.records.size(); ++i) {
      if (!previous->texts[i].empty()) by_id.emplace(previous->store.records[i].id, i);
    }
    used.assign(previous->store.records.size(), false);
  }
  std::size_t total = 64 + store.version.size();
  for (std::size_t i = 0; i < store.records.size(); ++i) {
    const TranscriptionRecord& record = store.records[i];
    auto [begin, end] = by_id.equal_range(record.id);
    for (auto it = begin; it != end; ++it) {
      if (!used[it->second] && previous->store.records[it->second] == record) {
        used[it->second] = true;
        texts[i] = previous->texts[it->second];
        break;
      }
    }
    if (texts[i].empty()) append_record_text(texts[i], record);
    total += texts[i].size() + 6;
  }
  std::string out;
  out.reserve(total);
  out += "{\n  \"version\": ";
  config::json::append_quoted(out, store.version);
  out += ",\n  \"records\": ";
  if (store.records.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      out += texts[i];
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

// Creates the temporary file beside the history: ".transcriptions.XXXXXX.tmp".
Result<std::pair<fs_util::UniqueFd, std::filesystem::path>> create_temp(const std::filesystem::path& dir) {
  std::filesystem::path tmp;
  int err = 0;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    tmp = dir / (".transcriptions." + random_id::alphanumeric(6) + ".tmp");
    fs_util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) {
      // The process's file-creation mask must not widen or narrow the mode.
      if (::fchmod(fd.get(), 0600) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        break;
      }
      return std::pair{std::move(fd), tmp};
    }
    err = errno;
    if (err != EEXIST) break;
  }
  return fail(fmt::format("Failed to create temporary transcriptions file: {} at path \"{}\"", errno_text(err),
                          tmp.string()));
}

}  // namespace

TranscriptionStore new_store() { return TranscriptionStore{std::string(kNewStoreVersion), {}}; }

StoreFileRead read_store_file(const std::filesystem::path& path) {
  using Outcome = StoreFileRead::Outcome;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {Outcome::Missing, {}, errno_text(errno)};
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return {Outcome::Unreadable, {}, errno_text(errno)};
  FileStamp stamp = stamp_of(st);
  if (auto snap = cached(path, stamp)) return {Outcome::Parsed, snap->store, {}};
  auto text = fs_util::read_all(fd.get());
  if (!text) return {Outcome::Unreadable, {}, text.error()};
  auto parsed = config::record::from_text<TranscriptionStore>(*text);
  if (!parsed) return {Outcome::Unparsable, {}, parsed.error()};
  auto snap = std::make_shared<Snapshot>();
  snap->store = *parsed;
  snap->texts.resize(snap->store.records.size());
  remember(path, stamp, std::move(snap));
  return {Outcome::Parsed, std::move(*parsed), {}};
}

std::filesystem::path store_path(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kStoreFileName);
}

Result<TranscriptionStore> parse_transcription_store(std::string_view text) {
  auto store = config::record::from_text<TranscriptionStore>(text);
  if (!store) return fail(fmt::format("Failed to parse transcriptions: {}", store.error()));
  return store;
}

std::string serialize_transcription_store(const TranscriptionStore& store) {
  std::vector<std::string> texts;
  return serialize_with(store, nullptr, texts);
}

Result<TranscriptionStore> load_transcription_store_sync() {
  auto dir = config::get_config_dir();
  if (!dir) return fail(dir.error());
  StoreFileRead read = read_store_file(store_path(*dir));
  switch (read.outcome) {
    case StoreFileRead::Outcome::Missing:
      return new_store();
    case StoreFileRead::Outcome::Unreadable:
      return fail(fmt::format("Failed to read transcriptions: {}", read.error));
    case StoreFileRead::Outcome::Unparsable:
      return fail(fmt::format("Failed to parse transcriptions: {}", read.error));
    case StoreFileRead::Outcome::Parsed:
      break;
  }
  for (TranscriptionRecord& record : read.store.records) {
    if (record.screenshot_paths.empty()) {
      record.screenshot_paths = collect_record_screenshot_paths(*dir, record.screenshot_path, record.agent_run_id);
    }
  }
  return std::move(read.store);
}

Result<std::optional<TranscriptionStore>> load_existing_store_for_write(const std::filesystem::path& path) {
  StoreFileRead read = read_store_file(path);
  switch (read.outcome) {
    case StoreFileRead::Outcome::Missing:
      return std::optional<TranscriptionStore>();
    case StoreFileRead::Outcome::Unreadable:
      return fail(fmt::format("Failed to read transcriptions: {}", read.error));
    case StoreFileRead::Outcome::Unparsable: {
      std::string error = fmt::format("Failed to parse transcriptions: {}", read.error);
      if (auto moved = move_aside(path, error); !moved) return fail(moved.error());
      return std::optional<TranscriptionStore>(new_store());
    }
    case StoreFileRead::Outcome::Parsed:
      break;
  }
  return std::optional<TranscriptionStore>(std::move(read.store));
}

Result<TranscriptionStore> load_transcription_store_for_write(const std::filesystem::path& path) {
  auto store = load_existing_store_for_write(path);
  if (!store) return fail(store.error());
  return store->has_value() ? std::move(**store) : new_store();
}

Status write_transcription_store_atomic(const std::filesystem::path& path, const TranscriptionStore& store) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return fail("Transcriptions path has no parent directory");
  auto previous = cached_for(path);
  auto next = std::make_shared<Snapshot>();
  std::string text = serialize_with(store, previous.get(), next->texts);
  auto temp = create_temp(dir);
  if (!temp) return fail(temp.error());
  auto& [fd, tmp] = *temp;
  auto discard = [&tmp] { ::unlink(tmp.c_str()); };
  if (auto written = fs_util::write_all(fd.get(), text); !written) {
    discard();
    return fail(fmt::format("Failed to write temporary transcriptions file: {} at path \"{}\"", written.error(),
                            tmp.string()));
  }
  int synced;
  do {
    synced = ::fsync(fd.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) {
    int err = errno;
    discard();
    return fail(fmt::format("Failed to sync temporary transcriptions file: {}", errno_text(err)));
  }
  struct stat st {};
  bool stamped = ::fstat(fd.get(), &st) == 0;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    discard();
    return fail(fmt::format("Failed to replace transcriptions file atomically: {}", errno_text(err)));
  }
  // The new history is in place; a failed directory sync only weakens its
  // durability, and reporting it as a failed write would mislead the caller.
  if (auto dir_synced = fs_util::sync_dir(dir); !dir_synced) {
    logging::warn("[Transcription] Failed to sync history directory: {}", dir_synced.error());
  }
  if (stamped) {
    next->store = store;
    remember(path, stamp_of(st), std::move(next));
  } else {
    remember(path, {}, nullptr);
  }
  return {};
}

void push_unique_screenshot_path(std::vector<std::string>& paths, std::string_view path) {
  std::string_view trimmed = unicode_text::trim(path);
  if (trimmed.empty()) return;
  for (const auto& existing : paths) {
    if (existing == trimmed) return;
  }
  paths.emplace_back(trimmed);
}

std::vector<std::string> collect_record_screenshot_paths(const std::filesystem::path& config_dir,
                                                         const std::optional<std::string>& screenshot_path,
                                                         const std::optional<std::string>& agent_run_id) {
  std::vector<std::string> paths;
  if (screenshot_path) push_unique_screenshot_path(paths, *screenshot_path);
  if (agent_run_id) {
    if (auto run = agent::run_persist::load_run(config_dir, *agent_run_id)) {
      for (const auto& message : run->messages) {
        for (const auto& image : message.images) push_unique_screenshot_path(paths, image);
      }
    }
  }
  return paths;
}

Result<std::filesystem::path> checked_audio_file(std::string_view audio_file) {
  std::filesystem::path relative{std::string(audio_file)};
  auto names = fs_util::plain_names(relative);
  if (!names || names->size() != 2 || (*names)[0] != kRecordingsDir || audio_file.find('\\') != std::string_view::npos) {
    return fail("Invalid audio file path");
  }
  return std::filesystem::path(std::string(kRecordingsDir)) / (*names)[1];
}

std::optional<std::filesystem::path> removable_screenshot_path(std::string_view screenshot_path) {
  if (!screenshot_path.starts_with("screenshots/") || screenshot_path.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::filesystem::path relative{std::string(screenshot_path)};
  auto names = fs_util::plain_names(relative);
  if (!names || names->size() < 2) return std::nullopt;
  return relative;
}

Result<std::vector<std::uint8_t>> read_recording_audio(const std::filesystem::path& config_dir,
                                                       std::string_view audio_file) {
  auto not_found = [&] { return fail(fmt::format("Audio file not found: {}", audio_file)); };
  auto relative = checked_audio_file(audio_file);
  if (!relative) return not_found();
  auto fd = fs_util::open_beneath(config_dir, *relative, O_RDONLY);
  if (!fd) return not_found();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  auto bytes = fs_util::read_all(fd->get());
  if (!bytes) return fail(fmt::format("Failed to read audio file: {}", bytes.error()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace transcription_storage
