#include "run_records/run_store.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"

namespace run_records {

namespace {

namespace record = config::record;

// Serialises the writers of all run records (see the header): the lock of the
// folder that holds agent_runs/, which a clear removes.
std::optional<fs_util::UniqueFd> lock_runs(const std::filesystem::path& dir) {
  return fs_util::lock_folder_beneath(dir, {});
}

std::filesystem::path relative_run_file(std::string_view run_id) {
  return std::filesystem::path(std::string(kRunsDir)) / (std::string(run_id) + ".json");
}

Result<std::string> read_run_text(const std::filesystem::path& dir, std::string_view run_id) {
  auto fd = fs_util::open_regular_beneath(dir, relative_run_file(run_id));
  if (!fd) return fail(fd.error());
  return fs_util::read_all(fd->get(), json_input::kRunRecord.max_bytes);
}

// Writes `data` over `target` through `temp`; a temporary file left by an
// earlier failure is removed first (callers hold the store lock).
std::expected<void, fs_util::ReplaceError> write_through(const std::filesystem::path& temp,
                                                         const std::filesystem::path& target, std::string_view data) {
  ::unlink(temp.c_str());
  return fs_util::replace_through_temp(temp, target, data, fs_util::kPrivateFileMode);
}

}  // namespace

std::string generate_run_id() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  const auto random = static_cast<std::uint32_t>(random_id::random_u64());
  return fmt::format("run_{}_{:08x}", ms < 0 ? 0 : ms, random);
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

std::string serialize_run(const AgentRunDetail& run) { return record::to_compact(run); }

void persist_run(const std::filesystem::path& dir, const AgentRunDetail& run) {
  if (!is_valid_run_id(run.run_id)) {
    logging::warn("[AgentRun] Failed to write run sidecar: invalid run id");
    return;
  }
  auto lock = lock_runs(dir);
  auto runs = dir / std::string(kRunsDir);
  if (auto made = fs_util::make_dirs(runs, fs_util::kPrivateDirMode); !made) {
    logging::warn("[AgentRun] Failed to create agent_runs dir: {}", made.error());
    return;
  }
  std::string bytes = serialize_run(run);
  auto path = run_file_path(dir, run.run_id);
  auto temp = runs / (run.run_id + ".json.tmp");
  if (auto written = write_through(temp, path, bytes); !written) {
    logging::warn("[AgentRun] Failed to write run sidecar {}: {}", path.string(), written.error().system_error);
    return;
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  logging::info("[AgentRun] Persisted run {} ({} messages, {} bytes)", run.run_id, run.messages.size(),
                ec ? 0 : size);
}

// The trace viewer shows these to the user, in the edition's language.
constexpr std::string_view kReadFailed = edition::text("无法读取 Agent 链路记录: {}", "Could not read the Agent run record: {}");
constexpr std::string_view kMalformed = edition::text("Agent 链路记录格式错误: {}", "The Agent run record is malformed: {}");

Result<AgentRunDetail> load_run(const std::filesystem::path& dir, std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return fail("Invalid Agent run id");
  auto path = run_file_path(dir, run_id);
  auto text = read_run_text(dir, run_id);
  if (!text) {
    logging::warn("[AgentRun] Failed to read run sidecar {}: {}", path.string(), text.error());
    return fail(localized::fill_placeholder(kReadFailed, text.error()));
  }
  auto run = record::from_text<AgentRunDetail>(*text, json_input::kRunRecord.max_depth);
  if (!run) {
    logging::warn("[AgentRun] Failed to parse run sidecar {}: {}", path.string(), run.error());
    return fail(localized::fill_placeholder(kMalformed, run.error()));
  }
  return run;
}

void delete_run(const std::filesystem::path& dir, std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return;
  auto lock = lock_runs(dir);
  auto path = run_file_path(dir, run_id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (auto removed = fs_util::unlink_beneath(dir, relative_run_file(run_id)); !removed) {
    logging::warn("[AgentRun] Failed to delete run sidecar {}: {}", path.string(), removed.error());
  }
}

void clear_all_runs(const std::filesystem::path& dir) {
  auto lock = lock_runs(dir);
  auto runs = dir / std::string(kRunsDir);
  // Each folder is reached from the one above it: a link met is removed
  // itself, never what it leads to.
  if (auto removed = fs_util::remove_tree_beneath(dir, std::string(kRunsDir)); !removed) {
    logging::warn("[AgentRun] Failed to clear agent_runs dir {}: {}", runs.string(), removed.error());
  }
}

Status record_reply_bundle_delivery_outcome(const std::filesystem::path& dir, std::string_view run_id, bool failed,
                                            std::uint64_t attachment_count, bool text_ready) {
  if (!is_valid_run_id(run_id)) return fail("Invalid Agent run id");
  // Held from the read to the rename: a delete waits, and one that came
  // first leaves nothing to read, so the rename never re-creates the file.
  auto lock = lock_runs(dir);
  auto text = read_run_text(dir, run_id);
  if (!text) return fail(fmt::format("Failed to read Agent run: {}", text.error()));
  auto run = record::from_text<AgentRunDetail>(*text, json_input::kRunRecord.max_depth);
  if (!run) return fail(fmt::format("Failed to parse Agent run: {}", run.error()));
  std::erase_if(run->runtime_events,
                [](const AgentRuntimeTraceEvent& e) { return e.event == "reply_bundle_delivery_outcome"; });
  AgentRuntimeTraceEvent outcome;
  outcome.event = "reply_bundle_delivery_outcome";
  outcome.metadata = nlohmann::json{
      {"attachment_count", attachment_count}, {"status", failed ? "error" : "paste_triggered"}, {"text_ready", text_ready}};
  run->runtime_events.push_back(std::move(outcome));
  auto path = run_file_path(dir, run_id);
  auto temp = path;
  temp += ".delivery.tmp";
  if (auto written = write_through(temp, path, serialize_run(*run)); !written) {
    const auto& err = written.error();
    if (err.step == fs_util::ReplaceStep::Rename) {
      return fail(fmt::format("Failed to finalize Agent run update: {}", err.system_error));
    }
    return fail(fmt::format("Failed to update Agent run: {}", err.system_error));
  }
  return {};
}

}  // namespace run_records
