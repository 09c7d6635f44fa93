#pragma once
// The run records of agent runs, agent_runs/<run id>.json in the configuration
// directory: run ids, writing, reading, the reply bundle's delivery outcome,
// removal.
//
// Thread-safe: the writers (persist, outcome update, delete, clear) hold the
// lock of the configuration directory for the whole of their file work, so a
// record removed with its history entry is never brought back by an update;
// readers see a whole file, since every write goes through a temporary file
// and a rename.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "run_records/run_record.hpp"

namespace run_records {

inline constexpr std::string_view kRunsDir = "agent_runs";

// "run_", the milliseconds since the Unix epoch, "_", 8 lower-case hex digits.
std::string generate_run_id();

// "run_" then ASCII letters, digits, "_" or "-": the only ids that name a file.
bool is_valid_run_id(std::string_view run_id);

// <dir>/agent_runs/<run id>.json.
std::filesystem::path run_file_path(const std::filesystem::path& dir, std::string_view run_id);

// The file's bytes: compact JSON, keys in record order, no final line feed.
std::string serialize_run(const AgentRunDetail& run);

// Writes the record whole (through a temporary file and a rename), creating
// agent_runs/ when missing. Failures are logged, never returned.
void persist_run(const std::filesystem::path& dir, const AgentRunDetail& run);

// "Invalid Agent run id", or (logged, in the edition's language) "无法读取
// Agent 链路记录: {}" / "Could not read the Agent run record: {}" or "Agent
// 链路记录格式错误: {}" / "The Agent run record is malformed: {}". No link below `dir` is followed.
Result<AgentRunDetail> load_run(const std::filesystem::path& dir, std::string_view run_id);

// Failures are logged, never returned; an invalid id removes nothing.
void delete_run(const std::filesystem::path& dir, std::string_view run_id);
void clear_all_runs(const std::filesystem::path& dir);

// Replaces the record's "reply_bundle_delivery_outcome" entry (status "error"
// when `failed`, else "paste_triggered") at the end of its runtime events. A
// record that is gone stays gone.
Status record_reply_bundle_delivery_outcome(const std::filesystem::path& dir, std::string_view run_id, bool failed,
                                            std::uint64_t attachment_count, bool text_ready);

}  // namespace run_records
