#include "total_recall/auto_learning.hpp"

#include <fmt/core.h>

#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <set>

#include "base/logging.hpp"
#include "total_recall/segments.hpp"

namespace total_recall::auto_learning {
namespace {

struct State {
  std::mutex mutex;
  std::optional<PendingSegment> pending;
  std::optional<std::int64_t> left_at;
  std::deque<std::pair<PendingSegment, std::string>> queue;
  std::set<std::string> handled;
  bool worker = false;
  SegmentLearner learner;
  WorkerSpawner spawner;
};
State& state() {
  static State s;
  return s;
}

std::int64_t elapsed(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) {
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

void run_worker() {
  State& s = state();
  for (;;) {
    std::pair<PendingSegment, std::string> next;
    SegmentLearner learner;
    {
      std::lock_guard lock(s.mutex);
      if (s.queue.empty() || !s.learner) {
        // Cleared under the lock: an enqueue that comes after starts a new worker.
        s.worker = false;
        return;
      }
      next = std::move(s.queue.front());
      s.queue.pop_front();
      learner = s.learner;
    }
    try {
      learner(next.first, next.second);
    } catch (const std::exception& e) {
      // One segment's failure must not stop the queue behind it.
      logging::warn("[TotalRecall][AutoLearning] segment {} failed: {}", segment_id(next.first), e.what());
    }
    std::lock_guard lock(s.mutex);
    s.handled.insert(segment_id(next.first));
  }
}

}  // namespace

std::string segment_id(const PendingSegment& segment) {
  return fmt::format("{}:{}", segment.activity_key, segment.start_ms);
}

void set_learner(SegmentLearner learner, WorkerSpawner spawner) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.learner = std::move(learner);
  s.spawner = std::move(spawner);
}

void notify_event_stored(const TotalRecallEvent& event) {
  State& s = state();
  std::optional<PendingSegment> closed;
  {
    std::lock_guard lock(s.mutex);
    const std::string key = segments::activity_key(event);
    if (s.pending && s.pending->activity_key == key && !segments::is_segment_boundary(event, s.pending->end_ms)) {
      s.pending->end_ms = event.timestamp_ms;
      s.pending->event_ids.push_back(event.id);
      return;
    }
    if (s.pending && !s.handled.contains(segment_id(*s.pending))) closed = std::move(s.pending);
    s.pending = PendingSegment{key, event.timestamp_ms, event.timestamp_ms, {event.id}};
  }
  if (closed) enqueue_segment(std::move(*closed), "closure");
}

std::optional<std::pair<PendingSegment, std::string>> take_timed_out_segment(std::int64_t now_ms) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.pending || s.handled.contains(segment_id(*s.pending))) return std::nullopt;
  if (s.left_at && elapsed(now_ms, *s.left_at) >= kAppLeaveTimeoutMs) {
    s.left_at.reset();
    auto out = std::make_pair(std::move(*s.pending), std::string("app_leave_timeout"));
    s.pending.reset();
    return out;
  }
  if (elapsed(now_ms, s.pending->end_ms) >= kQuietTimeoutMs) {
    auto out = std::make_pair(std::move(*s.pending), std::string("quiet_timeout"));
    s.pending.reset();
    return out;
  }
  return std::nullopt;
}

void enqueue_segment(PendingSegment segment, std::string reason) {
  State& s = state();
  WorkerSpawner spawner;
  {
    std::lock_guard lock(s.mutex);
    if (!s.handled.insert(segment_id(segment)).second) return;
    while (s.queue.size() >= kMaxQueuedSegments) {
      const std::string dropped = segment_id(s.queue.front().first);
      s.queue.pop_front();
      s.handled.erase(dropped);
      logging::warn("[TotalRecall][AutoLearning] dropped pending segment {} because queue exceeded {}", dropped,
                    kMaxQueuedSegments);
    }
    s.queue.emplace_back(std::move(segment), std::move(reason));
    if (s.worker || !s.spawner) return;
    s.worker = true;
    spawner = s.spawner;
  }
  try {
    spawner(run_worker);
  } catch (const std::exception& e) {
    // No worker came to be: the next enqueue tries again.
    logging::warn("[TotalRecall][AutoLearning] worker could not start: {}", e.what());
    std::lock_guard lock(s.mutex);
    s.worker = false;
  }
}

bool worker_running() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.worker;
}

rt::Timer auto_learning_timer(rt::Clock& clock, std::function<std::int64_t()> now_ms) {
  // Quick each time: a check and, at most, a post of the worker.
  return clock.set_timer(clock.now() + kTimerPeriod,
                         [&clock, now_ms = std::move(now_ms)]() -> std::optional<rt::TimePoint> {
                           if (auto timed_out = take_timed_out_segment(now_ms())) {
                             enqueue_segment(std::move(timed_out->first), std::move(timed_out->second));
                           }
                           return clock.now() + kTimerPeriod;
                         });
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
  s.queue.clear();
  s.handled.clear();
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
