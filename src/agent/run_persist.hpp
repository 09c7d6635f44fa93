#pragma once
// The run records of agent runs, agent_runs/<run id>.json in the configuration
// directory: run ids, writing, reading, the reply bundle's delivery outcome,
// removal; the redaction every stored text and JSON value passes; the trace
// entries of tool executions and the stored form of the conversation.
//
// Thread-safe: the writers (persist, outcome update, delete, clear) take one
// process-wide lock for the whole of their file work, so a record removed
// with its history entry is never brought back by an update; readers see a
// whole file, since every write goes through a temporary file and a rename.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent::run_persist {

using types::AgentRunDetail;
using types::AgentRuntimeTraceEvent;
using types::NormalizedMessage;
using types::ToolExecutionTrace;

inline constexpr std::string_view kRunsDir = "agent_runs";

// --- identity and storage ---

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

// --- redaction ---

inline constexpr std::string_view kRedacted = "***REDACTED***";
inline constexpr std::string_view kAbsolutePathOmitted = "[absolute path omitted]";

// Key names of JSON objects and URL query parameters (trimmed, ASCII
// lower-cased, "-" read as "_") that name a secret: "key", "cookie" and the
// names holding a secret's word ("token" but not the token counts "tokens"
// and "...tokencount", "secret", "password", "api_key", "apikey",
// "authorization", "private_key", "credential", "bearer", ...).
bool is_sensitive_key(std::string_view key);

// How a key that starts with one of the known key prefixes ("sk-", "xai-",
// "gsk_", "key-") is masked: the prefix kept and "***" after it, or the whole
// key replaced by "***REDACTED***". A key runs up to the next white space,
// double quote, ampersand or apostrophe.
enum class KeyMask { KeepPrefix, Whole };
std::string mask_api_keys(std::string_view text, KeyMask mask);

// A text fit for a stored record: a knowledge note's output summarised,
// inline base64 data left out, keys after "Bearer " (any case) and behind the
// key prefixes masked, the values of Authorization and key headers masked,
// and a text that is an absolute path replaced by "[absolute path omitted]".
std::string redact_sensitive_text(std::string_view text);
// The query values of sensitive parameters masked, the others redacted as text.
std::string redact_url(std::string_view url);
// A copy with every string redacted and the values of sensitive and payload
// keys (and the "data" of a base64 block) masked.
nlohmann::json redact_json_value(const nlohmann::json& value);
// "[knowledge FAQ loaded: {} attachment(s); location={}]" for the JSON output
// of the knowledge-note reader; nothing for any other text.
std::optional<std::string> summarize_knowledge_faq(std::string_view text);

// --- trace entries ---

ToolExecutionTrace tool_execution_trace_success(std::optional<std::uint32_t> iteration, const types::ToolCall& call,
                                                const types::ToolResult& result);
ToolExecutionTrace tool_execution_trace_error(std::optional<std::uint32_t> iteration, const types::ToolCall& call,
                                              std::string_view error);
ToolExecutionTrace respond_tool_execution_trace(std::optional<std::uint32_t> iteration, const types::ToolCall& call,
                                                types::OutputMode mode, std::string_view text);
AgentRuntimeTraceEvent reply_bundle_validated_trace(std::optional<std::uint32_t> iteration,
                                                    std::uint64_t attachment_count, bool text_ready);

// The conversation as stored: system messages left out, images as the run's
// screenshot paths, the knowledge tools' outputs summarised, texts and
// tool-call arguments redacted.
std::vector<NormalizedMessage> normalize_messages_for_persistence(const std::vector<nlohmann::json>& messages,
                                                                  const std::vector<std::string>& screenshot_paths);

}  // namespace agent::run_persist
