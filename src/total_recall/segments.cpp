#include "total_recall/segments.hpp"

#include <algorithm>
#include <limits>

#include "base/unicode_text.hpp"

namespace total_recall::segments {

std::string activity_key(const TotalRecallEvent& event) {
  std::string fallback(unicode_text::trim(event.app));
  if (fallback.empty()) fallback = "unknown-app";
  if (!event.conversation_key) return fallback;
  const std::string_view key = unicode_text::trim(*event.conversation_key);
  if (key.empty()) return fallback;
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::string(key);
  const std::string_view head = unicode_text::trim(key.substr(0, colon));
  return head.empty() ? fallback : std::string(head);
}

bool is_segment_boundary(const TotalRecallEvent& event, std::int64_t end_ms) {
  std::int64_t gap = 0;
  if (__builtin_sub_overflow(event.timestamp_ms, end_ms, &gap)) {
    gap = end_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (gap <= 0) return false;
  return gap > kMaxGapMs || (event.trigger == CaptureTrigger::WindowFocus && gap >= kFocusGapMs);
}

std::vector<ActivitySegment> build_activity_segments(std::vector<TotalRecallEvent> events) {
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
  std::vector<ActivitySegment> out;
  for (auto& event : events) {
    std::string key = activity_key(event);
    if (!out.empty() && out.back().activity_key == key && !is_segment_boundary(event, out.back().end_ms)) {
      out.back().end_ms = event.timestamp_ms;
      out.back().events.push_back(std::move(event));
      continue;
    }
    ActivitySegment segment;
    segment.id = key + ":" + std::to_string(event.timestamp_ms);
    segment.activity_key = std::move(key);
    segment.app = event.app;
    segment.start_ms = segment.end_ms = event.timestamp_ms;
    segment.events.push_back(std::move(event));
    out.push_back(std::move(segment));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace total_recall::segments
