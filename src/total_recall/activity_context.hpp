#pragma once
// The latest activity the assistant may ask about: the newest episode that
// ended within 15 minutes before a reference time and belongs to the focused
// application, with at most one screenshot per distinct frame, ordered by
// usefulness and handed out page by page. The assistant's recall tools read
// the store through here and through list_events_between.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "config/focus_info.hpp"
#include "total_recall/episodes.hpp"

namespace total_recall::activity_context {

inline constexpr std::int64_t kRecencyWindowMs = 900000;
inline constexpr std::size_t kDefaultPageSize = 6;
inline constexpr std::size_t kMaxPageSize = 12;

struct LatestSegmentPreflight {
  std::string segment_id;
  std::size_t event_count = 0;
  std::size_t candidate_count = 0;
};

struct LatestSegmentImage {
  std::size_t image_index = 0;
  std::string event_id;
  std::int64_t timestamp_ms = 0;
  std::int64_t seconds_before_trigger = 0;
  std::string trigger;  // display name
  std::string capture_role;
  std::optional<std::string> window;
  std::optional<std::string> conversation_key;
  std::string screenshot_path;
  std::string description;
  std::string image_base64;  // not part of the JSON form
};

struct LatestSegmentContext {
  std::string status;  // "loaded" or "no_images"
  std::string segment_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string app;
  std::size_t event_count = 0;
  bool has_more = false;
  std::optional<std::size_t> next_cursor;
  std::vector<LatestSegmentImage> images;
  // The JSON form, without the images' bytes.
  std::string serialize(bool pretty = true) const;
};

Result<std::optional<episodes::TotalRecallEpisode>> find_latest_segment(const std::filesystem::path& config_dir,
                                                                        std::int64_t anchor_ms,
                                                                        const std::optional<config::FocusInfo>& focus);
bool segment_matches_focus(const episodes::TotalRecallEpisode& segment, const config::FocusInfo& focus);
std::vector<TotalRecallEvent> select_image_events(const std::filesystem::path& config_dir,
                                                  const episodes::TotalRecallEpisode& segment);
Result<std::optional<LatestSegmentPreflight>> preflight_latest_segment_context(
    const std::filesystem::path& config_dir, std::int64_t anchor_ms, const std::optional<config::FocusInfo>& focus);
Result<std::optional<LatestSegmentContext>> load_latest_segment_context(const std::filesystem::path& config_dir,
                                                                        std::int64_t anchor_ms,
                                                                        const std::optional<config::FocusInfo>& focus,
                                                                        std::optional<std::size_t> page_size,
                                                                        std::optional<std::size_t> cursor);

}  // namespace total_recall::activity_context
