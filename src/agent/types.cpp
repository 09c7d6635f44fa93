#include "agent/types.hpp"

#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/json_reader.hpp"
#include "config/json_writer.hpp"
#include "platform/shell.hpp"

namespace agent::types {

namespace {

using nlohmann::json;
namespace record = config::record;

}  // namespace

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---------------------------------------------------------------------------
// JsonValue

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const json& value) : value_(std::make_unique<json>(value)) {}
JsonValue::JsonValue(json&& value) : value_(std::make_unique<json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<json>(*other.value_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const json& JsonValue::get() const {
  static const json kNull;
  return value_ ? *value_ : kNull;
}
json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<json>();
  return *value_;
}
bool JsonValue::operator==(const JsonValue& other) const { return get() == other.get(); }

// ---------------------------------------------------------------------------
// Names

const record::Enum<OutputMode>& describe(record::Tag<OutputMode>) {
  static const record::Enum<OutputMode> e{{
      {OutputMode::PasteAtCursor, "paste_at_cursor"},
      {OutputMode::ReplyBundle, "reply_bundle"},
      {OutputMode::Notify, "notify"},
      {OutputMode::NotifyWarning, "notify_warning"},
      {OutputMode::NotifyError, "notify_error"},
  }};
  return e;
}

const std::string& output_mode_name(OutputMode mode) { return record::name_of(mode); }

const char* output_mode_debug_name(OutputMode mode) {
  switch (mode) {
    case OutputMode::PasteAtCursor: return "PasteAtCursor";
    case OutputMode::ReplyBundle: return "ReplyBundle";
    case OutputMode::Notify: return "Notify";
    case OutputMode::NotifyWarning: return "NotifyWarning";
    case OutputMode::NotifyError: return "NotifyError";
  }
  return "PasteAtCursor";
}

const record::Enum<AgentRunProfile>& describe(record::Tag<AgentRunProfile>) {
  static const record::Enum<AgentRunProfile> e{{
      {AgentRunProfile::VoiceAssistant, "voice_assistant"},
      {AgentRunProfile::TotalRecallLearning, "total_recall_learning"},
      {AgentRunProfile::AssistantChat, "assistant_chat"},
  }};
  return e;
}

const std::string& profile_name(AgentRunProfile profile) { return record::name_of(profile); }

const char* profile_debug_name(AgentRunProfile profile) {
  switch (profile) {
    case AgentRunProfile::VoiceAssistant: return "VoiceAssistant";
    case AgentRunProfile::TotalRecallLearning: return "TotalRecallLearning";
    case AgentRunProfile::AssistantChat: return "AssistantChat";
  }
  return "VoiceAssistant";
}

const record::Enum<SessionStatus>& describe(record::Tag<SessionStatus>) {
  static const record::Enum<SessionStatus> e{{
      {SessionStatus::Idle, "idle"},
      {SessionStatus::Thinking, "thinking"},
      {SessionStatus::ToolRunning, "tool_running"},
      {SessionStatus::Retrying, "retrying"},
      {SessionStatus::Compacting, "compacting"},
      {SessionStatus::Cancelled, "cancelled"},
      {SessionStatus::Completed, "completed"},
      {SessionStatus::Error, "error"},
  }};
  return e;
}

// ---------------------------------------------------------------------------
// Records

const record::Record<SessionUsage>& describe(record::Tag<SessionUsage>) {
  using S = SessionUsage;
  return record::described<S>("SessionUsage", [](auto& r) {
    r.field("input_tokens", &S::input_tokens);
    r.field("output_tokens", &S::output_tokens);
    r.field("cache_read_tokens", &S::cache_read_tokens);
    r.field("credits", &S::credits).or_default().omit_if_absent();
    r.field("tool_calls", &S::tool_calls);
    r.field("tool_duration_ms", &S::tool_duration_ms);
    r.field("llm_calls", &S::llm_calls);
    r.field("retries", &S::retries);
  });
}

const record::Record<PlanStep>& describe(record::Tag<PlanStep>) {
  using S = PlanStep;
  return record::described<S>("PlanStep", [](auto& r) {
    r.field("step", &S::step);
    r.field("status", &S::status);
  });
}

const record::Record<AttachmentEvidenceSummary>& describe(record::Tag<AttachmentEvidenceSummary>) {
  using S = AttachmentEvidenceSummary;
  return record::described<S>("AttachmentEvidenceSummary", [](auto& r) {
    r.field("attachment_ref", &S::attachment_ref);
    r.field("display_name", &S::display_name);
    r.field("media_type", &S::media_type);
    r.field("kind", &S::kind);
    r.field("size_bytes", &S::size_bytes);
  });
}

const record::Record<ToolCallSummary>& describe(record::Tag<ToolCallSummary>) {
  using S = ToolCallSummary;
  return record::described<S>("ToolCallSummary", [](auto& r) {
    r.field("id", &S::id);
    r.field("name", &S::name);
    r.field("arguments_json", &S::arguments_json);
  });
}

const record::Record<NormalizedMessage>& describe(record::Tag<NormalizedMessage>) {
  using S = NormalizedMessage;
  return record::described<S>("NormalizedMessage", [](auto& r) {
    r.field("role", &S::role);
    r.field("iteration", &S::iteration).omit_if_absent();
    r.field("text", &S::text).omit_if_absent();
    r.field("images", &S::images).or_default().omit_if_empty();
    r.field("tool_calls", &S::tool_calls).or_default().omit_if_empty();
    r.field("tool_call_id", &S::tool_call_id).omit_if_absent();
    r.field("tool_name", &S::tool_name).omit_if_absent();
  });
}

const record::Record<ToolExecutionTrace>& describe(record::Tag<ToolExecutionTrace>) {
  using S = ToolExecutionTrace;
  return record::described<S>("ToolExecutionTrace", [](auto& r) {
    r.field("iteration", &S::iteration).omit_if_absent();
    r.field("call_id", &S::call_id);
    r.field("tool_name", &S::tool_name);
    r.field("arguments", &S::arguments);
    r.field("status", &S::status);
    r.field("title", &S::title);
    r.field("output", &S::output);
    r.field("preview", &S::preview);
    r.field("truncated", &S::truncated);
    r.field("duration_ms", &S::duration_ms);
    r.field("error", &S::error).omit_if_absent();
    r.field("output_mode", &S::output_mode).omit_if_absent();
    r.field("extra", &S::extra).omit_if_absent();
    r.field("screenshot_paths", &S::screenshot_paths);
  });
}

const record::Record<AgentRuntimeTraceEvent>& describe(record::Tag<AgentRuntimeTraceEvent>) {
  using S = AgentRuntimeTraceEvent;
  return record::described<S>("AgentRuntimeTraceEvent", [](auto& r) {
    r.field("event", &S::event);
    r.field("iteration", &S::iteration).omit_if_absent();
    r.field("message", &S::message).omit_if_absent();
    r.field("metadata", &S::metadata).omit_if_absent();
  });
}

const record::Record<LocalCodexTraceEvent>& describe(record::Tag<LocalCodexTraceEvent>) {
  using S = LocalCodexTraceEvent;
  return record::described<S>("LocalCodexTraceEvent", [](auto& r) {
    r.field("method", &S::method);
    r.field("direction", &S::direction);
    r.field("duration_ms", &S::duration_ms).omit_if_absent();
    r.field("params", &S::params).omit_if_absent();
    r.field("result", &S::result).omit_if_absent();
    r.field("error", &S::error).omit_if_absent();
  });
}

const record::Record<LlmCallTrace>& describe(record::Tag<LlmCallTrace>) {
  using S = LlmCallTrace;
  return record::described<S>("LlmCallTrace", [](auto& r) {
    r.field("phase", &S::phase);
    r.field("iteration", &S::iteration).omit_if_absent();
    r.field("attempt", &S::attempt);
    r.field("provider", &S::provider);
    r.field("model", &S::model);
    r.field("url_redacted", &S::url_redacted);
    r.field("request_body", &S::request_body);
    r.field("status", &S::status).omit_if_absent();
    r.field("duration_ms", &S::duration_ms);
    r.field("response_body", &S::response_body).omit_if_absent();
    r.field("error", &S::error).omit_if_absent();
    r.field("retry_after_ms", &S::retry_after_ms).omit_if_absent();
    r.field("proxy_mode", &S::proxy_mode);
    r.field("http_route", &S::http_route);
  });
}

const record::Record<AgentRunConfigTrace>& describe(record::Tag<AgentRunConfigTrace>) {
  using S = AgentRunConfigTrace;
  return record::described<S>("AgentRunConfigTrace", [](auto& r) {
    r.field("provider", &S::provider);
    r.field("model", &S::model);
    r.field("base_endpoint_redacted", &S::base_endpoint_redacted);
    r.field("service_tier", &S::service_tier).omit_if_absent();
    r.field("openrouter_route", &S::openrouter_route).omit_if_absent();
    r.field("event_profile", &S::event_profile);
    r.field("wrap_visual_context", &S::wrap_visual_context);
    r.field("tool_count", &S::tool_count);
    r.field("context_image_paths", &S::context_image_paths);
    r.field("proxy_mode", &S::proxy_mode);
    r.field("http_route", &S::http_route);
  });
}

const record::Record<AgentRunDetail>& describe(record::Tag<AgentRunDetail>) {
  using S = AgentRunDetail;
  return record::described<S>("AgentRunDetail", [](auto& r) {
    r.field("run_id", &S::run_id);
    r.field("created_at", &S::created_at);
    r.field("model", &S::model);
    r.field("provider", &S::provider);
    r.field("iterations", &S::iterations);
    r.field("usage", &S::usage);
    r.field("messages", &S::messages);
    r.field("config_snapshot", &S::config_snapshot).omit_if_absent();
    r.field("llm_calls", &S::llm_calls).or_default().omit_if_empty();
    r.field("tool_executions", &S::tool_executions).or_default().omit_if_empty();
    r.field("runtime_events", &S::runtime_events).or_default().omit_if_empty();
    r.field("codex_events", &S::codex_events).or_default().omit_if_empty();
  });
}

std::string format_created_at(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

// ---------------------------------------------------------------------------
// Events

nlohmann::json agent_event_payload(const AgentEvent& ev, AgentRunProfile profile,
                                   const std::optional<std::string>& run_id) {
  json out = std::visit(
      [](const auto& e) -> json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::ToolCallStart>) {
          return {{"type", "tool_call_start"}, {"tool", e.tool}, {"id", e.id}};
        } else if constexpr (std::is_same_v<E, event::ToolExecuting>) {
          return {{"type", "tool_executing"}, {"id", e.id}, {"title", e.title}};
        } else if constexpr (std::is_same_v<E, event::ToolActivity>) {
          return {{"type", "tool_activity"}, {"id", e.id}, {"tool", e.tool}, {"title", e.title}};
        } else if constexpr (std::is_same_v<E, event::ToolResult>) {
          return {{"type", "tool_result"}, {"id", e.id},           {"title", e.title},
                  {"preview", e.preview},  {"truncated", e.truncated}, {"duration_ms", e.duration_ms}};
        } else if constexpr (std::is_same_v<E, event::ToolError>) {
          return {{"type", "tool_error"}, {"id", e.id}, {"error", e.error}};
        } else if constexpr (std::is_same_v<E, event::StatusChange>) {
          return {{"type", "status_change"}, {"status", record::name_of(e.status)}};
        } else if constexpr (std::is_same_v<E, event::UsageUpdate>) {
          return {{"type", "usage_update"}, {"usage", record::to_value(e.usage)}};
        } else if constexpr (std::is_same_v<E, event::Error>) {
          return {{"type", "error"}, {"message", e.message}};
        } else if constexpr (std::is_same_v<E, event::Completed>) {
          return {{"type", "completed"}, {"message", e.message}};
        } else if constexpr (std::is_same_v<E, event::TaskStart>) {
          return {{"type", "task_start"}, {"task", e.task}};
        } else if constexpr (std::is_same_v<E, event::IterationStart>) {
          return {{"type", "iteration_start"}, {"iteration", e.iteration}, {"max_iterations", e.max_iterations}};
        } else if constexpr (std::is_same_v<E, event::ThinkingComplete>) {
          return {{"type", "thinking_complete"}, {"duration_ms", e.duration_ms}};
        } else {
          json steps = json::array();
          for (const auto& s : e.steps) steps.push_back(record::to_value(s));
          json o = {{"type", "plan_update"}, {"steps", std::move(steps)}};
          if (e.explanation) o["explanation"] = *e.explanation;
          return o;
        }
      },
      ev);
  out["profile"] = profile_name(profile);
  if (run_id) out["run_id"] = *run_id;
  return out;
}

