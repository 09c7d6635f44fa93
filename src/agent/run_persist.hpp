#pragma once
// What the assistant puts into its run records: the redaction every stored
// text and JSON value passes, the trace entries of tool executions and the
// stored form of the conversation. The records' store itself (ids, writing,
// reading, removal) is run_records/run_store.hpp, named here too.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/types.hpp"
#include "base/result.hpp"
#include "run_records/run_store.hpp"

namespace agent::run_persist {

using types::AgentRunDetail;
using types::AgentRuntimeTraceEvent;
using types::NormalizedMessage;
using types::ToolExecutionTrace;

using run_records::clear_all_runs;
using run_records::delete_run;
using run_records::generate_run_id;
using run_records::is_valid_run_id;
using run_records::kRunsDir;
using run_records::load_run;
using run_records::persist_run;
using run_records::record_reply_bundle_delivery_outcome;
using run_records::run_file_path;
using run_records::serialize_run;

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
