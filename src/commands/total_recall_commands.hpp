#pragma once
// The recall page's commands over the screen-activity store: the timeline,
// episodes, images, statistics, deletion and clearing, and the folder.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "commands/call.hpp"

namespace total_recall_commands {

using commands::Answer;
using commands::Call;

inline constexpr std::string_view kOpenDirFailed = "Failed to open Total Recall directory: {}";
inline constexpr std::uint64_t kDefaultListLimit = 200;

Result<Answer> open_total_recall_dir(Call& call);
Result<Answer> get_total_recall_stats(Call& call);
Result<Answer> list_total_recall_events(Call& call);
Result<Answer> list_total_recall_episodes(Call& call);
Result<Answer> get_total_recall_episode(Call& call);
Result<Answer> get_total_recall_image(Call& call);
Result<Answer> delete_total_recall_segment(Call& call);
Result<Answer> delete_total_recall_episode(Call& call);
Result<Answer> clear_total_recall_events(Call& call);

}  // namespace total_recall_commands
