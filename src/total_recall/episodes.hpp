#pragma once
// Episodes: the consecutive events of one activity (one activity key, no
// long pause) kept as one unit for the timeline page, the assistant's recall
// tools and the learning runs. One JSON line per episode in the day file of
// its start, the open one also in current.json; every change holds the
// store lock and rewrites whole files through a temporary file. A line that
// does not read is kept as it is and passed over; a current.json that does
// not read is moved aside.
//
// The first read for viewing, listing or deleting also gives every event no
// episode lists a place in one (events of old learning summaries, then the
// rest cut into activity segments), once, recorded by a marker file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall::episodes {

inline constexpr std::string_view kStatusOpen = "open";
inline constexpr std::string_view kStatusClosed = "closed";
inline constexpr std::string_view kReasonBoundary = "boundary";
inline constexpr std::string_view kCurrentFile = "current.json";
inline constexpr std::string_view kMarkerFile = ".legacy-migrated.json";

struct StoredEpisode {
  std::string id;
  std::string activity_key;
  std::string app;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> event_ids;
  std::string status;
  std::optional<std::string> closed_reason;
  std::optional<std::string> run_id;
  std::optional<std::string> summary_uri;
  bool operator==(const StoredEpisode&) const = default;
};
const config::record::Record<StoredEpisode>& describe(config::record::Tag<StoredEpisode>);

// What callers see: the stored episode with its events (its times and ids
// follow the events found, in time order).
struct TotalRecallEpisode : StoredEpisode {
  std::vector<TotalRecallEvent> events;
};

struct ClosedEpisodeSummary {
  std::string id;
  std::string status;
  std::optional<std::string> closed_reason;
  std::int64_t end_ms = 0;
};
const config::record::Record<ClosedEpisodeSummary>& describe(config::record::Tag<ClosedEpisodeSummary>);

// The "event" form of the page event "total-recall-episode-updated".
struct EpisodeEventUpdate {
  StoredEpisode episode;
  TotalRecallEvent event;
  std::optional<ClosedEpisodeSummary> closed_episode;
};
// {"kind":"event","episode_id":...}
std::string update_to_json(const EpisodeEventUpdate& update);
// {"kind":"snapshot","episode":...}
std::string snapshot_to_json(const TotalRecallEpisode& episode);
std::string episode_to_json(const TotalRecallEpisode& episode);

std::filesystem::path episodes_dir(const std::filesystem::path& config_dir);
std::string local_date_string(std::int64_t timestamp_ms);

// Adds a just-appended event to the current episode, closing it first when
// the activity changed or paused.
Result<EpisodeEventUpdate> record_event(const std::filesystem::path& config_dir, const TotalRecallEvent& event);
Status close_episode(const std::filesystem::path& config_dir, std::string_view id, std::string_view reason);
Status mark_episode_learning(const std::filesystem::path& config_dir, std::string_view id, std::string_view status,
                             std::optional<std::string> run_id, std::optional<std::string> summary_uri);
Result<std::optional<TotalRecallEpisode>> get_episode(const std::filesystem::path& config_dir, std::string_view id);
// Latest end first; limit 0 is no limit.
Result<std::vector<TotalRecallEpisode>> list_episodes(const std::filesystem::path& config_dir, std::size_t limit);
// The removed episode's event ids; none when no episode has the id.
Result<std::optional<std::vector<std::string>>> delete_episode(const std::filesystem::path& config_dir,
                                                               std::string_view id);

// Every stored episode, in day-file listing order.
Result<std::vector<StoredEpisode>> read_all_episodes(const std::filesystem::path& config_dir);
// read_all_episodes, then the one-time migration when it is due.
Result<std::vector<StoredEpisode>> load_episodes(const std::filesystem::path& config_dir);
Result<std::vector<StoredEpisode>> migrate_legacy_episodes(const std::filesystem::path& config_dir,
                                                           std::set<std::string>& claimed);

}  // namespace total_recall::episodes
