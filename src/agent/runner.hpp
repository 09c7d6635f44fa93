#pragma once
// The agent run: from one instruction (with screen images) to model calls and
// tool calls until the model answers, a limit stops it or the user cancels.
// `run_agent_loop` prepares the conversation, announces the task, runs the
// turn on its provider's engine and stores the run record;
// `run_agent_loop_with_messages` is the agent runs' profile of the one turn
// loop. Everything of one run happens on the caller's thread; the tool calls
// of one turn run on the tool pool and are awaited together.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/cancel.hpp"
#include "agent/llm_client.hpp"
#include "agent/tool_calls.hpp"
#include "agent/tool_registry.hpp"
#include "agent/turn_loop.hpp"
#include "agent/types.hpp"
#include "base/result.hpp"

namespace agent::runner {

inline constexpr std::uint32_t MAX_ITERATIONS = 40;
inline constexpr std::uint32_t FINISH_NUDGE_MIN_REMAINING = 5;
inline constexpr std::uint64_t FINISH_NUDGE_CONTEXT_PERCENT = 82;
inline constexpr std::uint64_t HARD_TOKEN_STOP_PERCENT = 92;
inline constexpr std::uint32_t MAX_EMPTY_RESPONSE_RETRIES = 2;
inline constexpr std::uint64_t TOOL_CALL_TIMEOUT_SECS = tool_calls::kToolCallLimit.count();
inline constexpr std::size_t RUNAWAY_IDENTICAL_CALLS = 3;
inline constexpr std::size_t SAME_TOOL_WARNING_CALLS = 5;

inline constexpr std::string_view kIterationCapText =
    "This task is too complex to finish this time \u2014 please rephrase and try again";
inline constexpr std::string_view kTokenCeilingText =
    "This task involves too much content to finish this time \u2014 please break it into smaller steps and try again";
inline constexpr std::string_view kNoAnswerText = "The model returned no answer";
inline constexpr std::string_view kSecondRespondText = "only one respond call per turn is executed";

using Messages = std::vector<nlohmann::json>;

// --- events and traces ---

// A "tool_activity" for a call about to run, titled by its tool and arguments.
void emit_tool_start(platform::Shell* shell, const types::ToolCall& call, types::AgentRunProfile profile,
                     const std::optional<std::string>& run_id);
// The title `emit_tool_start` gives a call.
std::string tool_start_title(const types::ToolCall& call);
// Appends one entry; the message and the metadata are redacted first.
void push_runtime_trace(std::vector<types::AgentRuntimeTraceEvent>& traces, std::string_view event,
                        std::optional<std::uint32_t> iteration, std::optional<std::string> message = std::nullopt,
                        std::optional<types::JsonValue> metadata = std::nullopt);

// --- the conversation ---

// SipHash-1-3 (zero keys) of the compact JSON text and a 0xFF byte: equal
// values give equal hashes whatever their members' order.
std::uint64_t hash_value(const nlohmann::json& value);
void append_final_assistant_message(Messages& messages, std::string_view text);
// Adds the note of `reason` ("tokens" or "iterations") to the last tool
// message when its content is a string or an array.
bool append_finish_nudge_to_last_tool_msg(Messages& messages, std::string_view reason);

// One executed ordinary call, for the runaway detector.
struct CallHistoryEntry {
  std::string tool;
  std::uint64_t args_hash = 0;
};
// The runaway text after three identical calls in a row; a warning line only
// after five calls of one tool with other arguments.
std::optional<std::string> detect_runaway_loop(const std::vector<CallHistoryEntry>& history);

// The user message content: plain (text, then the images) or the
// voice-assistant form (instruction, screen context, captions).
nlohmann::json build_raw_multimodal_user_content(std::string_view user_text,
                                                 const std::vector<types::ContextImage>& images);
nlohmann::json build_voice_assistant_user_content(std::string_view user_text,
                                                  const std::vector<types::ContextImage>& images);
std::string local_codex_user_message_from_content(std::string_view user_text, const nlohmann::json& content);

// --- tool calls ---

// One call through the registry on the tool pool, bounded by
// `TOOL_CALL_TIMEOUT_SECS` on `clock` and by `cancel`; a failure is its text
// ("Tool '{}' timed out after {}s", "Cancelled by user" or the tool's own).
std::pair<types::ToolCall, Result<types::ToolResult>> execute_tool_call_with_timeout(
    const types::ToolCall& call, std::shared_ptr<tool_registry::ToolRegistry> registry,
    std::shared_ptr<const types::ToolContext> context, std::shared_ptr<rt::Clock> clock = nullptr,
    std::stop_token cancel = {});

// What the respond tool answers: the text to deliver, how, and the reply bundle.
struct RespondDelivery {
  std::string text;
  types::OutputMode mode = types::OutputMode::PasteAtCursor;
  std::optional<types::ReplyBundle> bundle;
};
// `stop` is the run's cancel: it ends the question a reply bundle asks.
using RespondExecutor = std::function<Result<RespondDelivery>(const nlohmann::json& arguments,
                                                              const types::VisibleActionEvidence& evidence,
                                                              const types::ToolContext& context, std::stop_token stop)>;

// --- the iteration loop ---

struct LoopRun {
  platform::Shell* shell = nullptr;
  std::shared_ptr<rt::Clock> clock;  // empty: the default clock
  std::string run_id;
  Messages& messages;
  const std::vector<nlohmann::json>& api_tools;
  const types::AgentRunConfig& config;
  std::shared_ptr<tool_registry::ToolRegistry> registry;
  std::shared_ptr<const types::ToolContext> context;
  types::SessionUsage& usage;
  // The run's one cancel: it ends the model request in flight and every
  // running tool, and the loop stops at its next check.
  std::stop_token cancel;
  std::vector<std::string>& context_image_paths;
  std::vector<types::LlmCallTrace>& llm_traces;
  std::vector<types::ToolExecutionTrace>& tool_traces;
  std::vector<types::AgentRuntimeTraceEvent>& runtime_traces;
  bool debug = false;
  // The model calls' clock and jitter (the run's clock when `clock` is empty
  // there); the loop adds the shell, the run id and the profile.
  llm_client::CallEnv call_env;
  RespondExecutor respond;  // empty: a respond call fails as an unknown tool
  // A cancel ends a model request in flight at once rather than when the
  // model answers (off only in tests of the check after an answer).
  bool cancel_ends_model_call = true;
  // Told the failed model call a run ends on, so its caller's card goes by
  // the failure's kind; none when null.
  std::optional<llm_client::CallFailure>* model_failure = nullptr;
};

// The agent runs' profile of the one turn loop over `run` (which it borrows);
// once the loop has run, `take_result` gives how the run ended.
class AgentTurn : public turn_loop::Profile {
 public:
  virtual Result<types::AgentRunOutcome> take_result() = 0;
};
std::unique_ptr<AgentTurn> make_agent_turn(LoopRun& run);
// The loop's tools for `run`: its registry, context, clock and cancel.
tool_calls::Env loop_tools(const LoopRun& run);

// The turn loop over `run`, to its end.
Result<types::AgentRunOutcome> run_agent_loop_with_messages(LoopRun& run);

// --- the run start ---

// What a run reaches of the running program (the voice assistant's is
// `recording::AgentRunHost`). Each default is what a run away from the
// program has (tests, learning runs). Thread-safe.
class RunHost {
 public:
  virtual ~RunHost() = default;
  // The voice-assistant run Escape reaches: it is marked as going for the
  // whole of a voice-assistant run whose cancel it holds. None: nothing does.
  virtual std::shared_ptr<cancel::AssistantRunSlot> assistant_run() const { return nullptr; }
  // Read under the configuration lock: the debug switch and whether the
  // agent log window may be shown.
  virtual std::pair<bool, bool> debug_and_log_window() const { return {false, false}; }
  // Called only when the window may be shown.
  virtual Status show_log_window() const { return {}; }
  virtual bool trace_viewer_available() const { return false; }
  virtual Result<std::filesystem::path> config_dir() const { return fail("no directory"); }
  // The proxy mode and route labels ("auto", "auto_system", ...); none: the
  // shared HTTP clients' own.
  virtual std::optional<std::pair<std::string, std::string>> proxy_labels() const { return std::nullopt; }
  // Whether a local Codex provider may run here (the managed sign-in needs a
  // signed-in user with its grant).
  virtual bool local_codex_available(std::string_view provider) const {
    (void)provider;
    return true;
  }
};

struct RunRequest {
  std::string user_text;
  types::AgentRunConfig config;
  std::shared_ptr<tool_registry::ToolRegistry> registry;
  std::shared_ptr<const types::ToolContext> context;
  std::stop_token cancel;
  RespondExecutor respond;
  // Told the failed model call the run ends on; none when null.
  std::optional<llm_client::CallFailure>* model_failure = nullptr;
};

types::AgentRunConfigTrace build_run_config_trace(const types::AgentRunConfig& config, std::uint64_t tool_count,
                                                  const std::vector<std::string>& context_image_paths,
                                                  const RunHost& host);

// The one-time work a process's first run would pay before its request, done
// ahead by the warm-up where the assistant is set up: the network library
// opened, the random source seeded (the run's id draws from it), the note
// projection's patterns compiled and the time zone read. False when the
// network library could not be opened. Thread-safe.
bool warm_up();

// Runs one agent run and stores its record when the trace viewer is on.
Result<types::AgentRunOutcome> run_agent_loop(RunRequest request, const RunHost& host,
                                              llm_client::CallEnv call_env = {});

}  // namespace agent::runner
