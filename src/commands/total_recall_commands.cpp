#include "commands/total_recall_commands.hpp"

#include <fmt/core.h>

#include "commands/body.hpp"
#include "commands/services.hpp"
#include "commands/system_commands.hpp"
#include "config/dir.hpp"
#include "config/record.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/auto_learning.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall_commands {
namespace {

namespace tl = total_recall::timeline;
namespace ep = total_recall::episodes;

std::size_t limit_of(const Call& call) {
  return static_cast<std::size_t>(call.optional_arg<std::uint64_t>("limit").value_or(kDefaultListLimit));
}

template <class T, class F>
std::string json_array(const std::vector<T>& items, F&& one) {
  std::string out = "[";
  for (const auto& item : items) {
    if (out.size() > 1) out += ",";
    out += one(item);
  }
  return out + "]";
}

}  // namespace

Result<Answer> open_total_recall_dir(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(root, total_recall::prepare_user_visible_total_recall_dir(*dir));
  if (auto st = system_commands::open_target(call, root->string(), kOpenDirFailed); !st) return fail(st.error());
  return Answer::none();
}

Result<Answer> get_total_recall_stats(Call&) {
  COMMAND_TRY(dir, config::get_config_dir());
  return Answer::json_text(config::record::to_compact(tl::calculate_stats(*dir)));
}

Result<Answer> list_total_recall_events(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(events, tl::list_events(*dir, limit_of(call)));
  return Answer::json_text(json_array(*events, total_recall::event_to_json));
}

Result<Answer> list_total_recall_episodes(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(episodes, ep::list_episodes(*dir, limit_of(call)));
  return Answer::json_text(json_array(*episodes, ep::episode_to_json));
}

Result<Answer> get_total_recall_episode(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(episode, ep::get_episode(*dir, call.arg<std::string>("episodeId")));
  return Answer::json_text(*episode ? ep::episode_to_json(**episode) : std::string("null"));
}

Result<Answer> get_total_recall_image(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  COMMAND_TRY(bytes, tl::read_store_image(*dir, call.arg<std::string>("path")));
  return Answer::bytes({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
}

Result<Answer> delete_total_recall_segment(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  const auto& event_ids = call.arg<std::vector<std::string>>("eventIds");
  const auto& segment_id = call.arg<std::string>("segmentId");
  COMMAND_TRY(removed, tl::delete_segment(*dir, event_ids, segment_id));
  if (const auto& segments = call.services().recall_segments) segments->forget_deleted_segment(segment_id, event_ids);
  return Answer::unsigned_integer(*removed);
}

Result<Answer> delete_total_recall_episode(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  const auto& id = call.arg<std::string>("episodeId");
  rt::RecursiveLock lock(total_recall::store_mutex());
  COMMAND_TRY(episode, ep::get_episode(*dir, id));
  if (!*episode) return Answer::unsigned_integer(0);
  COMMAND_TRY(removed, tl::delete_segment(*dir, (*episode)->event_ids, id));
  COMMAND_TRY(gone, ep::delete_episode(*dir, id));
  if (const auto& segments = call.services().recall_segments) segments->forget_deleted_segment(id, (*episode)->event_ids);
  return Answer::unsigned_integer(*removed);
}

Result<Answer> clear_total_recall_events(Call& call) {
  COMMAND_TRY(dir, config::get_config_dir());
  if (auto st = tl::clear_events(*dir); !st) return fail(st.error());
  if (const auto& segments = call.services().recall_segments) segments->reset_runtime_state_after_clear();
  return Answer::none();
}

}  // namespace total_recall_commands
