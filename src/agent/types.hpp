#pragma once
// The assistant's shared vocabulary: what goes into and comes out of an agent
// run, the events it reports, the tools' calls, results and context, the
// conversation's tool messages. Every module of the assistant (model client,
// runner, tools, chat, learning) speaks these types. The records of a stored
// run, and the free JSON values, output modes and counters they hold, live in
// run_records/run_record.hpp and are named here too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/fs_safe.hpp"
#include "base/result.hpp"
#include "config/ai_correction.hpp"
#include "config/focus_info.hpp"
#include "config/llm_catalog.hpp"
#include "config/network_config.hpp"
#include "agent/url_provenance.hpp"
#include "config/record.hpp"
#include "run_records/run_record.hpp"
#include "rt/mutex.hpp"

namespace platform {
class Shell;
}
namespace agent::tools {
struct ToolHost;
}
namespace transcription_storage {
class History;
}
namespace agent::tools::total_recall_learning {
class LearningBackend;
}
namespace agent::tool_calls {
class ToolPool;
}
namespace agent::approval {
struct Gate;
}
namespace agent::read_policy {
class Keeper;
}
namespace agent::memory_watch {
class Seen;
}
namespace config {
struct AppState;
}
namespace rt {
class Clock;
}

namespace agent::types {

// ---------------------------------------------------------------------------
// The run record's vocabulary

using run_records::AgentRunConfigTrace;
using run_records::AgentRunDetail;
using run_records::AgentRuntimeTraceEvent;
using run_records::compact_json;
using run_records::JsonValue;
using run_records::LlmCallTrace;
using run_records::LocalCodexTraceEvent;
using run_records::NormalizedMessage;
using run_records::output_mode_debug_name;
using run_records::output_mode_name;
using run_records::OutputMode;
using run_records::SessionUsage;
using run_records::ToolCallSummary;
using run_records::ToolExecutionTrace;

// ---------------------------------------------------------------------------
// Profiles and status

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

// What a call would do outside the program's own data, which the user may
// have to allow first: its kind, the verb shown with it, and the exact
// command, path or address.
enum class ActionKind {
  Command,         // a shell command runs
  HostFileChange,  // a file outside the program's data is written, edited or deleted
  ClipboardFile,   // a file is put on the clipboard as a file object
  HttpRequest,     // a request is sent that is not a plain GET of an address the model did not compose
  OpenAddress,     // the browser is sent to an address the model composed
};
struct OutsideAction {
  ActionKind kind = ActionKind::Command;
  std::string verb;     // "run", "write", "edit", "delete", "copy", "paste", the method, "open"
  std::string subject;  // the command, the resolved path, the whole address
  // A request's headers the model chose and its body, exactly as they would go.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A redirect's: the address that sent the request on to `subject`.
  std::optional<std::string> redirected_from;
  // A reply bundle's files, in its order, each whole (`subject` joins them
  // with line feeds, which a name may hold too).
  std::vector<std::string> files;

  bool operator==(const OutsideAction&) const = default;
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
  rt::Mutex mutex;
  std::map<std::string, KnowledgeAttachmentEvidence> entries GUARDED_BY(mutex);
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
  // The program's history, for the tools that read it; none: they cannot.
  std::shared_ptr<transcription_storage::History> history;
  // The program's pool the run's tool calls run on; none: every call fails.
  std::weak_ptr<tool_calls::ToolPool> tool_pool;
  // The service's protected places, kept between its runs for every file
  // the run reads; none: worked out for each reading.
  std::shared_ptr<read_policy::Keeper> read_places;
};

// The application and window the user was in, and the moment of the request
// (Unix milliseconds).
struct ActivityContextTarget {
  config::FocusInfo focus;
  std::int64_t requested_at_ms = 0;
};

// What a run was started under that the user can take back while it runs: a
// switch, the model's provider, address or key, the sign-in. A run carries it
// and judges it where it acts (each model request, each tool call, each
// reading of the screen), never only at its start. Thread-safe.
class RunPremise {
 public:
  virtual ~RunPremise() = default;
  // Why the run may not go on, in the user's language; none while it may.
  virtual std::optional<std::string> withdrawn() const = 0;
  // Whether the screen may be read for the run now.
  virtual bool screen_allowed() const { return true; }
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
  // A test's swap of a file between the file tools' checks and their use;
  // none in the program.
  fs_safe::RaceHook file_race;
  // The user's spoken command; tools test it before they open host files,
  // deliver files or run a shell command.
  std::optional<std::string> user_command;
  // The window the request was spoken in: a tool writes into another
  // application's field only while that window is still in front.
  std::optional<config::FocusInfo> request_focus;
  std::optional<ActivityContextTarget> activity_context_target;
  struct ScreenshotSlot {
    rt::Mutex mutex;
    std::optional<PendingScreenshot> task GUARDED_BY(mutex);
  };
  std::shared_ptr<ScreenshotSlot> pending_screenshot = std::make_shared<ScreenshotSlot>();
  std::shared_ptr<std::atomic<bool>> skill_instructions_read = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AttachmentEvidenceLedger> attachment_ledger = std::make_shared<AttachmentEvidenceLedger>();
  std::uint64_t read_file_max_output_chars = 24000;
  bool screenshot_enabled = true;
  bool enforce_transcript_gates = false;
  // What the run was started under, judged again where it acts; none: the
  // run's start is all it needs.
  std::shared_ptr<const RunPremise> premise;
  // What this run's user must allow before it happens, and where they are
  // asked (the chat page, the overlay's card); none: nothing is asked.
  std::shared_ptr<const approval::Gate> approval;
  // The addresses this run may reach without a question: those written in
  // the user's words, and the hosts the user configured. The chat keeps one
  // for its conversation.
  std::shared_ptr<url_provenance::Sources> addresses = std::make_shared<url_provenance::Sources>();
  // The segment a Total Recall learning run studies; its tools refuse any
  // other segment id.
  std::optional<std::string> learning_segment_id;
  // The learning store the learning tools write through, bound to the run;
  // only a learning run has one.
  std::shared_ptr<const tools::total_recall_learning::LearningBackend> learning;
  // What the run last read of the files that steer later runs, compared
  // around each command it runs; none: each comparison reads them all.
  std::shared_ptr<memory_watch::Seen> memory_seen;
};

// ---------------------------------------------------------------------------
// Run configuration and outcome

struct ContextImage {
  std::string data_base64;  // JPEG, no data-URL prefix
  std::string label;        // "current screen at voice-key press" for the voice-key screenshot
  std::optional<std::string> path;
};

// Where the run's model requests go, and what else the run takes.
struct AgentRunConfig : config::llm_catalog::ModelEndpoint {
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
