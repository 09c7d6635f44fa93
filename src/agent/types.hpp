#pragma once
// The assistant's shared vocabulary: what goes into and comes out of an agent
// run, the events it reports, the tools' calls, results and context, the
// conversation's tool messages, and the records of a stored run
// (agent_runs/<run id>.json) with their JSON forms. Every module of the
// assistant (model client, runner, tools, chat, learning) speaks these types.
//
// Free JSON values (tool arguments, metadata, request and response bodies)
// are `JsonValue`s: the JSON library stays out of this header and is used
// through `get()` in sources. Written out, every object inside such a value
// has its keys in ascending byte order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/ai_correction.hpp"
#include "config/focus_info.hpp"
#include "config/network_config.hpp"
#include "config/record.hpp"

namespace platform {
class Shell;
}
namespace agent::tools {
struct ToolHost;
}
namespace agent::tools::total_recall_learning {
struct LearningBackend;
}
namespace config {
struct AppState;
}
namespace rt {
class Clock;
}

namespace agent::types {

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
// Delivery, profiles, status and counters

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

// Every run carries one; events outside a run use VoiceAssistant.
enum class AgentRunProfile {
  VoiceAssistant,       // "voice_assistant"
  TotalRecallLearning,  // "total_recall_learning"
  AssistantChat,        // "assistant_chat"
};
const std::string& profile_name(AgentRunProfile profile);
// "VoiceAssistant", ...: the form of the stored configuration snapshot.
const char* profile_debug_name(AgentRunProfile profile);
const config::record::Enum<AgentRunProfile>& describe(config::record::Tag<AgentRunProfile>);

enum class SessionStatus { Idle, Thinking, ToolRunning, Retrying, Compacting, Cancelled, Completed, Error };
// "idle", "thinking", "tool_running", "retrying", "compacting", "cancelled", "completed", "error".
const config::record::Enum<SessionStatus>& describe(config::record::Tag<SessionStatus>);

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

// One step of the plan tool's plan; read from {"step", "status"} or [step, status].
struct PlanStep {
  std::string step;
  std::string status;

  bool operator==(const PlanStep&) const = default;
};
const config::record::Record<PlanStep>& describe(config::record::Tag<PlanStep>);

// ---------------------------------------------------------------------------
// Events of a run ("agent-event")

namespace event {
struct ToolCallStart {
  std::string tool, id;
};
struct ToolExecuting {
  std::string id, title;
};
struct ToolActivity {
  std::string id, tool, title;
};
struct ToolResult {
  std::string id, title, preview;
  bool truncated = false;
  std::uint64_t duration_ms = 0;
};
struct ToolError {
  std::string id, error;
};
struct StatusChange {
  SessionStatus status = SessionStatus::Idle;
};
struct UsageUpdate {
  SessionUsage usage;
};
struct Error {
  std::string message;
};
struct Completed {
  std::string message;
};
struct TaskStart {
  std::string task;
};
struct IterationStart {
  std::uint64_t iteration = 0;
  std::uint64_t max_iterations = 0;
};
struct ThinkingComplete {
  std::uint64_t duration_ms = 0;
};
struct PlanUpdate {
  std::vector<PlanStep> steps;
  std::optional<std::string> explanation;
};
}  // namespace event

// The plan a plan tool's result metadata holds ("plan_steps",
// "plan_explanation"): steps that do not read give an empty list.
event::PlanUpdate plan_update_from_metadata(const nlohmann::json& metadata);

using AgentEvent = std::variant<event::ToolCallStart, event::ToolExecuting, event::ToolActivity, event::ToolResult,
                                event::ToolError, event::StatusChange, event::UsageUpdate, event::Error,
                                event::Completed, event::TaskStart, event::IterationStart, event::ThinkingComplete,
                                event::PlanUpdate>;

inline constexpr std::string_view kAgentEventName = "agent-event";

// The event's object ("type" and its fields) with "profile" and, when given,
// "run_id".
nlohmann::json agent_event_payload(const AgentEvent& event, AgentRunProfile profile,
                                   const std::optional<std::string>& run_id);

// ---------------------------------------------------------------------------
// Tools

// A fragment of JSON Schema describing a tool's arguments.
struct ToolParameterSchema {
  std::string type;
  std::optional<std::string> description;
  std::optional<std::map<std::string, ToolParameterSchema>> properties;
  std::optional<std::vector<std::string>> required;
  std::optional<std::vector<std::string>> enum_values;  // "enum"
  std::optional<JsonValue> default_value;               // "default"
  std::shared_ptr<const ToolParameterSchema> items;     // element schema of an array

