#pragma once
// The pending-segment bookkeeping that the automatic learning timers act on:
// the stretch of activity the capture side stored last, and when the focus
// left the watched applications.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/clock.hpp"
#include "rt/mutex.hpp"
#include "rt/runtime.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall::auto_learning {

// The stretch of activity the automatic learning would take up next.
struct PendingSegment {
  std::string activity_key;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> event_ids;
};

// "<activity key>:<start ms>": also the id of the episode and of the
// learning run's target.
std::string segment_id(const PendingSegment& segment);

// Learns one closed segment ("closure", "quiet_timeout", "app_leave_timeout").
class SegmentLearner {
 public:
  virtual ~SegmentLearner() = default;
  virtual void learn(const PendingSegment& segment, std::string_view reason) = 0;
};

inline constexpr std::int64_t kQuietTimeoutMs = 90000;
inline constexpr std::int64_t kAppLeaveTimeoutMs = 10000;
inline constexpr std::size_t kMaxQueuedSegments = 256;
inline constexpr std::chrono::seconds kTimerPeriod{10};

// The segments of the running program: the one pending, the closed ones
// queued for learning, and those already taken up (each is learned once).
// The observer tells it what it stored; the program owns one, always by a
// shared pointer (a learning job keeps it). Thread-safe.
class Segments : public std::enable_shared_from_this<Segments> {
 public:
  // From now on the queue is learned by `learner`, in order, one segment at
  // a time, as a job of `sequence`; segments queued before wait for it.
  void learn_with(std::shared_ptr<SegmentLearner> learner, rt::Sequence sequence);

  void notify_event_stored(const TotalRecallEvent& event);
  void notify_target_scope_entered();
  void notify_target_scope_left(std::int64_t now_ms);
  void reset_runtime_state_after_clear();
  // The user deleted segment `id`, or these events: a pending or queued
  // stretch that is it, or is left with none of its events, is dropped, so
  // the next activity opens a segment of its own instead of growing the
  // deleted one.
  void forget_deleted_segment(std::string_view id, const std::vector<std::string>& event_ids);
  std::optional<PendingSegment> pending_segment() const;
  std::optional<std::int64_t> target_scope_left_at() const;

  // The pending segment when it timed out at `now_ms`, taken out, with its reason.
  std::optional<std::pair<PendingSegment, std::string>> take_timed_out_segment(std::int64_t now_ms);
  // Queues a closed segment once and starts the worker when none runs.
  void enqueue_segment(PendingSegment segment, std::string reason);
  bool worker_running() const;
  // A timer of `clock` that, every `kTimerPeriod`, checks for a timed-out
  // segment at `now_ms()` and queues it; until it is dropped.
  rt::Timer timer(rt::Clock& clock, std::function<std::int64_t()> now_ms);

 private:
  void start_worker(rt::Sequence on) EXCLUDES(mutex_);
  void run_worker();

  mutable rt::Mutex mutex_;
  std::optional<PendingSegment> pending_ GUARDED_BY(mutex_);
  std::optional<std::int64_t> left_at_ GUARDED_BY(mutex_);
  std::deque<std::pair<PendingSegment, std::string>> queue_ GUARDED_BY(mutex_);
  std::set<std::string> handled_ GUARDED_BY(mutex_);
  bool worker_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<SegmentLearner> learner_ GUARDED_BY(mutex_);
  rt::Sequence sequence_ GUARDED_BY(mutex_);
};

}  // namespace total_recall::auto_learning
