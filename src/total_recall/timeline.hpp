#pragma once
// The screen-activity store: one hidden folder (memory/.total-recall under
// the configuration directory) holding a screenshot and a thumbnail per
// capture, one timeline event per stored screenshot in per-day JSON-lines
// files, per-day skip counters, episodes and the learning records.
//
// Every operation is a plain synchronous file operation that takes the
// configuration directory first and reports a failure as its text. One
// process-wide store lock serialises every change (appends, deletions,
// episode updates, statistics), so a deletion's rewrite never loses an
// event appended meanwhile. Folders are owner-only (0700), files 0600, and
// every rewrite goes through a temporary file, a sync and a rename (the ids
// kept beside each day file skip the sync: a crash that leaves them old or
// cut makes them be read again from the day). A line that does not read is
// kept as it is, passed over and logged.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/json_node.hpp"
#include "config/record.hpp"
#include "total_recall/capture_trigger.hpp"
#include "total_recall/store_root.hpp"

namespace total_recall {

inline constexpr std::string_view kCreateDirFailed = "Failed to create Total Recall directory: {}";
inline constexpr std::string_view kInvalidPath = "Invalid Total Recall path";
inline constexpr std::string_view kNotAStoreImage = "Not a Total Recall image";
inline constexpr std::string_view kStoredPathPrefix = "memory/.total-recall/";

// Creates assets/, thumbs/ and events/ for the user to open; the root path.
Result<std::filesystem::path> prepare_user_visible_total_recall_dir(const std::filesystem::path& config_dir);

// One stored capture.
struct TotalRecallEvent {
  std::string id;
  std::int64_t timestamp_ms = 0;
  CaptureTrigger trigger = CaptureTrigger::Manual;
  std::string app;
  std::optional<std::string> window;
  std::optional<std::string> conversation_key;
  std::string screenshot_path;
  std::string thumb_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t file_size = 0;
  std::optional<double> diff_score;
  std::optional<std::uint64_t> frame_hash;
  std::string capture_role;
  bool draft_related = false;
  std::optional<std::string> skip_reason;

  bool operator==(const TotalRecallEvent&) const = default;
};
const config::record::Record<TotalRecallEvent>& describe(config::record::Tag<TotalRecallEvent>);
// Compact JSON, keys in the stored order, "capture_role" left out when empty.
std::string event_to_json(const TotalRecallEvent& event);
config::json::Node event_to_node(const TotalRecallEvent& event);
Result<TotalRecallEvent> event_from_json(std::string_view text);

}  // namespace total_recall

namespace total_recall::timeline {

// Local "%Y-%m-%d" of a millisecond time; today's date for a time no
// calendar can hold.
std::string local_date_string(std::int64_t timestamp_ms);
// Milliseconds since the epoch, now.
std::int64_t now_ms();

// The wall clock as the store stamps its records (`now_ms` here); tests put
// a clock of their own.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::int64_t now_ms() const { return timeline::now_ms(); }
};

std::filesystem::path events_dir(const std::filesystem::path& config_dir);
std::filesystem::path event_log_path(const std::filesystem::path& config_dir, std::int64_t timestamp_ms);

// Appends one line to the day file of the event's time.
Status append_event(const std::filesystem::path& config_dir, const TotalRecallEvent& event);
// All events of one day file in file order. A line that does not read (not
// JSON, not UTF-8, a key missing) is passed over and logged; only a file
// that cannot be read at all is an error.
Result<std::vector<TotalRecallEvent>> read_event_file(const std::filesystem::path& path);
// Newest first; limit 0 is no limit.
Result<std::vector<TotalRecallEvent>> list_events(const std::filesystem::path& config_dir, std::size_t limit);
// Both bounds inclusive; reads only the day files of the window.
Result<std::vector<TotalRecallEvent>> list_events_between(const std::filesystem::path& config_dir,
                                                          std::int64_t start_ms, std::int64_t end_ms,
                                                          std::size_t limit);
