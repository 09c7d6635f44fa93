#pragma once
// The history file transcriptions.json: the program's history (`History`,
// with the one lock that serialises every change and the version of the file
// it holds), loading the file for reading and for a change, the atomic write,
// and the checks of the paths that records name (audio, screenshots, agent
// runs).
//
// Every change runs: lock the history's write_lock(); load the store for
// writing; change it; write it atomically; unlock. Readers take no lock: the
// file is only ever replaced whole by a rename.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/history_records.hpp"
#include "rt/mutex.hpp"

namespace transcription_storage {

inline constexpr std::string_view kStoreFileName = "transcriptions.json";
inline constexpr std::string_view kNewStoreVersion = "1.0";
inline constexpr std::string_view kRecordingsDir = "recordings";
// The name a recording's audio has in `kRecordingsDir` until its record is
// written: "." + name + ".part".
std::string pending_audio_name(std::string_view name);
// The recording's name when `entry` is such a temporary name; nullopt otherwise.
std::optional<std::string> pending_audio_final_name(std::string_view entry);
inline constexpr std::string_view kScreenshotsDir = "screenshots";

// The history of one program. The program makes one and hands it to every
// reader and writer of the history (the recording's records, the commands,
// the tools, start-up's repair), so that writers through different paths wait
// for each other; a test makes its own. Thread-safe.
class History {
 public:
  History();
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Held by every read-modify-write of transcriptions.json and every change
  // under history_outputs/ except staging. Only file work is done under it.
  rt::Mutex& write_lock() RETURN_CAPABILITY(write_lock_) { return write_lock_; }
  // At most two previews of stored outputs are decoded at once; the preview
  // command holds one permit while its preview runs.
  std::counting_semaphore<2>& preview_permits() { return preview_permits_; }

  // The version of the file this history last read or wrote (kept by
  // transcription_store.cpp).
  struct Cache;
  Cache& cache() { return *cache_; }
  // How many times the file was read whole and parsed (tests count them).
  std::uint64_t parses() const;
  // How many records' texts the list made rather than kept (tests count them).
  std::uint64_t listed_texts() const;

 private:
  // Guards the history's files rather than members of its own: the
  // functions that change them require it.
  rt::Mutex write_lock_;
  std::counting_semaphore<2> preview_permits_{2};
  std::unique_ptr<Cache> cache_;
};

// A store made from nothing: version "1.0", no records.
config::TranscriptionStore new_store();

// <configuration directory>/transcriptions.json.
std::filesystem::path store_path(const std::filesystem::path& config_dir);

// Reads the history without a lock; a missing file is a new store. Records
// without screenshot_paths get them collected (nothing is written back). A
// file that does not read whole but whose document does (an object with its
// "version" and "records") gives the records that read on their own, with
// bytes that are not UTF-8 replaced. Blocking: run it off the event loop.
Result<config::TranscriptionStore> load_transcription_store_sync(History& history);

// The history as the list command answers it: the compact text of the store
// load_transcription_store_sync gives, with its error texts. The text is made
// once per version of the file and kept with it, so a later call reads only
// the file's stamp; a change keeps the texts of the records it does not touch.
// Screenshots collected from an agent run are collected again at every call
// (the run is another file). Blocking: run it off the event loop.
Result<std::string> list_transcriptions_json_sync(History& history);

// Reads the history for a change; the caller holds the history's write lock. A missing
// file is a new store. A file that does not parse is never overwritten: one
// whose records can be read one by one is kept under a timestamped
// "<name>.corrupt-<time>" and replaced at once by the records that read; any
// other is moved aside under that name (logged) and a new store begins.
Result<config::TranscriptionStore> load_transcription_store_for_write(History& history,
                                                                      const std::filesystem::path& path)
    REQUIRES(history.write_lock());

// Replaces the file with the whole store: a temporary ".transcriptions.XXXXXX.tmp"
// beside it (0600, created exclusively), written, synced, renamed over the
// file, then the directory synced. On failure the old file stays as it was.
Status write_transcription_store_atomic(History& history, const std::filesystem::path& path,
                                        const config::TranscriptionStore& store) REQUIRES(history.write_lock());

// Parses the file's text ("Failed to parse transcriptions: {}").
Result<config::TranscriptionStore> parse_transcription_store(std::string_view text);

// Which of `names` (recordings' and outputs' names) the histories kept aside
// beside the history ("transcriptions.json.corrupt-<time>") hold anywhere in
// their text: a history that did not read whole may still name them, and
// what its records name is not the program's to remove. An error when one of
// them cannot be read or does not read as a history (cut short, zeros: its
// records are unknown), or more than kMaxKeptAsideHistories are there; the
// caller then removes nothing. Blocking.
inline constexpr std::size_t kMaxKeptAsideHistories = 32;
Result<std::set<std::string>> named_in_kept_aside(const std::filesystem::path& config_dir,
                                                  const std::set<std::string>& names);

// A record shared between versions of the history; never changed once shared.
using SharedRecord = std::shared_ptr<const config::TranscriptionRecord>;

// One read of the file, for readers with error texts of their own. When the
// file is unchanged since `history` last read or wrote it, nothing is read.
struct StoreFileRead {
  enum class Outcome { Missing, Unreadable, Unparsable, Parsed };
  Outcome outcome = Outcome::Missing;
  std::string version;
  std::vector<SharedRecord> records;
  std::string error;  // the bare system or JSON reader's text
};
StoreFileRead read_store_file(History& history, const std::filesystem::path& path);

// A change to the history that copies only the records it changes and
// serialises only those anew: a history of thousands of records is changed
// in the time it takes to write and sync the file. The caller holds the
// history's write lock from open() to write(); the history outlives the edit.
class StoreEdit {
 public:
  // The history as load_transcription_store_for_write reads it (a bad file is
  // moved aside); existed() says whether the file was there.
  static Result<StoreEdit> open(History& history, const std::filesystem::path& path)
      REQUIRES(history.write_lock());

