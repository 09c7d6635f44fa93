#include "commands/learning_commands.hpp"

#include "commands/body.hpp"
#include "commands/services.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "learning/learning_run.hpp"
#include "total_recall/episodes.hpp"

namespace learning_commands {
namespace {

namespace ld = total_recall::learning_detail;
namespace ep = total_recall::episodes;
using total_recall_learning::LearningTarget;

constexpr std::string_view kEpisodeNotFound = "Recall episode not found";

LearningTarget segment_target(const Call& call) {
  return {call.arg<std::string>("segmentId"), call.arg<std::vector<std::string>>("eventIds"),
          call.arg<std::int64_t>("startMs"), call.arg<std::int64_t>("endMs")};
}

LearningTarget episode_target(const ep::TotalRecallEpisode& episode) {
  return {episode.id, episode.event_ids, episode.start_ms, episode.end_ms};
}

Result<Answer> detail_answer(const Result<ld::TotalRecallLearningDetail>& detail) {
  if (!detail) return fail(detail.error());
  return Answer::json_text(ld::learning_detail_to_json(*detail));
}

total_recall_learning::LearningRunHost run_host(const Call& call) {
  total_recall_learning::LearningRunHost host;
  host.shell = call.app();
  // The copy shares every cell (configuration, token, learning jobs) with the program's state.
  host.state = std::make_shared<config::AppState>(call.state());
  host.tool_pool = call.services().tool_pool;
  return host;
}

bool retry_of(const Call& call) { return call.optional_arg<bool>("retry").value_or(false); }

}  // namespace

Result<Answer> get_total_recall_learning_detail(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  return detail_answer(ld::get_learning_detail(*dir, segment_target(call)));
}

Result<Answer> get_total_recall_episode_learning_detail(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(episode, ep::get_episode(*dir, call.arg<std::string>("episodeId")));
  if (!*episode) return fail(std::string(kEpisodeNotFound));
  return detail_answer(ld::get_learning_detail(*dir, episode_target(**episode)));
}

// A segment need not be an episode: no episode record changes here.
Result<Answer> run_total_recall_learning(Call& call) {
  return detail_answer(
      total_recall_learning::execute_total_recall_learning(run_host(call), segment_target(call), retry_of(call)));
}

Result<Answer> run_total_recall_episode_learning(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  const auto& id = call.arg<std::string>("episodeId");
  COMMAND_TRY(episode, ep::get_episode(*dir, id));
  if (!*episode) return fail(std::string(kEpisodeNotFound));
  // The episode's state is bookkeeping for the page: its failures never stop the run.
  (void)ep::close_episode(*dir, id, "manual_learning");
  (void)ep::mark_episode_learning(*dir, id, "learning", std::nullopt, std::nullopt);
  total_recall_learning::emit_episode_snapshot(call.app(), *dir, id);
  auto detail =
      total_recall_learning::execute_total_recall_learning(run_host(call), episode_target(**episode), retry_of(call));
  if (detail) {
    (void)ep::mark_episode_learning(*dir, id, detail->status, detail->run_id, detail->summary_uri);
  } else {
    (void)ep::mark_episode_learning(*dir, id, "failed", std::nullopt, std::nullopt);
  }
  total_recall_learning::emit_episode_snapshot(call.app(), *dir, id);
  return detail_answer(detail);
}

}  // namespace learning_commands
