#include "learning/auto_learning_loop.hpp"

#include <chrono>
#include <utility>

#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "platform/shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/learning_records.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall_learning {

namespace al = total_recall::auto_learning;
namespace ep = total_recall::episodes;

namespace {

// Learns each closed segment for the running program.
class HostLearner final : public al::SegmentLearner {
 public:
  HostLearner(LearningRunHost host, std::shared_ptr<const StateSource> source)
      : host_(std::move(host)), source_(std::move(source)) {}
  void learn(const al::PendingSegment& segment, std::string_view reason) override {
    if (host_.state || !source_) return try_auto_learn_segment(host_, segment, reason);
    LearningRunHost host = host_;
    host.state = source_->state();
    try_auto_learn_segment(host, segment, reason);
  }

 private:
  LearningRunHost host_;
  std::shared_ptr<const StateSource> source_;
};

}  // namespace

void try_auto_learn_segment(const LearningRunHost& host, const al::PendingSegment& segment, std::string_view reason) {
  const std::string id = al::segment_id(segment);
  if (!host.state) {
    logging::warn("[TotalRecall][AutoLearning] segment {} skipped: AppState unavailable", id);
    return;
  }
  if (!auto_learning_switched_on(host.state->config_snapshot())) {
    logging::debug("[TotalRecall][AutoLearning] segment {} skipped: total_recall disabled", id);
    return;
  }
  auto dir = config::get_config_dir();
  if (!dir) {
    logging::warn("[TotalRecall][AutoLearning] segment {} skipped: cannot resolve config dir: {}", id, dir.error());
    return;
  }
  // A segment is never learned twice by itself.
  if (auto status = total_recall::learning_detail::read_run_status(*dir, id)) {
    (void)ep::mark_episode_learning(*dir, id, *status, std::nullopt, std::nullopt);
    emit_episode_snapshot(host.shell, *dir, id);
    logging::debug("[TotalRecall][AutoLearning] segment {} skipped: existing run status={}", id, *status);
    return;
  }
  if (auto closed = ep::close_episode(*dir, id, reason); !closed) {
    logging::warn("[TotalRecall][AutoLearning] segment {} close episode failed: {}", id, closed.error());
  }
  (void)ep::mark_episode_learning(*dir, id, "learning", std::nullopt, std::nullopt);
  emit_episode_snapshot(host.shell, *dir, id);
  const std::int64_t started = host.now_ms();
  LearningRunHost automatic = host;
  automatic.automatic = true;
  auto detail =
      execute_total_recall_learning(automatic, {id, segment.event_ids, segment.start_ms, segment.end_ms}, false);
  if (!detail) {
    (void)ep::mark_episode_learning(*dir, id, "failed", std::nullopt, std::nullopt);
    emit_episode_snapshot(host.shell, *dir, id);
    logging::warn("[TotalRecall][AutoLearning] segment {} failed ({}): {}", id, reason, detail.error());
    return;
  }
  (void)ep::mark_episode_learning(*dir, id, detail->status, detail->run_id, detail->summary_uri);
  emit_episode_snapshot(host.shell, *dir, id);
  const std::int64_t ended = host.now_ms();
  logging::info("[TotalRecall][AutoLearning] segment {} learned ({}) status={} duration={}ms", id, reason,
                detail->status, ended - started);
}

AutoLearningLoop::AutoLearningLoop(std::shared_ptr<al::Segments> segments, LearningRunHost host,
                                   std::shared_ptr<const StateSource> source)
    : segments_(std::move(segments)), host_(std::move(host)), source_(std::move(source)) {}

AutoLearningLoop::~AutoLearningLoop() { stop(); }

void AutoLearningLoop::start() {
  rt::MutexLock lock(mutex_);
  if (timer_) return;
  if (host_.shell == nullptr) {
    logging::warn("[TotalRecall][AutoLearning] no shell to learn on; the timer is not started");
    return;
  }
  segments_->learn_with(std::make_shared<HostLearner>(host_, source_), host_.shell->runtime().sequence("tr-learn-worker"));
  // The timer keeps the host's clock, which it lives in, until it goes.
  rt::Clock& clock = host_.clock ? *host_.clock : host_.shell->runtime().clock();
  timer_.emplace(segments_->timer(clock, [host = host_] { return host.now_ms(); }));
}

void AutoLearningLoop::stop() {
  std::optional<rt::Timer> timer;
  {
    rt::MutexLock lock(mutex_);
    timer = std::move(timer_);
    timer_.reset();
  }
  // Dropped outside the lock: a check under way is waited for.
}

}  // namespace total_recall_learning
