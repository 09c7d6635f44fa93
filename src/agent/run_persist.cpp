#include "agent/run_persist.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs_util.hpp"
#include "base/logging.hpp"

namespace agent::run_persist {

namespace {

std::filesystem::path relative_run_file(std::string_view run_id) {
  return std::filesystem::path(std::string(kRunsDir)) / (std::string(run_id) + ".json");
}

}  // namespace

const config::record::Record<NormalizedMessage>& describe(config::record::Tag<NormalizedMessage>) {
  using S = NormalizedMessage;
  return config::record::described<S>("NormalizedMessage", [](auto& r) {
    r.field("images", &S::images).or_default().omit_if_empty();
  });
}

const config::record::Record<AgentRunDetail>& describe(config::record::Tag<AgentRunDetail>) {
  using S = AgentRunDetail;
  return config::record::described<S>("AgentRunDetail", [](auto& r) { r.field("messages", &S::messages); });
}

bool is_valid_run_id(std::string_view run_id) {
  if (run_id.size() < 4 || !run_id.starts_with("run_")) return false;
  for (char c : run_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::filesystem::path run_file_path(const std::filesystem::path& dir, std::string_view run_id) {
  return dir / relative_run_file(run_id);
}

Result<AgentRunDetail> load_run(const std::filesystem::path& dir, std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return fail("Invalid Agent run id");
  auto path = run_file_path(dir, run_id);
  Result<std::string> text = [&]() -> Result<std::string> {
    auto fd = fs_util::open_beneath(dir, relative_run_file(run_id), O_RDONLY);
    if (!fd) return fail(fd.error());
    return fs_util::read_all(fd->get());
  }();
  if (!text) {
    logging::warn("[AgentRun] Failed to read run sidecar {}: {}", path.string(), text.error());
    return fail(fmt::format("无法读取 Agent 链路记录: {}", text.error()));
  }
  auto run = config::record::from_text<AgentRunDetail>(*text);
  if (!run) {
    logging::warn("[AgentRun] Failed to parse run sidecar {}: {}", path.string(), run.error());
    return fail(fmt::format("Agent 链路记录格式错误: {}", run.error()));
  }
  return run;
}

void delete_run(const std::filesystem::path& dir, std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return;
  auto path = run_file_path(dir, run_id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (auto removed = fs_util::unlink_beneath(dir, relative_run_file(run_id)); !removed) {
    logging::warn("[AgentRun] Failed to delete run sidecar {}: {}", path.string(), removed.error());
  }
}

void clear_all_runs(const std::filesystem::path& dir) {
  auto runs = dir / std::string(kRunsDir);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(runs, ec))) return;
  // remove_all removes a link itself, never what it points to.
  std::filesystem::remove_all(runs, ec);
  if (ec) logging::warn("[AgentRun] Failed to clear agent_runs dir {}: {}", runs.string(), ec.message());
}

}  // namespace agent::run_persist