  static ToolParameterSchema string(std::string description);
  static ToolParameterSchema integer(std::string description);
  static ToolParameterSchema number(std::string description);
  static ToolParameterSchema array(std::string description, ToolParameterSchema items);
  // "required" only when names are given.
  static ToolParameterSchema object(std::string description, std::map<std::string, ToolParameterSchema> properties,
                                    std::vector<std::string> required);
  static ToolParameterSchema string_enum(std::string description, std::vector<std::string> values);

  // Keys type, description, properties, required, enum, default, items, as present.
  nlohmann::json to_json() const;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  ToolParameterSchema parameters;
};

// One successful execution.
struct ToolResult {
  std::string title;
  std::string output;
  std::string preview;
  std::optional<JsonValue> metadata;
  std::uint64_t duration_ms = 0;  // set by the registry
  bool truncated = false;
};

// One tool call the model asked for.
struct ToolCall {
  std::string id;
  std::string name;
  JsonValue arguments;                       // normally an object
  std::optional<JsonValue> provider_metadata;  // what the provider needs back next turn
  // The arguments text was not JSON: `arguments` is {} and the call is
  // answered with this error instead of being run.
  std::optional<std::string> argument_error;
};

// The screenshot a capture task yields.
struct ScreenshotRecord {
  std::string image_base64;  // JPEG
  std::optional<std::string> saved_path;
  bool whole_screen = false;
};
// A capture started earlier; taken out once and awaited instead of capturing again.
using PendingScreenshot = std::shared_future<Result<ScreenshotRecord>>;

// One verified sendable attachment of a knowledge note.
struct KnowledgeAttachmentCandidate {
  std::string source_note;
  std::string relative_path;
  std::string absolute_path;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size = 0;

  bool operator==(const KnowledgeAttachmentCandidate&) const = default;
};

// What a resolved attachment ref yields: the ref and the candidate.
struct KnowledgeAttachmentEvidence {
  std::string attachment_ref;  // "ka_" and 32 lower-case hex digits
  KnowledgeAttachmentCandidate candidate;

  bool operator==(const KnowledgeAttachmentEvidence&) const = default;
};

// What the model is shown of an assigned ref.
struct AttachmentEvidenceSummary {
  std::string attachment_ref;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;

  bool operator==(const AttachmentEvidenceSummary&) const = default;
};
const config::record::Record<AttachmentEvidenceSummary>& describe(config::record::Tag<AttachmentEvidenceSummary>);

// The refs handed out in one run. Thread-safe through its mutex, which every
// use holds for the whole operation.
struct AttachmentEvidenceLedger {
  std::mutex mutex;
  std::map<std::string, KnowledgeAttachmentEvidence> entries;
};

// What the run already wrote into the user's application; the run's own task
// uses it, without a lock.
struct VisibleActionEvidence {
  std::vector<std::string> written_texts;
  std::uint64_t visible_write_count = 0;
  std::uint64_t clipboard_write_count = 0;
  bool tool_failed_after_visible_action = false;
};

// What a run reaches of the running program. Any part may be missing in tests.
struct AgentApp {
  platform::Shell* shell = nullptr;           // outlives the run
  std::shared_ptr<config::AppState> state;    // the configuration and the shared flags
  std::shared_ptr<rt::Clock> clock;           // the default clock when empty
  // The desktop and the application views the system tools act through.
  std::shared_ptr<const tools::ToolHost> tools;
};

// The application and window the user was in, and the moment of the request
// (Unix milliseconds).
struct ActivityContextTarget {
  config::FocusInfo focus;
  std::int64_t requested_at_ms = 0;
};

// What every tool of one run shares. Created once per run (its shared values
// are new for every context, never shared between runs); afterwards only
// read, apart from the shared values, which tools change under their own
// locks or atomically.
struct ToolContext {
  AgentApp app;
  // The configuration directory; `memory/` and `skills/` below it are the
  // agent's sandbox roots.
  std::filesystem::path data_dir;
  // The user's spoken command; tools test it before they open host files,
  // deliver files or run a shell command.
  std::optional<std::string> user_command;
  // The window the request was spoken in: a tool writes into another
  // application's field only while that window is still in front.
  std::optional<config::FocusInfo> request_focus;
  std::optional<ActivityContextTarget> activity_context_target;
  struct ScreenshotSlot {
    std::mutex mutex;
    std::optional<PendingScreenshot> task;
  };
  std::shared_ptr<ScreenshotSlot> pending_screenshot = std::make_shared<ScreenshotSlot>();
  std::shared_ptr<std::atomic<bool>> skill_instructions_read = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AttachmentEvidenceLedger> attachment_ledger = std::make_shared<AttachmentEvidenceLedger>();
  std::uint64_t read_file_max_output_chars = 24000;
  bool screenshot_enabled = true;
  bool enforce_transcript_gates = false;
  // The segment a Total Recall learning run studies; its tools refuse any
  // other segment id.
  std::optional<std::string> learning_segment_id;
  // The learning store the learning tools write through, bound to the run;
  // only a learning run has one.
  std::shared_ptr<const tools::total_recall_learning::LearningBackend> learning;
};

// ---------------------------------------------------------------------------
// Run configuration and outcome

struct ContextImage {
  std::string data_base64;  // JPEG, no data-URL prefix
  std::string label;        // "current screen at voice-key press" for the voice-key screenshot
  std::optional<std::string> path;
};

struct AgentRunConfig {
  std::string provider;
  std::string model;
  std::string endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> service_tier;
  std::optional<config::ai_correction::OpenRouterRoutePreference> openrouter_route;
  std::optional<std::string> trace_id;  // sent to the member service as "X-Trace-ID"
  std::string system_prompt;
  std::vector<ContextImage> images;
  std::optional<std::string> screenshot_base64;  // used only when `images` is empty
  std::optional<std::string> screenshot_path;
  std::optional<std::string> task;
  std::string codex_auth_mode = "system";
  config::ai_correction::LocalCodexProxySettings codex_proxy;
  std::optional<std::string> codex_reasoning_effort;
  std::optional<std::string> codex_service_tier;
  bool show_log_window = false;
  bool wrap_visual_context = false;
  AgentRunProfile event_profile = AgentRunProfile::VoiceAssistant;
};

// What the respond tool chose to deliver as a reply bundle.
struct ReplyBundle {
  std::string text;  // the body to fill in, the run's terminal text; empty once already in place
  // What the reply holds when the run already wrote into the target
  // application ("Filled {} fields" after several writes); it is what the
  // history shows.
  std::optional<std::string> result_text;
  std::vector<KnowledgeAttachmentEvidence> attachments;
  bool text_already_delivered = false;  // a write of the run put the body in the target
};

// A file a run produced (an image a local Codex turn generated) and what
// became of it.
struct GeneratedOutput {
  std::string path;
  std::string file_name;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  bool clipboard_wanted = false;  // it was to go to the clipboard as the run's answer
  bool copied = false;            // it went there
  bool retained = false;          // it is the run's output: the answer is the file, not a text

