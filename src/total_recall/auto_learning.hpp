#pragma once
// The pending-segment bookkeeping that the automatic learning timers act on:
// the stretch of activity the capture side stored last, and when the focus
// left the watched applications.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/clock.hpp"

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

// Learns one closed segment ("closure", "quiet_timeout", "app_leave_timeout");
// set where the program is put together.
using SegmentLearner = std::function<void(const PendingSegment& segment, std::string_view reason)>;
// Runs a worker body on a task of its own.
using WorkerSpawner = std::function<void(std::function<void()> body)>;
void set_learner(SegmentLearner learner, WorkerSpawner spawner);

inline constexpr std::int64_t kQuietTimeoutMs = 90000;
inline constexpr std::int64_t kAppLeaveTimeoutMs = 10000;
inline constexpr std::size_t kMaxQueuedSegments = 256;
inline constexpr std::chrono::seconds kTimerPeriod{10};

// The pending segment when it timed out at `now_ms`, taken out, with its reason.
std::optional<std::pair<PendingSegment, std::string>> take_timed_out_segment(std::int64_t now_ms);
// Queues a closed segment once for the process and starts the worker when
// none runs; the worker learns the queue in order, one segment at a time.
void enqueue_segment(PendingSegment segment, std::string reason);
bool worker_running();
// A timer of `clock` that, every `kTimerPeriod`, checks for a timed-out
// segment at `now_ms()` and queues it; until it is dropped.
rt::Timer auto_learning_timer(rt::Clock& clock, std::function<std::int64_t()> now_ms);

// Thread-safe, all of them.
void notify_event_stored(const TotalRecallEvent& event);
void notify_target_scope_entered();
void notify_target_scope_left(std::int64_t now_ms);
void reset_runtime_state_after_clear();
std::optional<PendingSegment> pending_segment();
std::optional<std::int64_t> target_scope_left_at();

}  // namespace total_recall::auto_learning