// ---------------------------------------------------------------------------
// Tool schemas

namespace {

ToolParameterSchema typed(const char* type, std::string description) {
  ToolParameterSchema s;
  s.type = type;
  s.description = std::move(description);
  return s;
}

}  // namespace

ToolParameterSchema ToolParameterSchema::string(std::string description) { return typed("string", std::move(description)); }
ToolParameterSchema ToolParameterSchema::integer(std::string description) {
  return typed("integer", std::move(description));
}
ToolParameterSchema ToolParameterSchema::number(std::string description) { return typed("number", std::move(description)); }
ToolParameterSchema ToolParameterSchema::array(std::string description, ToolParameterSchema items) {
  ToolParameterSchema s = typed("array", std::move(description));
  s.items = std::make_shared<const ToolParameterSchema>(std::move(items));
  return s;
}
ToolParameterSchema ToolParameterSchema::object(std::string description,
                                                std::map<std::string, ToolParameterSchema> properties,
                                                std::vector<std::string> required) {
  ToolParameterSchema s = typed("object", std::move(description));
  s.properties = std::move(properties);
  if (!required.empty()) s.required = std::move(required);
  return s;
}
ToolParameterSchema ToolParameterSchema::string_enum(std::string description, std::vector<std::string> values) {
  ToolParameterSchema s = typed("string", std::move(description));
  s.enum_values = std::move(values);
  return s;
}

