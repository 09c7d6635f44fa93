#include "total_recall/auto_learning.hpp"

#include <fmt/core.h>

#include <exception>
#include <limits>

#include "base/logging.hpp"
#include "total_recall/segments.hpp"

namespace total_recall::auto_learning {
namespace {

std::int64_t elapsed(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) {
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::string segment_id(const PendingSegment& segment) {
  return fmt::format("{}:{}", segment.activity_key, segment.start_ms);
}

void Segments::learn_with(std::shared_ptr<SegmentLearner> learner, rt::Sequence sequence) {
  rt::Sequence on;
  {
    rt::MutexLock lock(mutex_);
    learner_ = std::move(learner);
    sequence_ = std::move(sequence);
    if (worker_ || !learner_ || queue_.empty()) return;
    worker_ = true;
    on = sequence_;
  }
  start_worker(std::move(on));
}

void Segments::start_worker(rt::Sequence on) {
  // The job keeps the bookkeeping alive: a learning run may outlive the
  // program's end by its own deadline.
  if (on.post("tr-learn-worker", [self = shared_from_this()] { self->run_worker(); }).posted()) return;
  // No worker came to be (the program is ending): the next enqueue tries again.
  logging::warn("[TotalRecall][AutoLearning] worker could not start");
  rt::MutexLock lock(mutex_);
  worker_ = false;
}

void Segments::run_worker() {
  for (;;) {
    std::pair<PendingSegment, std::string> next;
    std::shared_ptr<SegmentLearner> learner;
    {
      rt::MutexLock lock(mutex_);
      if (queue_.empty() || !learner_) {
        // Cleared under the lock: an enqueue that comes after starts a new worker.
        worker_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      learner = learner_;
    }
    try {
      learner->learn(next.first, next.second);
    } catch (const std::exception& e) {
      // One segment's failure must not stop the queue behind it.
      logging::warn("[TotalRecall][AutoLearning] segment {} failed: {}", segment_id(next.first), e.what());
    }
    rt::MutexLock lock(mutex_);
    handled_.insert(segment_id(next.first));
  }
}

void Segments::notify_event_stored(const TotalRecallEvent& event) {
  std::optional<PendingSegment> closed;
  {
    rt::MutexLock lock(mutex_);
    const std::string key = segments::activity_key(event);
    if (pending_ && pending_->activity_key == key && !segments::is_segment_boundary(event, pending_->end_ms)) {
      pending_->end_ms = event.timestamp_ms;
      pending_->event_ids.push_back(event.id);
      return;
    }
    if (pending_ && !handled_.contains(segment_id(*pending_))) closed = std::move(pending_);
    pending_ = PendingSegment{key, event.timestamp_ms, event.timestamp_ms, {event.id}};
  }
  if (closed) enqueue_segment(std::move(*closed), "closure");
}

std::optional<std::pair<PendingSegment, std::string>> Segments::take_timed_out_segment(std::int64_t now_ms) {
  rt::MutexLock lock(mutex_);
  if (!pending_ || handled_.contains(segment_id(*pending_))) return std::nullopt;
  if (left_at_ && elapsed(now_ms, *left_at_) >= kAppLeaveTimeoutMs) {
    left_at_.reset();
    auto out = std::make_pair(std::move(*pending_), std::string("app_leave_timeout"));
    pending_.reset();
    return out;
  }
  if (elapsed(now_ms, pending_->end_ms) >= kQuietTimeoutMs) {
    auto out = std::make_pair(std::move(*pending_), std::string("quiet_timeout"));
    pending_.reset();
    return out;
  }
  return std::nullopt;
}

void Segments::enqueue_segment(PendingSegment segment, std::string reason) {
  rt::Sequence on;
  {
    rt::MutexLock lock(mutex_);
    if (!handled_.insert(segment_id(segment)).second) return;
    while (queue_.size() >= kMaxQueuedSegments) {
      const std::string dropped = segment_id(queue_.front().first);
      queue_.pop_front();
      handled_.erase(dropped);
      logging::warn("[TotalRecall][AutoLearning] dropped pending segment {} because queue exceeded {}", dropped,
                    kMaxQueuedSegments);
    }
    queue_.emplace_back(std::move(segment), std::move(reason));
    if (worker_ || !learner_) return;
    worker_ = true;
    on = sequence_;
  }
  start_worker(std::move(on));
}

bool Segments::worker_running() const {
  rt::MutexLock lock(mutex_);
  return worker_;
}

rt::Timer Segments::timer(rt::Clock& clock, std::function<std::int64_t()> now_ms) {
  // Quick each time: a check and, at most, a post of the worker.
  return clock.set_timer(clock.now() + kTimerPeriod,
                         [self = shared_from_this(), &clock, now_ms = std::move(now_ms)]() -> std::optional<rt::TimePoint> {
                           if (auto timed_out = self->take_timed_out_segment(now_ms())) {
                             self->enqueue_segment(std::move(timed_out->first), std::move(timed_out->second));
                           }
                           return clock.now() + kTimerPeriod;
                         });
}

void Segments::notify_target_scope_entered() {
  rt::MutexLock lock(mutex_);
  left_at_.reset();
}

void Segments::notify_target_scope_left(std::int64_t now_ms) {
  rt::MutexLock lock(mutex_);
  if (!left_at_ && pending_) left_at_ = now_ms;
}

void Segments::reset_runtime_state_after_clear() {
  rt::MutexLock lock(mutex_);
  pending_.reset();
  left_at_.reset();
  queue_.clear();
  handled_.clear();
}

void Segments::forget_deleted_segment(std::string_view id, const std::vector<std::string>& event_ids) {
  const std::set<std::string_view> gone(event_ids.begin(), event_ids.end());
  // True when nothing of `s` is left to learn; the deleted events leave it.
  auto emptied = [&](PendingSegment& s) {
    if (segment_id(s) == id) return true;
    std::erase_if(s.event_ids, [&](const std::string& e) { return gone.contains(e); });
    return s.event_ids.empty();
  };
  rt::MutexLock lock(mutex_);
  if (pending_ && emptied(*pending_)) {
    pending_.reset();
    left_at_.reset();
  }
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (!emptied(it->first)) {
      ++it;
      continue;
    }
    handled_.erase(segment_id(it->first));
    it = queue_.erase(it);
  }
}

std::optional<PendingSegment> Segments::pending_segment() const {
  rt::MutexLock lock(mutex_);
  return pending_;
}

std::optional<std::int64_t> Segments::target_scope_left_at() const {
  rt::MutexLock lock(mutex_);
  return left_at_;
}

}  // namespace total_recall::auto_learning
