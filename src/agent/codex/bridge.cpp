#include "agent/codex/bridge.hpp"

#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/codex/app_server.hpp"
#include "agent/evidence.hpp"
#include "agent/run_persist.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "config/record.hpp"
#include "config/text.hpp"

namespace agent::codex_runtime {
namespace {

using nlohmann::json;
namespace text = config::text;

std::uint64_t elapsed_ms(rt::TimePoint start, rt::Clock& clock) {
  auto d = clock.now() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

json trace_params(const CodexDynamicToolCall& call) { return json{{"callId", call.call_id}, {"tool", call.tool}}; }

void add_image_item(json& items, const json& holder) {
  std::string mime = holder.contains("mime") && holder["mime"].is_string() ? holder["mime"].get<std::string>()
                                                                            : std::string("image/jpeg");
  items.push_back(json{{"type", "inputImage"},
                       {"imageUrl", "data:" + mime + ";base64," + holder["image_base64"].get<std::string>()}});
}

}  // namespace

json CodexDynamicToolCall::arguments_json() const { return *arguments; }

std::optional<CodexDynamicToolCall> CodexDynamicToolCall::from_params(const json& params) {
  if (!params.is_object()) return std::nullopt;
  for (const char* key : {"threadId", "turnId", "callId", "tool"}) {
    if (!params.contains(key) || !params[key].is_string()) return std::nullopt;
  }
  CodexDynamicToolCall c;
  c.thread_id = params["threadId"];
  c.turn_id = params["turnId"];
  c.call_id = params["callId"];
  c.tool = params["tool"];
  c.arguments = params.contains("arguments") ? params["arguments"] : json::object();
  return c;
}

types::ToolCall CodexDynamicToolCall::to_agent_tool_call() const {
  types::ToolCall call;
  call.id = call_id;
  call.name = tool;
  call.arguments = arguments;
  return call;
}

json dynamic_tool_specs(const std::vector<types::ToolDefinition>& definitions) {
  json out = json::array();
  for (const auto& d : definitions) {
    out.push_back(json{{"name", d.name}, {"description", d.description}, {"inputSchema", d.parameters.to_json()}});
  }
  return out;
}

json tool_result_to_content_items(const types::ToolResult& result) {
  json items = json::array({json{{"type", "inputText"}, {"text", result.output}}});
  if (!result.metadata || !result.metadata->get().is_object()) return items;
  const json& meta = result.metadata->get();
  bool added = false;
  if (meta.contains("images") && meta["images"].is_array()) {
    for (const auto& image : meta["images"]) {
      if (image.is_object() && image.contains("image_base64") && image["image_base64"].is_string()) {
        add_image_item(items, image);
        added = true;
      }
    }
  }
  if (!added && meta.contains("image_base64") && meta["image_base64"].is_string()) add_image_item(items, meta);
  return items;
}

std::optional<RespondOutcome> tool_success_fallback_response(std::string_view tool, const json& arguments,
                                                             const types::ToolResult& result) {
  static constexpr std::string_view kAlways[] = {"open_url",  "keyboard",         "edit_file",
                                                 "write_file", "delete_file",     "learn_dictionary",
                                                 "write_episode_summary", "update_knowledge_note"};
  bool applies = std::find(std::begin(kAlways), std::end(kAlways), tool) != std::end(kAlways);
  if (tool == "clipboard") applies = result.title.starts_with("clipboard: write_");
  if (tool == "text_field") {
    applies = result.title.starts_with("text_field: replace_") || result.title.starts_with("text_field: insert_");
  }
  if (!applies) return std::nullopt;
  types::VisibleActionEvidence fresh;
  types::record_successful_visible_action(fresh, tool, arguments, result);
  std::optional<std::string> message = types::primary_result_text(fresh);
  if (!message) {
    for (std::string_view candidate : {result.preview, result.output, result.title}) {
      std::string_view t = text::trim(candidate);
      if (!t.empty()) {
        message = localized::format_localized("已完成：{}", "Done: {}", t);
        break;
      }
    }
  }
  if (!message) return std::nullopt;
  return RespondOutcome{*message, types::OutputMode::Notify, std::nullopt};
}

void CodexToolBridge::emit(const types::AgentEvent& event) const {
  runner::emit_event(run_.shell, event, run_.profile, run_.run_id);
}

void CodexToolBridge::push_codex_event(std::string method, std::string direction,
                                       std::optional<std::uint64_t> duration_ms, const json* params,
                                       const json* result, std::optional<std::string> error) {
  types::LocalCodexTraceEvent e;
  e.method = std::move(method);
  e.direction = std::move(direction);
  e.duration_ms = duration_ms;
  if (params) e.params = types::JsonValue(run_persist::redact_json_value(*params));
  if (result) e.result = types::JsonValue(run_persist::redact_json_value(*result));
  if (error) e.error = run_persist::redact_sensitive_text(*error);
  codex_events.push_back(std::move(e));
}

void CodexToolBridge::track_screenshot_path(const types::ToolResult& result) {
  for (auto& p : runner::screenshot_paths_from_tool_result(result)) {
    if (std::find(screenshot_paths.begin(), screenshot_paths.end(), p) == screenshot_paths.end()) {
      screenshot_paths.push_back(std::move(p));
    }
  }
}

void CodexToolBridge::emit_plan_update_if_needed(const CodexDynamicToolCall& call, const types::ToolResult& result) {
  if (!run_.registry->traits(call.tool).updates_plan || !result.metadata) return;
  const json& meta = result.metadata->get();
  types::event::PlanUpdate update;
  if (meta.is_object() && meta.contains("plan_steps")) {
    if (auto steps = config::record::from_value<std::vector<types::PlanStep>>(meta["plan_steps"])) {
      update.steps = std::move(*steps);
    }
  }
  if (meta.is_object() && meta.contains("plan_explanation") && meta["plan_explanation"].is_string()) {
    update.explanation = meta["plan_explanation"].get<std::string>();
  }
  emit(update);
}

json CodexToolBridge::handle_respond_call(const CodexDynamicToolCall& call) {
  rt::Clock& clock = run_.clock ? *run_.clock : rt::default_clock();
  const auto start = clock.now();
  const types::ToolCall tool_call = call.to_agent_tool_call();
  Result<RespondOutcome> outcome = run_.respond ? run_.respond(*call.arguments, visible_evidence, *run_.context, run_.cancel)
                                                : Result<RespondOutcome>(fail("Unknown tool: respond"));
  usage.tool_calls += 1;
  if (!outcome) {
    tool_executions.push_back(run_persist::tool_execution_trace_error(std::nullopt, tool_call, outcome.error()));
    emit(types::event::ToolError{call.call_id, outcome.error()});
    json reply = dynamic_tool_response(fmt::format("Error: {}", outcome.error()), false);
    json p = trace_params(call);
    push_codex_event("item/tool/call", "client_response", elapsed_ms(start, clock), &p, &reply, outcome.error());
    return reply;
  }
  tool_executions.push_back(run_persist::respond_tool_execution_trace(std::nullopt, tool_call, outcome->mode,
                                                                      outcome->text));
  respond_outcome = std::move(*outcome);
  emit(types::event::ToolResult{call.call_id, "respond", std::string(edition::text("响应已接收", "Reply received")),
                                false, 0});
  json reply = dynamic_tool_response("Response accepted. Stop calling tools and finish the Codex turn.", true);
  json p = trace_params(call);
  push_codex_event("item/tool/call", "client_response", elapsed_ms(start, clock), &p, &reply, std::nullopt);
  return reply;
}

json CodexToolBridge::handle_tool_call(const json& params, std::string_view thread_id, std::string_view turn_id) {
  push_codex_event("item/tool/call", "server_request", std::nullopt, &params, nullptr, std::nullopt);
  auto refuse = [&](std::string_view why) {
    json reply = dynamic_tool_response(why, false);
    push_codex_event("item/tool/call", "client_response", 0, nullptr, &reply, std::string(why));
    return reply;
  };
  auto call = CodexDynamicToolCall::from_params(params);
  if (!call) return refuse("Invalid Codex dynamic tool call params.");
  if (call->thread_id != thread_id || call->turn_id != turn_id) {
    return refuse("Ignoring tool call for a different Codex turn.");
  }
  const types::ToolCall tool_call = call->to_agent_tool_call();
  runner::emit_tool_start(run_.shell, tool_call, run_.profile, run_.run_id);
  emit(types::event::StatusChange{types::SessionStatus::ToolRunning});
  if (run_.registry && run_.registry->traits(call->tool).ends_turn) return handle_respond_call(*call);

  rt::Clock& clock = run_.clock ? *run_.clock : rt::default_clock();
  const auto start = clock.now();
  auto [_, result] = runner::execute_tool_call_with_timeout(tool_call, run_.registry, run_.context, run_.clock,
                                                            run_.cancel);
  const json p = trace_params(*call);
  usage.tool_calls += 1;
  if (result) {
    tool_executions.push_back(run_persist::tool_execution_trace_success(std::nullopt, tool_call, *result));
    usage.tool_duration_ms += result->duration_ms;
    track_screenshot_path(*result);
    types::record_successful_visible_action(visible_evidence, call->tool, *call->arguments, *result);
    emit(types::event::ToolResult{call->call_id, result->title, result->preview, result->truncated,
                                  result->duration_ms});
    emit_plan_update_if_needed(*call, *result);
    if (auto fallback = tool_success_fallback_response(call->tool, *call->arguments, *result)) {
      fallback_response = std::move(fallback);
    }
    json reply = dynamic_tool_response_items(tool_result_to_content_items(*result), true);
    const auto ms = elapsed_ms(start, clock);
    push_codex_event("item/tool/call", "client_response", ms, &p, &reply, std::nullopt);
    logging::debug("[CodexRuntime] Dynamic tool '{}' finished in {}ms", call->tool, ms);
    return reply;
  }
  const std::string& error = result.error();
  tool_executions.push_back(run_persist::tool_execution_trace_error(std::nullopt, tool_call, error));
  if (visible_evidence.visible_write_count > 0) visible_evidence.tool_failed_after_visible_action = true;
  logging::warn("[CodexRuntime] Tool error for {}: {}", call->tool, error);
  emit(types::event::ToolError{call->call_id, error});
  json reply = dynamic_tool_response(fmt::format("Error: {}", error), false);
  const auto ms = elapsed_ms(start, clock);
  push_codex_event("item/tool/call", "client_response", ms, &p, &reply, error);
  logging::debug("[CodexRuntime] Dynamic tool '{}' finished in {}ms", call->tool, ms);
  return reply;
}

}  // namespace agent::codex_runtime