  bool existed() const { return existed_; }
  std::size_t size() const { return entries_.size(); }
  const config::TranscriptionRecord& at(std::size_t i) const { return *entries_[i].record; }
  // The first record with the id.
  std::optional<std::size_t> find(std::string_view id) const;
  // The record to change in place; it is written anew.
  config::TranscriptionRecord& edit(std::size_t i);
  void insert_front(config::TranscriptionRecord record);
  config::TranscriptionRecord take(std::size_t i);
  config::TranscriptionStore to_store() const;

  // Replaces the file as write_transcription_store_atomic does.
  Status write();

 private:
  friend Status write_transcription_store_atomic(History& history, const std::filesystem::path& path,
                                                 const config::TranscriptionStore& store)
      REQUIRES(history.write_lock());
  struct Entry {
    std::shared_ptr<config::TranscriptionRecord> record;
    std::shared_ptr<const std::string> text;  // its pretty text, when unchanged since written
    bool owned = false;                       // copied for this edit: not shared with readers
    std::shared_ptr<const std::string> listed;  // its text in the list, when unchanged since listed
    // Where `listed` stands in `listed_source_`, and its length.
    std::size_t listed_at = std::string::npos;
    std::size_t listed_size = 0;
  };
  explicit StoreEdit(History& history) : history_(&history) {}

  History* history_;
  std::filesystem::path path_;
  std::string version_;
  std::vector<Entry> entries_;
  // The list's answer of an earlier version, which holds the listed texts of
  // the entries that say where.
  std::shared_ptr<const std::string> listed_source_;
  bool existed_ = false;
};

// --- screenshot paths of a record ---

// Appends `path` trimmed, unless it is blank or already listed.
void push_unique_screenshot_path(std::vector<std::string>& paths, std::string_view path);
// The record's own screenshot first, then the images of its agent run's
// messages in order; a run that cannot be read adds nothing.
std::vector<std::string> collect_record_screenshot_paths(const std::filesystem::path& config_dir,
                                                         const std::optional<std::string>& screenshot_path,
                                                         const std::optional<std::string>& agent_run_id);

// --- files a record names ---

// The record's audio as named by `audio_file`: "recordings/" and one plain
// file name. Anything else (absolute, "..", a deeper path) is refused with
// "Invalid audio file path".
Result<std::filesystem::path> checked_audio_file(std::string_view audio_file);
// A screenshot path that may be removed with its record: "screenshots/" and
// plain names only; nullopt otherwise.
std::optional<std::filesystem::path> removable_screenshot_path(std::string_view screenshot_path);
// Reads a record's audio without following a link below the configuration
// directory: "Audio file not found: {}" (the text as given) or "Failed to read
// audio file: {}".
Result<std::vector<std::uint8_t>> read_recording_audio(const std::filesystem::path& config_dir,
                                                       std::string_view audio_file);
// A record's screenshot, read the same way: only "screenshots/" and plain
// names ("Screenshot not found: {}" with the text as given, for anything
// else too) or "Failed to read screenshot: {}".
Result<std::vector<std::uint8_t>> read_screenshot_image(const std::filesystem::path& config_dir,
                                                        std::string_view screenshot_path);

}  // namespace transcription_storage
