#pragma once
// The records of a stored agent run, agent_runs/<run id>.json, and their JSON
// forms: the whole record, the conversation as stored, the model calls, tool
// executions and runtime trace, and the values they hold (free JSON values,
// the output modes, the run's counters). The assistant builds them; the
// history and the trace viewer read them back.
//
// Free JSON values (tool arguments, metadata, request and response bodies)
// are `JsonValue`s: the JSON library stays out of this header and is used
// through `get()` in sources. Written out, every object inside such a value
// has its keys in ascending byte order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/record.hpp"

namespace run_records {

// ---------------------------------------------------------------------------
// Free JSON values

// A JSON value held by value; null when default-made or moved from.
class JsonValue {
 public:
  JsonValue();
  JsonValue(const nlohmann::json& value);  // NOLINT: a JSON value is one
  JsonValue(nlohmann::json&& value);       // NOLINT
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::json& get() const;
  nlohmann::json& get();
  const nlohmann::json& operator*() const { return get(); }
  nlohmann::json& operator*() { return get(); }
  const nlohmann::json* operator->() const { return &get(); }
  nlohmann::json* operator->() { return &get(); }

  bool operator==(const JsonValue& other) const;

 private:
  std::unique_ptr<nlohmann::json> value_;  // null stands for JSON null
};

// Compact JSON text, object keys in ascending order; bytes that are not UTF-8
// are replaced instead of failing.
std::string compact_json(const nlohmann::json& value);

// ---------------------------------------------------------------------------
// Delivery and counters

enum class OutputMode {
  PasteAtCursor,  // "paste_at_cursor": inserted at the cursor
  ReplyBundle,    // "reply_bundle": text and attachments filled into the target field
  Notify,         // "notify": shown as a notification
  NotifyWarning,  // "notify_warning"
  NotifyError,    // "notify_error"
};

// The JSON name ("paste_at_cursor").
const std::string& output_mode_name(OutputMode mode);
// The name used in log lines ("PasteAtCursor").
const char* output_mode_debug_name(OutputMode mode);

const config::record::Enum<OutputMode>& describe(config::record::Tag<OutputMode>);

// The counters of one run, as events report them and the run record stores them.
struct SessionUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::optional<double> credits;  // absent while no reply reported any
  std::uint32_t tool_calls = 0;
  std::uint64_t tool_duration_ms = 0;
  std::uint32_t llm_calls = 0;
  std::uint32_t retries = 0;

  bool operator==(const SessionUsage&) const = default;
};
// Only "credits" may be missing (or null); a credit count that is not finite
// is written as null.
const config::record::Record<SessionUsage>& describe(config::record::Tag<SessionUsage>);

// ---------------------------------------------------------------------------
// The run record, agent_runs/<run id>.json

// One tool call inside a stored message.
struct ToolCallSummary {
  std::string id;
  std::string name;
  std::string arguments_json;

  bool operator==(const ToolCallSummary&) const = default;
};

// One message of the conversation as stored.
struct NormalizedMessage {
  std::string role;
  std::optional<std::uint32_t> iteration;
  std::optional<std::string> text;
  std::vector<std::string> images;  // screenshot paths
  std::vector<ToolCallSummary> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> tool_name;

  bool operator==(const NormalizedMessage&) const = default;
};

// One tool call and its outcome.
struct ToolExecutionTrace {
  std::optional<std::uint32_t> iteration;
  std::string call_id;
  std::string tool_name;
  JsonValue arguments;
  std::string status;  // "ok", "error", "validated"
  std::string title;
  std::string output;
  std::string preview;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  std::optional<OutputMode> output_mode;
  std::optional<JsonValue> extra;
  std::vector<std::string> screenshot_paths;

  bool operator==(const ToolExecutionTrace&) const = default;
};

// One entry of a run's runtime trace.
struct AgentRuntimeTraceEvent {
  std::string event;
  std::optional<std::uint32_t> iteration;
  std::optional<std::string> message;
  std::optional<JsonValue> metadata;

  bool operator==(const AgentRuntimeTraceEvent&) const = default;
};

// One JSON-RPC message exchanged with a local Codex runtime.
struct LocalCodexTraceEvent {
  std::string method;
  std::string direction;  // "client_request", "server_request", "client_response", "server_notification"
  std::optional<std::uint64_t> duration_ms;
  std::optional<JsonValue> params;
  std::optional<JsonValue> result;
  std::optional<std::string> error;

  bool operator==(const LocalCodexTraceEvent&) const = default;
};

// One model request attempt.
struct LlmCallTrace {
  std::string phase;  // "agent_loop", "agent_loop_context_retry"
  std::optional<std::uint32_t> iteration;
  std::uint32_t attempt = 1;
  std::string provider;
  std::string model;
  std::string url_redacted;
  JsonValue request_body;
  std::optional<std::uint16_t> status;
  std::uint64_t duration_ms = 0;
  std::optional<JsonValue> response_body;
  std::optional<std::string> error;
  std::optional<std::uint64_t> retry_after_ms;
  std::string proxy_mode;
  std::string http_route;

  bool operator==(const LlmCallTrace&) const = default;
};

// The run's model and network configuration when it ended.
struct AgentRunConfigTrace {
  std::string provider;
  std::string model;
  std::string base_endpoint_redacted;
  std::optional<std::string> service_tier;
  std::optional<JsonValue> openrouter_route;
  std::string event_profile;  // "VoiceAssistant", "TotalRecallLearning", "AssistantChat"
  bool wrap_visual_context = false;
  std::uint64_t tool_count = 0;
  std::vector<std::string> context_image_paths;
  std::string proxy_mode;
  std::string http_route;

  bool operator==(const AgentRunConfigTrace&) const = default;
};

// The whole record.
struct AgentRunDetail {
  std::string run_id;
  std::string created_at;  // RFC 3339, UTC, "+00:00"
  std::string model;
  std::string provider;
  std::uint32_t iterations = 0;
  SessionUsage usage;
  std::vector<NormalizedMessage> messages;
  std::optional<AgentRunConfigTrace> config_snapshot;
  std::vector<LlmCallTrace> llm_calls;
  std::vector<ToolExecutionTrace> tool_executions;
  std::vector<AgentRuntimeTraceEvent> runtime_events;
  std::vector<LocalCodexTraceEvent> codex_events;

  bool operator==(const AgentRunDetail&) const = default;
};

const config::record::Record<ToolCallSummary>& describe(config::record::Tag<ToolCallSummary>);
const config::record::Record<NormalizedMessage>& describe(config::record::Tag<NormalizedMessage>);
const config::record::Record<ToolExecutionTrace>& describe(config::record::Tag<ToolExecutionTrace>);
const config::record::Record<AgentRuntimeTraceEvent>& describe(config::record::Tag<AgentRuntimeTraceEvent>);
const config::record::Record<LocalCodexTraceEvent>& describe(config::record::Tag<LocalCodexTraceEvent>);
const config::record::Record<LlmCallTrace>& describe(config::record::Tag<LlmCallTrace>);
const config::record::Record<AgentRunConfigTrace>& describe(config::record::Tag<AgentRunConfigTrace>);
const config::record::Record<AgentRunDetail>& describe(config::record::Tag<AgentRunDetail>);

}  // namespace run_records

namespace config::record {

// A free JSON value: read as any value (repeated keys collapse to the last),
// written with every object's keys in ascending byte order.
template <>
struct Codec<run_records::JsonValue> {
  static ReadStatus read(const json::Node& n, const Reader& r, run_records::JsonValue& out);
  static json::Node write(const run_records::JsonValue& v);
};

}  // namespace config::record
