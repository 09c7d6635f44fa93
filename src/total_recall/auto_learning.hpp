#pragma once
// The pending-segment bookkeeping that the automatic learning timers act on:
// the stretch of activity the capture side stored last, and when the focus
// left the watched applications.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "total_recall/timeline.hpp"

namespace total_recall::auto_learning {

// The stretch of activity the automatic learning would take up next.
struct PendingSegment {
  std::string activity_key;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> event_ids;
};

// Thread-safe, all of them.
void notify_event_stored(const TotalRecallEvent& event);
void notify_target_scope_entered();
void notify_target_scope_left(std::int64_t now_ms);
void reset_runtime_state_after_clear();
std::optional<PendingSegment> pending_segment();
std::optional<std::int64_t> target_scope_left_at();

}  // namespace total_recall::auto_learning
