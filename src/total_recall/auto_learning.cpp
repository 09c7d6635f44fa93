#include "total_recall/auto_learning.hpp"

#include <mutex>

#include "total_recall/segments.hpp"

namespace total_recall::auto_learning {
namespace {

struct State {
  std::mutex mutex;
  std::optional<PendingSegment> pending;
  std::optional<std::int64_t> left_at;
};
State& state() {
  static State s;
  return s;
}

}  // namespace

void notify_event_stored(const TotalRecallEvent& event) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const std::string key = segments::activity_key(event);
  if (s.pending && s.pending->activity_key == key && !segments::is_segment_boundary(event, s.pending->end_ms)) {
    s.pending->end_ms = event.timestamp_ms;
    s.pending->event_ids.push_back(event.id);
    return;
  }
  s.pending = PendingSegment{key, event.timestamp_ms, event.timestamp_ms, {event.id}};
}

void notify_target_scope_entered() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.left_at.reset();
}

void notify_target_scope_left(std::int64_t now_ms) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.left_at && s.pending) s.left_at = now_ms;
}

void reset_runtime_state_after_clear() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.pending.reset();
  s.left_at.reset();
}

std::optional<PendingSegment> pending_segment() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.pending;
}

std::optional<std::int64_t> target_scope_left_at() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.left_at;
}

}  // namespace total_recall::auto_learning
