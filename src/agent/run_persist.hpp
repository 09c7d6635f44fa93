#pragma once
// The run records of agent runs, agent_runs/<run id>.json in the configuration
// directory: as much as the history needs of them (reading the screenshots a
// run's messages carry, removing one run or all of them).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"

namespace agent::run_persist {

inline constexpr std::string_view kRunsDir = "agent_runs";

// One message of a stored run; only its screenshot paths are read here.
struct NormalizedMessage {
  std::vector<std::string> images;
};

// A stored run; other keys of the file are skipped.
struct AgentRunDetail {
  std::vector<NormalizedMessage> messages;
};

const config::record::Record<NormalizedMessage>& describe(config::record::Tag<NormalizedMessage>);
const config::record::Record<AgentRunDetail>& describe(config::record::Tag<AgentRunDetail>);

// "run_" then ASCII letters, digits, "_" or "-": the only ids that name a file.
bool is_valid_run_id(std::string_view run_id);

// <dir>/agent_runs/<run id>.json.
std::filesystem::path run_file_path(const std::filesystem::path& dir, std::string_view run_id);

// "Invalid Agent run id", "无法读取 Agent 链路记录: {}" or "Agent 链路记录格式错误: {}"
// (the last two logged). No link below `dir` is followed.
Result<AgentRunDetail> load_run(const std::filesystem::path& dir, std::string_view run_id);

// Failures are logged, never returned; an invalid id removes nothing.
void delete_run(const std::filesystem::path& dir, std::string_view run_id);
void clear_all_runs(const std::filesystem::path& dir);

}  // namespace agent::run_persist
