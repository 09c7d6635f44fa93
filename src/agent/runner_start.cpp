// The run start: the conversation, the task announcement, the loop (or the
// local Codex runtime's answer), the run record and the outcome.
#include <chrono>
#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/codex/agent_run.hpp"
#include "agent/engine.hpp"
#include "agent/context.hpp"
#include "agent/run_persist.hpp"
#include "agent/runner.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "config/llm_catalog.hpp"
#include "config/record.hpp"
#include "config/text.hpp"
#include "memory/assets.hpp"
#include "net/curl_api.hpp"

namespace agent::runner {
namespace {

using nlohmann::json;
using types::AgentRunOutcome;

constexpr std::string_view kVoiceKeyLabel = "current screen at voice-key press";

// A voice-assistant run is marked as going from its start until it returns,
// whichever way it returns; its end clears the mark only while it is still
// the run the slot holds.
class ActiveRunGuard {
 public:
  ActiveRunGuard(std::shared_ptr<cancel::AssistantRunSlot> slot, std::stop_token run)
      : slot_(std::move(slot)), run_(std::move(run)) {
    if (slot_) slot_->set_active(run_, true);
  }
  ~ActiveRunGuard() {
    if (slot_) slot_->set_active(run_, false);
  }
  ActiveRunGuard(const ActiveRunGuard&) = delete;
  ActiveRunGuard& operator=(const ActiveRunGuard&) = delete;