// The events with these ids, newest first, as list_events has them: every
// copy of an id, wherever it was stored. Reads the day files the ids name
// (an id the capture made holds its time) and any other day whose ids hold
// one of them. A day's ids are known from its last read, or after a start
// from those kept on disk beside it while they still stand for it; a day
// changed otherwise is read again for its ids.
Result<std::vector<TotalRecallEvent>> find_events(const std::filesystem::path& config_dir,
                                                  const std::vector<std::string>& ids);
// Of each id the copy a view of the stored episodes shows: the oldest
// stored (of equally old copies the later stored), the last find_events lists
// with that id. `of_id` has, for each of `ids` in its order, the index of its
// copy in `events`, or kNone when none is stored; events no id takes are
// left in `events` as well. The ids are read while the call runs only.
struct OldestCopies {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<TotalRecallEvent> events;
  std::vector<std::size_t> of_id;
};
Result<OldestCopies> find_oldest_copies(const std::filesystem::path& config_dir,
                                        const std::vector<std::string_view>& ids);
// Removes the events named by `event_ids` from the day files, then their
// screenshots and thumbnails, then the segment's learning files; the number
// of events removed.
Result<std::size_t> delete_segment(const std::filesystem::path& config_dir, const std::vector<std::string>& event_ids,
                                   std::string_view segment_id);
// Removes the whole store.
Status clear_events(const std::filesystem::path& config_dir);

// A stored relative path ("memory/.total-recall/...") as a file path under
// the store; kInvalidPath for anything outside it or climbing with "..".
Result<std::filesystem::path> resolve_total_recall_path(const std::filesystem::path& config_dir,
                                                        std::string_view relative_path);
// Any file of the store, read without following links.
Result<std::string> read_image(const std::filesystem::path& config_dir, std::string_view relative_path);
// Only a ".jpg" file under the store's assets/ or thumbs/, without following
// links: what a page may ask for.
Result<std::string> read_store_image(const std::filesystem::path& config_dir, std::string_view relative_path);
bool image_exists(const std::filesystem::path& config_dir, std::string_view relative_path);
// A missing file is no error.
Status remove_total_recall_file(const std::filesystem::path& config_dir, std::string_view relative_path);

// --- skip statistics ---
struct TotalRecallSkipStatEntry {
  CaptureTrigger trigger = CaptureTrigger::Manual;
  std::string reason;
  std::uint64_t count = 0;
  bool operator==(const TotalRecallSkipStatEntry&) const = default;
};
struct TotalRecallSkipStats {
  std::string date;
  std::vector<TotalRecallSkipStatEntry> entries;
  bool operator==(const TotalRecallSkipStats&) const = default;
};
const config::record::Record<TotalRecallSkipStatEntry>& describe(config::record::Tag<TotalRecallSkipStatEntry>);
const config::record::Record<TotalRecallSkipStats>& describe(config::record::Tag<TotalRecallSkipStats>);

std::filesystem::path skip_stats_path(const std::filesystem::path& config_dir, std::string_view date);
// Merges the increments (blank reasons and zero counts passed over) into the
// day file of `timestamp_ms`. A day file that does not read is moved aside
// and a fresh one begun.
Status append_skip_stats(const std::filesystem::path& config_dir, std::int64_t timestamp_ms,
                         const std::vector<TotalRecallSkipStatEntry>& increments);
Result<TotalRecallSkipStats> read_skip_stats_for_date(const std::filesystem::path& config_dir, std::string_view date);

// --- store statistics ---
struct TotalRecallStats {
  std::uint64_t total_events = 0;
  std::uint64_t today_events = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t learning_input_tokens = 0;
  std::uint64_t learning_output_tokens = 0;
  std::uint64_t learning_total_tokens = 0;
  // Why the numbers above may be short (a day file that cannot be read);
  // left out when empty.
  std::vector<std::string> errors;
  bool operator==(const TotalRecallStats&) const = default;
};
const config::record::Record<TotalRecallStats>& describe(config::record::Tag<TotalRecallStats>);
// Never fails; "today" is the local date of `today_ms`. Reads a day file only
// when it changed since the last call, other than by append_event.
TotalRecallStats calculate_stats(const std::filesystem::path& config_dir, std::int64_t today_ms = now_ms());

}  // namespace total_recall::timeline
