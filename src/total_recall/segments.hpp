#pragma once
// Where one activity ends and the next begins, the one rule the episodes,
// the old-data migration and the learning's pending segment share: the
// activity key of an event, the pause that ends an activity, and the
// cutting of a list of events into runs of one activity.
#include <cstdint>
#include <string>
#include <vector>

#include "total_recall/timeline.hpp"

namespace total_recall::segments {

inline constexpr std::int64_t kMaxGapMs = 180000;
inline constexpr std::int64_t kFocusGapMs = 30000;

struct ActivitySegment {
  std::string id;  // "{key}:{first timestamp}"
  std::string activity_key;
  std::string app;
  std::vector<TotalRecallEvent> events;  // oldest first, never empty
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The conversation key's part before its first ":" (trimmed), else the
// trimmed app name, else "unknown-app".
std::string activity_key(const TotalRecallEvent& event);
// A pause of more than three minutes, or a new window focus after 30 s.
bool is_segment_boundary(const TotalRecallEvent& event, std::int64_t end_ms);
// Newest segment first; only the segment made last is ever extended.
std::vector<ActivitySegment> build_activity_segments(std::vector<TotalRecallEvent> events);

}  // namespace total_recall::segments