 private:
  std::shared_ptr<cancel::AssistantRunSlot> slot_;
  std::stop_token run_;
};

std::uint32_t assistant_messages(const Messages& messages) {
  std::uint32_t n = 0;
  for (const auto& m : messages) {
    if (m.is_object() && m.value("role", json()) == "assistant") ++n;
  }
  return n;
}

}  // namespace

types::AgentRunConfigTrace build_run_config_trace(const types::AgentRunConfig& config, std::uint64_t tool_count,
                                                  const std::vector<std::string>& context_image_paths,
                                                  const RunHost& host) {
  types::AgentRunConfigTrace t;
  t.provider = config.provider;
  t.model = config.model;
  t.base_endpoint_redacted = run_persist::redact_url(config.endpoint);
  t.service_tier = config.service_tier;
  if (config.openrouter_route) {
    json route = config::record::to_value(*config.openrouter_route);
    t.openrouter_route = types::JsonValue(run_persist::redact_json_value(route));
  }
  t.event_profile = types::profile_debug_name(config.event_profile);
  t.wrap_visual_context = config.wrap_visual_context;
  t.tool_count = tool_count;
  t.context_image_paths = context_image_paths;
  if (auto labels = host.proxy_labels()) {
    std::tie(t.proxy_mode, t.http_route) = std::move(*labels);
  } else {
    auto [mode, route] = llm_client::proxy_labels();
    t.proxy_mode = std::string(mode);
    t.http_route = std::string(route);
  }
  return t;
}

bool warm_up() {
  const bool network = net::curl().has_value();
  // Seeding builds the generator's tables (tens of algorithm lookups); the
  // draw itself is thrown away.
  (void)random_id::random_u64();
  memory::assets::prepare_projection();
  ::tzset();
  return network;
}

Result<AgentRunOutcome> run_agent_loop(RunRequest request, const RunHost& host, llm_client::CallEnv call_env) {
  const auto& config = request.config;
  const auto profile = config.event_profile;
  const bool assistant = profile == types::AgentRunProfile::VoiceAssistant;
  ActiveRunGuard active(assistant ? host.assistant_run() : nullptr, request.cancel);
  platform::Shell* shell = request.context ? request.context->app.shell : nullptr;
  std::shared_ptr<rt::Clock> clock = request.context ? request.context->app.clock : nullptr;

  const std::vector<json> api_tools = context::tool_definitions_to_api_format(request.registry->definitions());
  const bool has_image = !config.images.empty() || config.screenshot_base64.has_value();
  logging::info("[Agent] Registered {} tools, user input: {} chars, has_image={}", api_tools.size(),
                unicode_text::count_chars(request.user_text), has_image);

  Messages messages;
  messages.push_back({{"role", "system"}, {"content", config.system_prompt}});
  std::vector<types::ContextImage> images = config.images;
  if (images.empty() && config.screenshot_base64) {
    images.push_back({*config.screenshot_base64, std::string(kVoiceKeyLabel), config.screenshot_path});
  }
  json content = config.wrap_visual_context ? build_voice_assistant_user_content(request.user_text, images)
                                            : build_raw_multimodal_user_content(request.user_text, images);
  messages.push_back({{"role", "user"}, {"content", content}});

  std::vector<std::string> context_image_paths;
  for (const auto& image : config.images) {
    if (image.path) context_image_paths.push_back(*image.path);
  }
  if (config.screenshot_path) context_image_paths.push_back(*config.screenshot_path);

  types::SessionUsage usage;
  const std::string run_id = run_persist::generate_run_id();
  const std::string created_at = types::format_created_at(std::chrono::system_clock::now());
  std::vector<types::LlmCallTrace> llm_traces;
  std::vector<types::ToolExecutionTrace> tool_traces;
  std::vector<types::AgentRuntimeTraceEvent> runtime_traces;
  std::vector<types::LocalCodexTraceEvent> codex_traces;

  auto [debug, log_window] = host.debug_and_log_window();
  if (config.show_log_window && log_window) {
    if (auto shown = host.show_log_window(); !shown) {
      logging::warn("[Agent] Failed to show agent log window: {}", shown.error());
    }
  }
  emit_event(shell, types::event::TaskStart{config.task.value_or(request.user_text)}, profile, run_id);

  LoopRun loop{.shell = shell,
               .clock = clock,
               .run_id = run_id,
               .messages = messages,
               .api_tools = api_tools,
               .config = config,
               .registry = request.registry,
               .context = request.context,
               .usage = usage,
               .cancel = request.cancel,
               .context_image_paths = context_image_paths,
               .llm_traces = llm_traces,
               .tool_traces = tool_traces,
               .runtime_traces = runtime_traces,
               .debug = debug,
               .call_env = call_env,
               .respond = request.respond,
               .model_failure = request.model_failure};
  auto dir = host.config_dir();
  codex_runtime::AgentRunCodex codex(
      request, {.shell = shell,
                .clock = clock,
                .run_id = run_id,
                .config_dir = dir ? *dir : (request.context ? request.context->data_dir : std::filesystem::path()),
                .user_message = local_codex_user_message_from_content(request.user_text, content),
                .usage = &usage,
                .tool_traces = &tool_traces,
                .codex_traces = &codex_traces,
                .available = [&host](std::string_view provider) { return host.local_codex_available(provider); }});
  // The engine is chosen once, from the run's provider.
  const auto engine = engine::make_engine(config.provider);
  const auto turn = make_agent_turn(loop);
  engine->run(*turn, codex, loop_tools(loop));
  Result<AgentRunOutcome> result = engine->local_codex() ? codex.take_result() : turn->take_result();
  // Refused before any turn: nothing to store, the caller reports the text.
  if (codex.was_refused()) return result;

  const bool viewer = host.trace_viewer_available();
  if (!viewer) {
    logging::info("[Agent] Run sidecar not persisted because trace viewer is disabled");
  } else if (auto dir = host.config_dir(); !dir) {
    logging::warn("[Agent] Could not resolve config_dir; run sidecar not persisted");
  } else {
    types::AgentRunDetail detail;
    detail.run_id = run_id;
    detail.created_at = created_at;
    detail.model = config.model;
    detail.provider = config.provider;
    detail.iterations = assistant_messages(messages);
    detail.usage = usage;
    detail.messages = run_persist::normalize_messages_for_persistence(messages, context_image_paths);
    detail.config_snapshot = build_run_config_trace(config, api_tools.size(), context_image_paths, host);
    detail.llm_calls = std::move(llm_traces);
    detail.tool_executions = std::move(tool_traces);
    detail.runtime_events = std::move(runtime_traces);
    detail.codex_events = std::move(codex_traces);
    run_persist::persist_run(*dir, detail);
  }
  if (!result) return result;
  result->run_id = viewer ? run_id : std::string();
  result->screenshot_path = context_image_paths.empty() ? std::nullopt : std::optional(context_image_paths.front());
  return result;
}

}  // namespace agent::runner
