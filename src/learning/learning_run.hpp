#pragma once
// One learning run over a recorded segment or episode: its screenshots and
// events go to the learning model in one agent turn with the six learning
// tools, whose proposals are checked and applied as the turn goes; the run
// record is written at every stage and the learning detail returned.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/llm_client.hpp"
#include "base/result.hpp"
#include "total_recall/learning_view.hpp"
#include "total_recall/timeline.hpp"

namespace config {
struct AppConfig;
struct AppState;
}
namespace platform {
class Shell;
}
namespace rt {
class Clock;
}
namespace agent::tool_calls {
class ToolPool;
}

namespace total_recall_learning {

using total_recall::learning_detail::LearningTarget;
using total_recall::learning_detail::TotalRecallLearningDetail;

// The agent turn's own limits end a runaway turn long before this; the cap
// frees the target (and the automatic-learning worker) whatever happens.
inline constexpr std::chrono::minutes kLearningRunDeadline{20};

// What a run reaches of the running program.
struct LearningRunHost {
  platform::Shell* shell = nullptr;  // events; none when null
  std::shared_ptr<config::AppState> state;
  // The deadline and the agent's timers; the default clock when empty.
  std::shared_ptr<rt::Clock> clock;
  // Run ids, durations, backups; the system's wall clock when null.
  std::shared_ptr<const total_recall::timeline::WallClock> wall;
  agent::llm_client::CallEnv call_env;  // the model calls' jitter (tests)
  std::chrono::milliseconds deadline = kLearningRunDeadline;
  // The program's pool the run's tool calls run on; none: no tool runs.
  std::weak_ptr<agent::tool_calls::ToolPool> tool_pool;
  // Started by automatic learning, not by the user's own ask: the run goes on
  // only while automatic learning stays switched on.
  bool automatic = false;

  std::int64_t now_ms() const;
};

inline constexpr std::string_view kAutoLearningWithdrawnZh = "运行中关闭了自动学习，学习已停止，截图没有再发送";
inline constexpr std::string_view kAutoLearningWithdrawnEn =
    "Automatic learning was switched off while it ran, so it stopped and sent no more screenshots";
inline constexpr std::string_view kLearningModelWithdrawnZh = "运行中更改了学习所用的模型设置或登录状态，学习已停止，没有再向原来的模型发送内容";
inline constexpr std::string_view kLearningModelWithdrawnEn =
    "The learning model's settings or sign-in changed while it ran, so it stopped and sent nothing more to the model "
    "it began with";
inline constexpr std::string_view kNoScreenshotsZh = "没有可读取的截图，无法直接学习";
inline constexpr std::string_view kNoScreenshotsEn =
    "No readable screenshots are available, so direct learning cannot run";

// Total recall is on (approved, signed in, shown) and so is automatic learning.
bool auto_learning_switched_on(const config::AppConfig& config);

// Admits one run per target id: a second start while one runs answers the
// current detail at once. Blocks until the run ends.
Result<TotalRecallLearningDetail> execute_total_recall_learning(const LearningRunHost& host,
                                                                const LearningTarget& target, bool retry);

// Tells the recall page that an episode changed ("total-recall-episode-updated").
void emit_episode_snapshot(platform::Shell* shell, const std::filesystem::path& config_dir, std::string_view episode_id);

}  // namespace total_recall_learning
