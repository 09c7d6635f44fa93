#include "run_records/run_record.hpp"

#include <nlohmann/json.hpp>

#include "config/json_reader.hpp"
#include "config/json_writer.hpp"

namespace run_records {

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

}  // namespace run_records

namespace config::record {

ReadStatus Codec<run_records::JsonValue>::read(const json::Node& n, const Reader& r, run_records::JsonValue& out) {
  json::Node plain;
  if (auto st = Codec<json::Node>::read(n, r, plain); !st) return st;
  out = json::to_library(plain);
  return {};
}

json::Node Codec<run_records::JsonValue>::write(const run_records::JsonValue& v) {
  return json::from_library(v.get());
}

}  // namespace config::record
