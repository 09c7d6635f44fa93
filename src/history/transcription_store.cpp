#include "history/transcription_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/dir.hpp"
#include "config/json_writer.hpp"
#include "config/record.hpp"
#include "history/output_paths.hpp"
#include "rt/mutex.hpp"
#include "run_records/run_store.hpp"

namespace transcription_storage {

namespace {

using config::TranscriptionRecord;
using config::TranscriptionStore;

constexpr int kTempNameAttempts = 16;

std::string errno_text(int err) { return std::strerror(err); }

using fs_util::FileStamp;
using fs_util::stamp_of;

// Where a record's compact text stands in an answer of the list.
struct Span {
  std::size_t at = std::string::npos;  // npos: not there
  std::size_t size = 0;
};

// The version of the file a history last read or wrote. Reading, copying
// and writing the whole history is what makes a change slow once it holds
// thousands of records; with this a change copies and serialises only the
// records it touches. Records and texts here are never changed.
struct Version {
  std::filesystem::path path;
  FileStamp stamp;
  std::string version;
  std::vector<std::shared_ptr<TranscriptionRecord>> records;
  std::vector<std::shared_ptr<const std::string>> texts;  // null until written once
  // Read record by record from a file that does not read whole: the first
  // change keeps that file aside before it writes these records back.
  bool recovered = false;
  // The records' compact texts as the list command answers them, made at the
  // first list of this version (or kept from the version before for records
  // it shares; a version read from the file has none until then). Null for a
  // record whose screenshots come from its agent run, or not listed yet: that
  // run is another file, read again at every list.
  // Once `listed` is set `compact` does not change again.
  mutable rt::Mutex listing_mutex;
  mutable bool listed GUARDED_BY(listing_mutex) = false;
  mutable std::vector<std::shared_ptr<const std::string>> compact GUARDED_BY(listing_mutex);
  // Every record has its text in `compact` (none needs a run).
  mutable bool complete GUARDED_BY(listing_mutex) = false;
  // The whole answer, kept once the version was listed twice (or made its
  // answer mostly anew), when `complete`.
  mutable std::shared_ptr<const std::string> whole GUARDED_BY(listing_mutex);
  mutable int answers GUARDED_BY(listing_mutex) = 0;
  // The whole answer of this version or of one before it, and where each
  // record's compact text stands in it (npos: not there): this version's
  // answer copies its unchanged records from there in long runs.
  mutable std::shared_ptr<const std::string> source GUARDED_BY(listing_mutex);
  mutable std::vector<Span> at GUARDED_BY(listing_mutex);
};

}  // namespace

struct History::Cache {
  rt::Mutex mutex;
  std::shared_ptr<const Version> current GUARDED_BY(mutex);
  std::atomic<std::uint64_t> parses{0};
  std::atomic<std::uint64_t> listed_texts{0};
};

History::History() : cache_(std::make_unique<Cache>()) {}
History::~History() = default;

std::uint64_t History::parses() const { return cache_->parses.load(std::memory_order_relaxed); }
std::uint64_t History::listed_texts() const { return cache_->listed_texts.load(std::memory_order_relaxed); }

namespace {

std::shared_ptr<const Version> cached_version(History& history) {
  History::Cache& c = history.cache();
  rt::MutexLock lock(c.mutex);
  return c.current;
}

void remember(History& history, std::shared_ptr<const Version> version) {
  History::Cache& c = history.cache();
  rt::MutexLock lock(c.mutex);
  c.current = std::move(version);
}

struct Loaded {
  StoreFileRead::Outcome outcome = StoreFileRead::Outcome::Missing;
  std::shared_ptr<const Version> version;
  std::string error;
};

// What a file that does not read whole still holds: every record that reads
// on its own, when the document around them does (one object with a "version"
// text and a "records" array). Bytes that are not UTF-8 are replaced first.
struct Recovered {
  std::string version;
  std::vector<TranscriptionRecord> records;
  std::size_t dropped = 0;
  std::string first_fault;
};

// Whether `tail` is the start of a well-formed character, cut before its end.
bool cut_character(std::string_view tail) {
  auto byte = [&tail](std::size_t k) { return static_cast<unsigned char>(tail[k]); };
  const unsigned char lead = byte(0);
  const std::size_t needs = lead >= 0xC2 && lead <= 0xDF   ? 2
                            : lead >= 0xE0 && lead <= 0xEF ? 3
                            : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                           : 0;
  if (needs == 0 || tail.size() >= needs) return false;
  // The second byte's range rules out overlong forms, surrogates and values
  // past U+10FFFF.
  const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  for (std::size_t k = 1; k < tail.size(); ++k) {
    const bool in_range = k == 1 ? byte(k) >= low && byte(k) <= high : byte(k) >= 0x80 && byte(k) <= 0xBF;
    if (!in_range) return false;
  }
  return true;
}

// The text the records are read from: the file's own when it is UTF-8, or
// when it only ends inside a character (cut there, where no whole record
// stands); otherwise one copy with the bytes that are not UTF-8 replaced. A
// history near its size cap is read with at most one more copy of it.
std::string_view readable_text(std::string_view text, std::string& replaced) {
  const std::size_t valid = unicode_text::valid_utf8_prefix(text);
  if (valid == text.size()) return text;
  if (cut_character(text.substr(valid))) return text.substr(0, valid);
  replaced = unicode_text::sanitize_utf8(text);
  return replaced;
}

std::optional<Recovered> recover_records(std::string_view text) {
  std::string replaced;
  const std::string_view valid = readable_text(text, replaced);
  config::json::TextDocument doc = config::json::parse_text(valid);
  if (doc.fault || doc.trailing || doc.root.kind != config::json::Kind::Object) return std::nullopt;
  const config::json::Node* version = nullptr;
  const config::json::Node* records = nullptr;
  for (const auto& member : doc.root.members()) {
    const config::json::Node** slot = member.key == "version" ? &version : member.key == "records" ? &records : nullptr;
    if (slot == nullptr) continue;
    if (*slot != nullptr) return std::nullopt;  // a repeated key: which one is meant is unknown
    *slot = &member.value;
  }
  if (version == nullptr || version->kind != config::json::Kind::String || records == nullptr ||
      records->kind != config::json::Kind::Array) {
    return std::nullopt;
  }
  Recovered out;
  out.version = version->text();
  for (const auto& item : records->items()) {
    auto record = config::record::from_node<TranscriptionRecord>(item);
    if (record) {
      out.records.push_back(std::move(*record));
    } else {
      if (out.dropped == 0) out.first_fault = record.error();
      ++out.dropped;
    }
  }
  return out;
}

// Reads and parses the file, or takes the version the history already holds.
Loaded load_version(History& history, const std::filesystem::path& path) {
  using Outcome = StoreFileRead::Outcome;
  // Only a file that is not there is a new history: any other failure (a
  // denied or failing read) taken as one would be written over, and would
  // make every recording and output look unnamed. Non-blocking, so that a
  // FIFO under the name never holds the reader and the write lock with it.
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return {errno == ENOENT ? Outcome::Missing : Outcome::Unreadable, nullptr, errno_text(errno)};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {Outcome::Unreadable, nullptr, errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return {Outcome::Unreadable, nullptr, "not a regular file"};
  FileStamp stamp = stamp_of(st);
  if (auto held = cached_version(history); held && held->path == path && held->stamp == stamp) {
    return {Outcome::Parsed, held, {}};
  }
  auto text = fs_util::read_all(fd.get(), json_input::kHistoryFile.max_bytes);
  if (!text) return {Outcome::Unreadable, nullptr, text.error()};
  history.cache().parses.fetch_add(1, std::memory_order_relaxed);
  auto parsed = config::record::from_text<TranscriptionStore>(*text);
  bool recovered = false;
  if (!parsed) {
    auto rescued = recover_records(*text);
    if (!rescued) return {Outcome::Unparsable, nullptr, parsed.error()};
    logging::warn("[Transcription] History file does not read whole ({}); kept {} record(s), {} unreadable{}",
                  parsed.error(), rescued->records.size(), rescued->dropped,
                  rescued->dropped > 0 ? fmt::format(" (first: {})", rescued->first_fault) : std::string());
    parsed = TranscriptionStore{std::move(rescued->version), std::move(rescued->records)};
    recovered = true;
  }
  auto version = std::make_shared<Version>();
  version->recovered = recovered;
  version->path = path;
  version->stamp = stamp;
  version->version = std::move(parsed->version);
  version->records.reserve(parsed->records.size());
  for (auto& r : parsed->records) version->records.push_back(std::make_shared<TranscriptionRecord>(std::move(r)));
  version->texts.resize(version->records.size());
  remember(history, version);
  return {Outcome::Parsed, std::move(version), {}};
}

std::string utc_stamp_now() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

constexpr std::string_view kAsideInfix = ".corrupt-";

// A free name beside `path` for keeping it aside: "<name>.corrupt-<UTC time>".
std::filesystem::path aside_name(const std::filesystem::path& path, const std::string& stamp) {
  std::string base = path.filename().string() + std::string(kAsideInfix) + stamp;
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

// Keeps the file as it is under the aside name (a second name for it), before
// the records that could be read replace it: whatever could not be read stays
// there. The outputs stay in place, since their records are kept.
Status keep_copy_aside(const std::filesystem::path& path) {
  std::filesystem::path target = aside_name(path, utc_stamp_now());
  if (::link(path.c_str(), target.c_str()) != 0) {
    int err = errno;
    logging::error("[Transcription] History file could not be kept aside before its repair: {}", errno_text(err));
    return fail(fmt::format("Failed to keep the damaged transcriptions file: {}", errno_text(err)));
  }
  logging::warn("[Transcription] Kept the damaged history file as {}; its readable records stay in the history",
                target.string());
  return {};
}

std::shared_ptr<const std::string> record_text(const TranscriptionRecord& record) {
  // Records stand two levels deep: document, then the records array.
  auto text = std::make_shared<std::string>();
  config::json::append_pretty(*text, config::record::to_node(record), 2);
  return text;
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


// Screenshots that only the record's agent run names: collected at every list.
bool paths_from_run(const TranscriptionRecord& record) {
  return record.screenshot_paths.empty() && record.agent_run_id.has_value();
}

// A record as the list shows it: with its screenshots collected when the file
// names none.
std::string listed_text(const std::filesystem::path& config_dir, const TranscriptionRecord& record) {
  if (!record.screenshot_paths.empty() || (!record.screenshot_path && !record.agent_run_id)) {
    return config::record::to_compact(record);
  }
  TranscriptionRecord shown = record;
  shown.screenshot_paths = collect_record_screenshot_paths(config_dir, record.screenshot_path, record.agent_run_id);
  return config::record::to_compact(shown);
}

// The store's compact text around its records: `{"version":...,"records":[` and `]}`.
std::pair<std::string, std::string_view> listing_frame(const std::string& version) {
  std::string text = config::record::to_compact(TranscriptionStore{version, {}});
  constexpr std::string_view kClose = "]}";
  if (text.ends_with(kClose)) text.resize(text.size() - kClose.size());
  return {std::move(text), kClose};
}

// The list's answer of records that all have their texts. Records that
// stand one after another in `source` (`at`) are copied from it as one run,
// commas between them included: after a save into a long history the answer
// is made by one copy, and the texts of the records copied are not read one
// by one. `spans` gets where each record's text stands in the answer,
// `from_source` how many of its bytes came from `source`.
std::shared_ptr<std::string> join_listing(const std::string& version,
                                          const std::vector<std::shared_ptr<const std::string>>& texts,
                                          const std::string* source, const std::vector<Span>& at,
                                          std::vector<Span>& spans, std::size_t& from_source) {
  constexpr std::size_t kNowhere = std::string::npos;
  const bool sourced = source != nullptr && at.size() == texts.size();
  auto in_source = [&](std::size_t i) { return sourced && at[i].at != kNowhere; };
  auto [open, close] = listing_frame(version);
  std::size_t total = open.size() + close.size() + texts.size();
  for (std::size_t i = 0; i < texts.size(); ++i) total += in_source(i) ? at[i].size : texts[i]->size();
  auto out = std::make_shared<std::string>();
  out->reserve(total);
  *out += open;
  spans.assign(texts.size(), Span{});
  from_source = 0;
  std::size_t run_begin = kNowhere, run_end = 0, run_into = 0;
  auto flush = [&] {
    if (run_begin != kNowhere) {
      out->append(*source, run_begin, run_end - run_begin);
      from_source += run_end - run_begin;
    }
    run_begin = kNowhere;
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (in_source(i) && run_begin != kNowhere && at[i].at == run_end + 1) {
      spans[i] = {run_into + (at[i].at - run_begin), at[i].size};
      run_end = at[i].at + at[i].size;
      continue;
    }
    flush();
    if (i > 0) *out += ',';
    if (in_source(i)) {
      run_begin = at[i].at;
      run_end = at[i].at + at[i].size;
      run_into = out->size();
      spans[i] = {run_into, at[i].size};
    } else {
      spans[i] = {out->size(), texts[i]->size()};
      *out += *texts[i];
    }
  }
  flush();
  *out += close;
  return out;
}

std::string list_text(History& history, const Version& v) {
  const std::filesystem::path dir = v.path.parent_path();
  std::uint64_t made = 0;
  // Taken under the lock: the texts never change once listed, a kept answer
  // never once made.
  std::shared_ptr<const std::string> kept_whole;
  std::shared_ptr<std::string> built;
  std::vector<std::shared_ptr<const std::string>> kept;
  {
    rt::MutexLock lock(v.listing_mutex);
    if (!v.listed) {
      v.compact.resize(v.records.size());
      v.complete = true;
      for (std::size_t i = 0; i < v.records.size(); ++i) {
        // A text kept from the version before is a record listed by its text.
        if (v.compact[i]) continue;
        if (paths_from_run(*v.records[i])) {
          v.compact[i].reset();
          v.complete = false;
        } else {
          v.compact[i] = std::make_shared<const std::string>(listed_text(dir, *v.records[i]));
          ++made;
        }
      }
      v.listed = true;
    }
    if (!v.whole && v.complete) {
      std::vector<Span> spans;
      std::size_t from_source = 0;
      built = join_listing(v.version, v.compact, v.source.get(), v.at, spans, from_source);
      // Each copy of an answer as large as the history costs about a read of
      // the file: the first answer of a version is handed out itself. The
      // version keeps one when it is asked again, or when the source it came
      // from holds less than half of it: that one is the next versions' source.
      if (++v.answers > 1 || from_source * 2 < built->size()) {
        v.whole = built;
        v.source = built;
        v.at = std::move(spans);
        built.reset();
      }
    }
    kept_whole = v.whole;
    if (!kept_whole && !built) kept = v.compact;
  }
  history.cache().listed_texts.fetch_add(made, std::memory_order_relaxed);
  if (built) return std::move(*built);
  if (kept_whole) return *kept_whole;
  auto [open, close] = listing_frame(v.version);
  std::string out = std::move(open);
  for (std::size_t i = 0; i < v.records.size(); ++i) {
    if (i > 0) out += ',';
    if (kept[i]) {
      out += *kept[i];
    } else {
      out += listed_text(dir, *v.records[i]);
      history.cache().listed_texts.fetch_add(1, std::memory_order_relaxed);
    }
  }
  out += close;
  return out;
}

}  // namespace

std::string pending_audio_name(std::string_view name) { return fmt::format(".{}.part", name); }

std::optional<std::string> pending_audio_final_name(std::string_view entry) {
  constexpr std::string_view kPendingEnd = ".part";
  if (entry.size() <= 1 + kPendingEnd.size() || !entry.starts_with('.') || !entry.ends_with(kPendingEnd)) {
    return std::nullopt;
  }
  return std::string(entry.substr(1, entry.size() - 1 - kPendingEnd.size()));
}

TranscriptionStore new_store() { return TranscriptionStore{std::string(kNewStoreVersion), {}}; }

std::filesystem::path store_path(const std::filesystem::path& config_dir) {
  return config_dir / std::string(kStoreFileName);
}

Result<TranscriptionStore> parse_transcription_store(std::string_view text) {
  auto store = config::record::from_text<TranscriptionStore>(text);
  if (!store) return fail(fmt::format("Failed to parse transcriptions: {}", store.error()));
  return store;
}

StoreFileRead read_store_file(History& history, const std::filesystem::path& path) {
  Loaded loaded = load_version(history, path);
  StoreFileRead out;
  out.outcome = loaded.outcome;
  out.error = std::move(loaded.error);
  if (loaded.version) {
    out.version = loaded.version->version;
    out.records.assign(loaded.version->records.begin(), loaded.version->records.end());
  }
  return out;
}

Result<TranscriptionStore> load_transcription_store_sync(History& history) {
  auto dir = config::get_config_dir();
  if (!dir) return fail(dir.error());
  StoreFileRead read = read_store_file(history, store_path(*dir));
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
  TranscriptionStore store{std::move(read.version), {}};
  store.records.reserve(read.records.size());
  for (const auto& shared : read.records) {
    TranscriptionRecord& record = store.records.emplace_back(*shared);
    if (record.screenshot_paths.empty()) {
      record.screenshot_paths = collect_record_screenshot_paths(*dir, record.screenshot_path, record.agent_run_id);
    }
  }
  return store;
}

Result<std::string> list_transcriptions_json_sync(History& history) {
  auto dir = config::get_config_dir();
  if (!dir) return fail(dir.error());
  Loaded loaded = load_version(history, store_path(*dir));
  switch (loaded.outcome) {
    case StoreFileRead::Outcome::Missing:
      return config::record::to_compact(new_store());
    case StoreFileRead::Outcome::Unreadable:
      return fail(fmt::format("Failed to read transcriptions: {}", loaded.error));
    case StoreFileRead::Outcome::Unparsable:
      return fail(fmt::format("Failed to parse transcriptions: {}", loaded.error));
    case StoreFileRead::Outcome::Parsed:
      break;
  }
  return list_text(history, *loaded.version);
}

Result<StoreEdit> StoreEdit::open(History& history, const std::filesystem::path& path) {
  StoreEdit edit(history);
  edit.path_ = path;
  edit.version_ = std::string(kNewStoreVersion);
  Loaded loaded = load_version(history, path);
  switch (loaded.outcome) {
    case StoreFileRead::Outcome::Missing:
      return edit;
    case StoreFileRead::Outcome::Unreadable:
      return fail(fmt::format("Failed to read transcriptions: {}", loaded.error));
    case StoreFileRead::Outcome::Unparsable:
      if (auto moved = move_aside(path, fmt::format("Failed to parse transcriptions: {}", loaded.error)); !moved) {
        return fail(moved.error());
      }
      return edit;
    case StoreFileRead::Outcome::Parsed:
      break;
  }
  const Version& v = *loaded.version;
  edit.existed_ = true;
  edit.version_ = v.version;
  edit.entries_.reserve(v.records.size() + 1);
  for (std::size_t i = 0; i < v.records.size(); ++i) edit.entries_.push_back({v.records[i], v.texts[i], false, nullptr});
  {
    // A version a save wrote carries the list's texts of the records it
    // kept, listed since or not: a second save before a list keeps them too.
    rt::MutexLock lock(v.listing_mutex);
    if (v.compact.size() == v.records.size()) {
      for (std::size_t i = 0; i < v.records.size(); ++i) edit.entries_[i].listed = v.compact[i];
    }
    if (v.source && v.at.size() == v.records.size()) {
      edit.listed_source_ = v.source;
      for (std::size_t i = 0; i < v.records.size(); ++i) {
        if (edit.entries_[i].listed) {
          edit.entries_[i].listed_at = v.at[i].at;
          edit.entries_[i].listed_size = v.at[i].size;
        }
      }
    }
  }
  if (v.recovered) {
    // Repaired now, whether or not the change itself goes on to write.
    if (auto kept = keep_copy_aside(path); !kept) return fail(kept.error());
    if (auto written = edit.write(); !written) return fail(written.error());
  }
  return edit;
}

std::optional<std::size_t> StoreEdit::find(std::string_view id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].record->id == id) return i;
  }
  return std::nullopt;
}

TranscriptionRecord& StoreEdit::edit(std::size_t i) {
  Entry& e = entries_[i];
  if (!e.owned) {
    e.record = std::make_shared<TranscriptionRecord>(*e.record);
    e.owned = true;
  }
  e.text.reset();
  e.listed.reset();
  e.listed_at = std::string::npos;
  return *e.record;
}

void StoreEdit::insert_front(TranscriptionRecord record) {
  entries_.insert(entries_.begin(), Entry{std::make_shared<TranscriptionRecord>(std::move(record)), nullptr, true, nullptr});
}

TranscriptionRecord StoreEdit::take(std::size_t i) {
  Entry e = std::move(entries_[i]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  if (e.owned) return std::move(*e.record);
  return *e.record;
}

TranscriptionStore StoreEdit::to_store() const {
  TranscriptionStore store{version_, {}};
  store.records.reserve(entries_.size());
  for (const auto& e : entries_) store.records.push_back(*e.record);
  return store;
}

Status StoreEdit::write() {
  std::filesystem::path dir = path_.parent_path();
  if (dir.empty()) return fail("Transcriptions path has no parent directory");
  std::size_t total = 64 + version_.size();
  for (Entry& e : entries_) {
    if (!e.text) e.text = record_text(*e.record);
    total += e.text->size() + 6;
  }
  std::string text;
  text.reserve(total);
  text += "{\n  \"version\": ";
  config::json::append_quoted(text, version_);
  text += ",\n  \"records\": ";
  if (entries_.empty()) {
    text += "[]";
  } else {
    text += "[";
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      text += i == 0 ? "\n    " : ",\n    ";
      text += *entries_[i].text;
    }
    text += "\n  ]";
  }
  text += "\n}";

  auto temp = create_temp(dir);
  if (!temp) return fail(temp.error());
  auto& [fd, tmp] = *temp;
  // Captured by name: clang before 16 cannot capture a structured binding.
  auto discard = [&tmp = tmp] { ::unlink(tmp.c_str()); };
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
  struct stat written_st {};
  bool stamped = ::fstat(fd.get(), &written_st) == 0;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    discard();
    return fail(fmt::format("Failed to replace transcriptions file atomically: {}", errno_text(err)));
  }
  // The rename moves the file's change time: the stamp the next read compares
  // is the one of the file in place. Its content is still ours only when
  // nobody wrote to it in between (then neither its size nor its mtime moved).
  struct stat st {};
  stamped = stamped && ::fstat(fd.get(), &st) == 0 && st.st_size == written_st.st_size &&
            st.st_mtim.tv_sec == written_st.st_mtim.tv_sec && st.st_mtim.tv_nsec == written_st.st_mtim.tv_nsec;
  // The new history is in place; a failed directory sync only weakens its
  // durability, and reporting it as a failed write would mislead the caller.
  if (auto dir_synced = fs_util::sync_dir(dir); !dir_synced) {
    logging::warn("[Transcription] Failed to sync history directory: {}", dir_synced.error());
  }
  auto version = std::make_shared<Version>();
  version->path = path_;
  version->stamp = stamped ? stamp_of(st) : FileStamp{};
  version->version = version_;
  version->records.reserve(entries_.size());
  version->texts.reserve(entries_.size());
  {
    // Nobody else sees the new version yet; held so the analysis sees it too.
    rt::MutexLock listing(version->listing_mutex);
    version->compact.reserve(entries_.size());
    bool from_source = false;
    for (Entry& e : entries_) {
      e.owned = false;  // shared with readers from now on
      version->records.push_back(e.record);
      version->texts.push_back(e.text);
      version->compact.push_back(e.listed);
      from_source = from_source || e.listed_at != std::string::npos;
    }
    if (from_source) {
      version->source = listed_source_;
      version->at.reserve(entries_.size());
      for (const Entry& e : entries_) version->at.push_back({e.listed_at, e.listed_size});
    }
  }
  remember(*history_, stamped ? std::shared_ptr<const Version>(std::move(version)) : nullptr);
  return {};
}