json ToolParameterSchema::to_json() const {
  json out = {{"type", type}};
  if (description) out["description"] = *description;
  if (properties) {
    json props = json::object();
    for (const auto& [name, schema] : *properties) props[name] = schema.to_json();
    out["properties"] = std::move(props);
  }
  if (required) out["required"] = *required;
  if (enum_values) out["enum"] = *enum_values;
  if (default_value) out["default"] = default_value->get();
  if (items) out["items"] = items->to_json();
  return out;
}

}  // namespace agent::types

// ---------------------------------------------------------------------------
// The conversation's tool messages

namespace agent::runner {

using nlohmann::json;

void emit_event(platform::Shell* shell, const types::AgentEvent& event, types::AgentRunProfile profile,
                const std::optional<std::string>& run_id) {
  if (shell == nullptr) return;
  (void)shell->emit(types::kAgentEventName, types::agent_event_payload(event, profile, run_id));
}

json build_tool_calls_json(const std::vector<types::ToolCall>& calls) {
  json out = json::array();
  for (const auto& call : calls) {
    json entry = {{"id", call.id},
                  {"type", "function"},
                  {"function",
                   {{"name", call.name},
                    {"arguments", types::compact_json(call.arguments.get())}}}};
    if (call.provider_metadata) {
      const json& metadata = call.provider_metadata->get();
      entry["provider_metadata"] = metadata;
      static const json::json_pointer kSignature("/gemini/thoughtSignature");
      if (metadata.is_object() && metadata.contains(kSignature) && metadata.at(kSignature).is_string()) {
        entry["extra_content"] = {{"thought_signature", metadata.at(kSignature)}};
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

json image_part(const json& base64, const json* mime) {
  std::string media = mime != nullptr && mime->is_string() ? mime->get<std::string>() : "image/jpeg";
  return {{"type", "image_url"}, {"image_url", {{"url", "data:" + media + ";base64," + base64.get<std::string>()}}}};
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

json tool_result_content(const types::ToolResult& result) {
  if (!result.metadata) return result.output;
  const json& metadata = result.metadata->get();
  json text_part = {{"type", "text"}, {"text", result.output}};
  if (const json* images = member(metadata, "images"); images != nullptr && images->is_array()) {
    json parts = json::array({text_part});
    for (const auto& image : *images) {
      const json* data = member(image, "image_base64");
      if (data != nullptr && data->is_string()) parts.push_back(image_part(*data, member(image, "mime")));
    }
    if (parts.size() >= 2) return parts;
  }
  if (const json* data = member(metadata, "image_base64"); data != nullptr && data->is_string()) {
    return json::array({text_part, image_part(*data, member(metadata, "mime"))});
  }
  return result.output;
}

json build_tool_message(const types::ToolCall& call, json content) {
  json out = {{"role", "tool"}, {"tool_call_id", call.id}, {"tool_name", call.name}, {"content", std::move(content)}};
  if (call.provider_metadata) out["provider_metadata"] = call.provider_metadata->get();
  return out;
}

std::vector<std::string> screenshot_paths_from_tool_result(const types::ToolResult& result) {
  std::vector<std::string> out;
  if (!result.metadata) return out;
  const json& metadata = result.metadata->get();
  if (const json* one = member(metadata, "screenshot_path"); one != nullptr && one->is_string()) {
    out.push_back(one->get<std::string>());
  }
  if (const json* many = member(metadata, "screenshot_paths"); many != nullptr && many->is_array()) {
    for (const auto& p : *many) {
      if (p.is_string()) out.push_back(p.get<std::string>());
    }
  }
  if (const json* images = member(metadata, "images"); images != nullptr && images->is_array()) {
    for (const auto& image : *images) {
      if (const json* p = member(image, "screenshot_path"); p != nullptr && p->is_string()) {
        out.push_back(p->get<std::string>());
      }
    }
  }
  return out;
}

}  // namespace agent::runner

namespace config::record {

ReadStatus Codec<agent::types::JsonValue>::read(const json::Node& n, const Reader& r, agent::types::JsonValue& out) {
  json::Node plain;
  if (auto st = Codec<json::Node>::read(n, r, plain); !st) return st;
  out = json::to_library(plain);
  return {};
}

json::Node Codec<agent::types::JsonValue>::write(const agent::types::JsonValue& v) {
  return json::from_library(v.get());
}

}  // namespace config::record

namespace agent::types {

event::PlanUpdate plan_update_from_metadata(const nlohmann::json& metadata) {
  event::PlanUpdate update;
  if (!metadata.is_object()) return update;
  if (auto it = metadata.find("plan_steps"); it != metadata.end() && it->is_array()) {
    auto steps = config::record::from_text<std::vector<PlanStep>>(compact_json(*it));
    if (steps) update.steps = std::move(*steps);
  }
  if (auto it = metadata.find("plan_explanation"); it != metadata.end() && it->is_string()) {
    update.explanation = it->get<std::string>();
  }
  return update;
}

}  // namespace agent::types
