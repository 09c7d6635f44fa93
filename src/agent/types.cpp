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

// ---------------------------------------------------------------------------
// Names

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
