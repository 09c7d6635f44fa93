#include "learning/auto_learning_loop.hpp"

#include <chrono>
#include <mutex>

#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "rt/clock.hpp"
#include "platform/shell.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/learning_records.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall_learning {

namespace al = total_recall::auto_learning;
namespace ep = total_recall::episodes;

namespace {

struct Loop {
  std::mutex mutex;
  std::optional<rt::Timer> timer;
};
Loop& loop() {
  static Loop l;
  return l;
}

}  // namespace

bool auto_learning_switched_on(const config::AppConfig& config) {
  const auto* ml = config.ai && config.ai->memory_learning ? &*config.ai->memory_learning : nullptr;
  if (!ml) return false;
  return ml->total_recall_enabled.value_or(false) && ml->recall_homepage_visible.value_or(true) && config.auth &&
         config.auth->membership && ml->application_status == std::optional<std::string>("approved") &&
         ml->auto_learning_enabled.value_or(false);
}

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
  const std::int64_t started = host.now_ms ? host.now_ms() : total_recall::timeline::now_ms();
  auto detail = execute_total_recall_learning(host, {id, segment.event_ids, segment.start_ms, segment.end_ms}, false);
  if (!detail) {
    (void)ep::mark_episode_learning(*dir, id, "failed", std::nullopt, std::nullopt);
    emit_episode_snapshot(host.shell, *dir, id);
    logging::warn("[TotalRecall][AutoLearning] segment {} failed ({}): {}", id, reason, detail.error());
    return;
  }
  (void)ep::mark_episode_learning(*dir, id, detail->status, detail->run_id, detail->summary_uri);
  emit_episode_snapshot(host.shell, *dir, id);
  const std::int64_t ended = host.now_ms ? host.now_ms() : total_recall::timeline::now_ms();
  logging::info("[TotalRecall][AutoLearning] segment {} learned ({}) status={} duration={}ms", id, reason,
                detail->status, ended - started);
}

void start_auto_learning_loop(LearningRunHost host) {
  auto& l = loop();
  std::lock_guard lock(l.mutex);
  if (l.timer) return;
  // The worker learns the queue, a run at a time: a job of the shell's
  // runtime (a task of its own without a shell, as in a test of the loop).
  al::set_learner(
      [host](const al::PendingSegment& segment, std::string_view reason) { try_auto_learn_segment(host, segment, reason); },
      [shell = host.shell](std::function<void()> body) {
        platform::spawn_beside(shell, "tr-learn-worker", [body = std::move(body)](std::stop_token) { body(); });
      });
  // The timer keeps the host's clock, which it lives in, until it goes.
  std::shared_ptr<rt::Clock> keep = host.clock;
  rt::Clock& clock = keep ? *keep : rt::default_clock();
  auto now_ms = host.now_ms ? host.now_ms : std::function<std::int64_t()>(total_recall::timeline::now_ms);
  l.timer.emplace(al::auto_learning_timer(clock, [keep, now_ms] { return now_ms(); }));
}

void stop_auto_learning_loop() {
  std::optional<rt::Timer> timer;
  {
    auto& l = loop();
    std::lock_guard lock(l.mutex);
    timer = std::move(l.timer);
    l.timer.reset();
  }
  // Dropped outside the lock: a check under way is waited for.
}

}  // namespace total_recall_learning