Result<TranscriptionStore> load_transcription_store_for_write(History& history, const std::filesystem::path& path) {
  auto edit = StoreEdit::open(history, path);
  if (!edit) return fail(edit.error());
  return edit->to_store();
}

Status write_transcription_store_atomic(History& history, const std::filesystem::path& path,
                                        const TranscriptionStore& store) {
  StoreEdit edit(history);
  edit.path_ = path;
  edit.version_ = store.version;
  // Records equal to one of the version the history holds keep its text.
  std::unordered_multimap<std::string_view, std::size_t> by_id;
  auto held = cached_version(history);
  if (held) {
    for (std::size_t i = 0; i < held->records.size(); ++i) {
      if (held->texts[i]) by_id.emplace(held->records[i]->id, i);
    }
  }
  std::vector<bool> used(held ? held->records.size() : 0, false);
  edit.entries_.reserve(store.records.size());
  for (const TranscriptionRecord& record : store.records) {
    StoreEdit::Entry entry;
    auto [begin, end] = by_id.equal_range(record.id);
    for (auto it = begin; it != end; ++it) {
      if (!used[it->second] && *held->records[it->second] == record) {
        used[it->second] = true;
        entry = {held->records[it->second], held->texts[it->second], false, nullptr};
        break;
      }
    }
    if (!entry.record) entry = {std::make_shared<TranscriptionRecord>(record), nullptr, true, nullptr};
    edit.entries_.push_back(std::move(entry));
  }
  return edit.write();
}

