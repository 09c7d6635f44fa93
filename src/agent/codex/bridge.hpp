#pragma once
// The bridge of one Codex turn between the agent's dynamic tool calls and
// the system's own tools: the tools offered as dynamic tools, each call run
// through the registry under the tool limit and the cancel, the "respond"
// tool parsed by the runner's respond handling, what the rest of the turn
// needs (the answer, a fallback, screenshots, visible actions, counters),
// the agent log window's events and the trace of every JSON-RPC message.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/runner.hpp"
#include "agent/tool_registry.hpp"
#include "agent/types.hpp"

namespace agent::codex_runtime {

using RespondOutcome = runner::RespondDelivery;

struct CodexDynamicToolCall {
  std::string thread_id;
  std::string turn_id;
  std::string call_id;
  std::string tool;
  nlohmann::json arguments_json() const;
  types::JsonValue arguments;

  static std::optional<CodexDynamicToolCall> from_params(const nlohmann::json& params);
  types::ToolCall to_agent_tool_call() const;
};

// {"name", "description", "inputSchema"} per tool, in registry order.
nlohmann::json dynamic_tool_specs(const std::vector<types::ToolDefinition>& definitions);
// The full output as text, then the images the metadata carries.
nlohmann::json tool_result_to_content_items(const types::ToolResult& result);
// A notice to show when a tool that acts visibly ends the turn silently.
std::optional<RespondOutcome> tool_success_fallback_response(std::string_view tool, const nlohmann::json& arguments,
                                                             const types::ToolResult& result);

// What the bridge reaches of the run.
struct BridgeRun {
  std::shared_ptr<tool_registry::ToolRegistry> registry;
  std::shared_ptr<const types::ToolContext> context;
  platform::Shell* shell = nullptr;
  std::string run_id;
  types::AgentRunProfile profile = types::AgentRunProfile::VoiceAssistant;
  std::shared_ptr<rt::Clock> clock;  // the tool limit's clock; empty: the default
  std::stop_token cancel;  // the run's cancel: it ends the running tool and the turn
  runner::RespondExecutor respond;  // empty: "respond" fails as an unknown tool
};

// One per turn, used by the turn's thread alone.
class CodexToolBridge {
 public:
  explicit CodexToolBridge(BridgeRun run) : run_(std::move(run)) {}

  // Serves one "item/tool/call"; every problem is a reply with success false.
  nlohmann::json handle_tool_call(const nlohmann::json& params, std::string_view thread_id, std::string_view turn_id);
  void push_codex_event(std::string method, std::string direction, std::optional<std::uint64_t> duration_ms,
                        const nlohmann::json* params, const nlohmann::json* result, std::optional<std::string> error);
  void emit(const types::AgentEvent& event) const;

  const BridgeRun& run() const { return run_; }

  types::SessionUsage usage;
  std::vector<std::string> screenshot_paths;
  types::VisibleActionEvidence visible_evidence;
  std::vector<types::ToolExecutionTrace> tool_executions;
  std::vector<types::LocalCodexTraceEvent> codex_events;
  std::optional<RespondOutcome> respond_outcome;
  std::optional<RespondOutcome> fallback_response;

 private:
  nlohmann::json handle_respond_call(const CodexDynamicToolCall& call);
  void track_screenshot_path(const types::ToolResult& result);
  void emit_plan_update_if_needed(const CodexDynamicToolCall& call, const types::ToolResult& result);

  BridgeRun run_;
};

}  // namespace agent::codex_runtime