  bool operator==(const GeneratedOutput&) const = default;
};

struct AgentRunOutcome {
  SessionUsage usage;
  std::string run_id;  // empty when the run record is not stored
  std::string final_text;
  std::vector<GeneratedOutput> generated_outputs;  // in the order they were made
  std::optional<ReplyBundle> reply_bundle;
  std::optional<std::string> screenshot_path;
  OutputMode output_mode = OutputMode::PasteAtCursor;
};

// One model reply: the provider id that chose the request family, and the
// parsed body.
struct LlmResponse {
  std::string provider;
  JsonValue body;
};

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

// The RFC 3339 time of a run's start: UTC, the fewest of 0, 3, 6 or 9
// sub-second digits that show every non-zero one, offset "+00:00".
std::string format_created_at(std::chrono::system_clock::time_point time);

}  // namespace agent::types

namespace agent::runner {

// Emits the payload as "agent-event" to every window; a missing shell or a
// failed emit is dropped: a run goes on whether or not anyone listens.
void emit_event(platform::Shell* shell, const types::AgentEvent& event, types::AgentRunProfile profile,
                const std::optional<std::string>& run_id);

// The conversation's tool messages (chat-completions shape).

// One "tool_calls" entry per call: "id", "type" "function", "function"
// {"name", "arguments" as compact JSON text}, "provider_metadata" when the
// call has one, and "extra_content" {"thought_signature"} when that holds a
// string at "/gemini/thoughtSignature".
nlohmann::json build_tool_calls_json(const std::vector<types::ToolCall>& calls);
// The output as a string, or a text part followed by one image part per
// image the metadata carries ("images" elements, else "image_base64").
nlohmann::json tool_result_content(const types::ToolResult& result);
// {"role": "tool", "tool_call_id", "tool_name", "content"} and
// "provider_metadata" when the call has one.
nlohmann::json build_tool_message(const types::ToolCall& call, nlohmann::json content);

// The screenshot files a result's metadata names, duplicates kept: its
// "screenshot_path", the strings of "screenshot_paths", then the
// "screenshot_path" of each "images" element.
std::vector<std::string> screenshot_paths_from_tool_result(const types::ToolResult& result);

}  // namespace agent::runner

namespace config::record {

// A free JSON value: read as any value (repeated keys collapse to the last),
// written with every object's keys in ascending byte order.
template <>
struct Codec<agent::types::JsonValue> {
  static ReadStatus read(const json::Node& n, const Reader& r, agent::types::JsonValue& out);
  static json::Node write(const agent::types::JsonValue& v);
};

}  // namespace config::record