Result<std::set<std::string>> named_in_kept_aside(const std::filesystem::path& config_dir,
                                                  const std::set<std::string>& names) {
  std::set<std::string> found;
  if (names.empty()) return found;
  const std::string prefix = std::string(kStoreFileName) + std::string(kAsideInfix);
  std::vector<std::string> kept;
  {
    DIR* listing = ::opendir(config_dir.c_str());
    if (listing == nullptr) return fail(fmt::format("Failed to list the history folder: {}", errno_text(errno)));
    while (const dirent* entry = ::readdir(listing)) {
      if (std::string_view(entry->d_name).starts_with(prefix)) kept.emplace_back(entry->d_name);
    }
    ::closedir(listing);
  }
  if (kept.size() > kMaxKeptAsideHistories) {
    return fail(fmt::format("{} histories are kept aside, more than are read", kept.size()));
  }
  for (const auto& name : kept) {
    auto text = fs_util::read_file(config_dir / name, json_input::kHistoryFile.max_bytes);
    if (!text) return fail(fmt::format("Failed to read the kept history {}: {}", name, text.error()));
    // One that was cut or is no history at all names records nobody can
    // list: whatever is unnamed may be theirs.
    if (!recover_records(*text)) return fail(fmt::format("The kept history {} does not read as a history", name));
    for (const auto& wanted : names) {
      if (!found.contains(wanted) && text->find(wanted) != std::string::npos) found.insert(wanted);
    }
  }
  return found;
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
    if (auto run = run_records::load_run(config_dir, *agent_run_id)) {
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

namespace {

// A file a record names, read without following a link below the
// configuration directory; anything that is not a regular file of its own
// there is "not found". Its bytes go to a cloud service or a model, so the
// opened file is judged: a second name (a hard link to a key) or a FIFO
// under the name never gets through.
Result<std::vector<std::uint8_t>> read_record_file(const std::filesystem::path& config_dir,
                                                   const std::optional<std::filesystem::path>& relative,
                                                   std::string not_found, std::string_view read_failure) {
  if (!relative) return fail(std::move(not_found));
  auto fd = fs_util::open_own_file_beneath(config_dir, *relative);
  if (!fd) return fail(std::move(not_found));
  auto bytes = fs_util::read_all(fd->get());
  if (!bytes) return fail(fmt::format(fmt::runtime(read_failure), bytes.error()));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace

Result<std::vector<std::uint8_t>> read_recording_audio(const std::filesystem::path& config_dir,
                                                       std::string_view audio_file) {
  auto relative = checked_audio_file(audio_file);
  return read_record_file(config_dir, relative ? std::optional(*relative) : std::nullopt,
                          fmt::format("Audio file not found: {}", audio_file), "Failed to read audio file: {}");
}

Result<std::vector<std::uint8_t>> read_screenshot_image(const std::filesystem::path& config_dir,
                                                        std::string_view screenshot_path) {
  return read_record_file(config_dir, removable_screenshot_path(screenshot_path),
                          fmt::format("Screenshot not found: {}", screenshot_path), "Failed to read screenshot: {}");
}

}  // namespace transcription_storage
