#pragma once
// The recall page's learning commands: a run over a segment or an episode,
// answered with its learning detail, and the detail of either on its own.
#include "base/result.hpp"
#include "commands/call.hpp"

namespace learning_commands {

using commands::Answer;
using commands::Call;

Result<Answer> get_total_recall_learning_detail(Call& call);
Result<Answer> get_total_recall_episode_learning_detail(Call& call);
Result<Answer> run_total_recall_learning(Call& call);
Result<Answer> run_total_recall_episode_learning(Call& call);

}  // namespace learning_commands
