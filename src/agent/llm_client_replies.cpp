// Reading model replies (text, tool calls, usage), the texts of failures with
// their retry hints, and the trace of each attempt.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/json_read.hpp"
#include "agent/llm_client.hpp"
#include "agent/run_persist.hpp"
#include "base/json_input.hpp"
#include "base/saturating.hpp"
#include "base/unicode_text.hpp"
#include "net/ai_chat.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"

namespace agent::llm_client {

namespace {

using Wire = config::llm_catalog::Wire;

using nlohmann::json;
using json_read::member;
using json_read::pointer;
using json_read::string_at;
using json_read::string_member;
using json_read::type_is;

std::uint64_t count_at(const json& body, const char* path) {
  const json* found = pointer(body, path);
  if (!found) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return 0;
}

// Arguments given as text: empty reads as {}, text that is not JSON gives {}
// and the error the call is answered with.
void read_argument_text(const std::string& text, types::ToolCall& call) {
  if (unicode_text::trim(text).empty()) {
    call.arguments = json::object();
    return;
  }
  auto parsed = json_input::parse(text, json_input::kServiceReply);
  if (parsed) {
    call.arguments = std::move(*parsed);
  } else {
    call.arguments = json::object();
    call.argument_error = parsed.error();
  }
}

json gemini_metadata(const std::string* id, const std::string* signature) {
  json inner = json::object();
  if (id) inner["id"] = *id;
  if (signature) inner["thoughtSignature"] = *signature;
  return {{"gemini", std::move(inner)}};
}

}  // namespace

std::optional<std::string> extract_content(const types::LlmResponse& response) {
  const json& body = *response.body;
  const Wire wire = config::llm_catalog::wire_of(response.provider);
  if (wire == Wire::Responses) return ai_chat::responses_text(body);
  if (wire == Wire::ClaudeMessages) {
    const json* content = member(body, "content");
    if (!content || !content->is_array()) return std::nullopt;
    std::string joined;
    for (const auto& block : *content) {
      if (!type_is(block, "text")) continue;
      if (const std::string* text = string_member(block, "text")) joined += *text;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (wire == Wire::Gemini) {
    const json* parts = pointer(body, "/candidates/0/content/parts");
    if (!parts || !parts->is_array()) return std::nullopt;
    std::string joined;
    for (const auto& part : *parts) {
      if (const std::string* text = string_member(part, "text")) joined += *text;
    }
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  const std::string* text = string_at(body, "/choices/0/message/content");
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

std::vector<types::ToolCall> extract_tool_calls(const types::LlmResponse& response) {
  const json& body = *response.body;
  const Wire wire = config::llm_catalog::wire_of(response.provider);
  std::vector<types::ToolCall> calls;
  if (wire == Wire::ClaudeMessages) {
    const json* content = member(body, "content");
    if (!content || !content->is_array()) return calls;
    for (const auto& block : *content) {
      if (!type_is(block, "tool_use")) continue;
      const std::string* id = string_member(block, "id");
      const std::string* name = string_member(block, "name");
      if (!id || !name) continue;
      types::ToolCall call;
      call.id = *id;
      call.name = *name;
      const json* input = member(block, "input");
      call.arguments = input ? *input : json::object();
      calls.push_back(std::move(call));
    }
    return calls;
  }
  if (wire == Wire::Gemini) {
    const json* parts = pointer(body, "/candidates/0/content/parts");
    if (!parts || !parts->is_array()) return calls;
    for (std::size_t index = 0; index < parts->size(); ++index) {
      const json& part = (*parts)[index];
      const json* function_call = member(part, "functionCall");
      if (!function_call) continue;
      const std::string* name = string_member(*function_call, "name");
      if (!name) continue;
      types::ToolCall call;
      call.name = *name;
      const json* args = member(*function_call, "args");
      call.arguments = args ? *args : json::object();
      const std::string* id = string_member(*function_call, "id");
      call.id = id ? *id : "gemini:" + *name + ":" + std::to_string(index);
      const std::string* signature = string_member(part, "thoughtSignature");
      if (id || signature) call.provider_metadata = gemini_metadata(id, signature);
      calls.push_back(std::move(call));
    }
    return calls;
  }
  if (wire == Wire::Responses) {
    const json* output = member(body, "output");
    if (!output || !output->is_array()) return calls;
    json pending = json::array();
    for (const auto& item : *output) {
      if (type_is(item, "reasoning") || type_is(item, "message")) {
        pending.push_back(item);
        continue;
      }
      if (!type_is(item, "function_call")) continue;
      const json* call_id = member(item, "call_id");
      if (!call_id) call_id = member(item, "id");
      if (!call_id || !call_id->is_string()) continue;
      const std::string* name = string_member(item, "name");
      if (!name) continue;
      types::ToolCall call;
      call.id = call_id->get<std::string>();
      call.name = *name;
      const json* arguments = member(item, "arguments");
      if (arguments && arguments->is_string()) {
        read_argument_text(arguments->get<std::string>(), call);
      } else if (arguments && arguments->is_object()) {
        call.arguments = *arguments;
      } else {
        call.arguments = json::object();
      }
      pending.push_back(item);
      call.provider_metadata = json{{"openai", {{"response_items", std::move(pending)}}}};
      pending = json::array();
      calls.push_back(std::move(call));
    }
    return calls;
  }
  const json* entries = pointer(body, "/choices/0/message/tool_calls");
  if (!entries || !entries->is_array()) return calls;
  for (const auto& entry : *entries) {
    const std::string* id = string_member(entry, "id");
    const std::string* name = string_at(entry, "/function/name");
    const std::string* arguments = string_at(entry, "/function/arguments");
    if (!id || !name || !arguments) continue;
    types::ToolCall call;
    call.id = *id;
    call.name = *name;
    read_argument_text(*arguments, call);
    if (const json* metadata = member(entry, "provider_metadata")) {
      call.provider_metadata = *metadata;
    } else {
      const json* signature = pointer(entry, "/extra_content/thought_signature");
      if (!signature) signature = pointer(entry, "/extra_content/thoughtSignature");
      if (signature && signature->is_string()) {
        call.provider_metadata = gemini_metadata(id, signature->get_ptr<const std::string*>());
      }
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

std::pair<std::uint64_t, std::uint64_t> extract_usage(const types::LlmResponse& response) {
  const json& body = *response.body;
  const Wire wire = config::llm_catalog::wire_of(response.provider);
  if (wire == Wire::Responses) {
    const char* prompt = pointer(body, "/usage/input_tokens") ? "/usage/input_tokens" : "/usage/prompt_tokens";
    const char* completion =
        pointer(body, "/usage/output_tokens") ? "/usage/output_tokens" : "/usage/completion_tokens";
    return {count_at(body, prompt), count_at(body, completion)};
  }
  if (wire == Wire::ClaudeMessages) return {count_at(body, "/usage/input_tokens"), count_at(body, "/usage/output_tokens")};
  if (wire == Wire::Gemini) {
    return {count_at(body, "/usageMetadata/promptTokenCount"), count_at(body, "/usageMetadata/candidatesTokenCount")};
  }
  return {count_at(body, "/usage/prompt_tokens"), count_at(body, "/usage/completion_tokens")};
}

void add_reply_to_usage(types::SessionUsage& usage, const types::LlmResponse& response) {
  const json& body = *response.body;
  auto [prompt, completion] = extract_usage(response);
  // The counts come from the service: a huge one must not wrap the run's totals.
  usage.llm_calls = saturating_add(usage.llm_calls, std::uint32_t{1});
  usage.input_tokens = saturating_add(usage.input_tokens, prompt);
  usage.output_tokens = saturating_add(usage.output_tokens, completion);
  for (const char* path : {"/usage/cache_read_input_tokens", "/usage/prompt_tokens_details/cached_tokens",
                           "/usage/input_tokens_details/cached_tokens", "/usageMetadata/cachedContentTokenCount"}) {
    if (!pointer(body, path)) continue;
    usage.cache_read_tokens = saturating_add(usage.cache_read_tokens, count_at(body, path));
    break;
  }
  const json* credits = pointer(body, "/usage/credits");
  if (credits && credits->is_number()) usage.credits = usage.credits.value_or(0.0) + credits->get<double>();
}

std::string invalid_arguments_message(const types::ToolCall& call) {
  return "Error: the arguments of tool call '" + call.name + "' are not valid JSON (" +
         call.argument_error.value_or("parse error") + "). Send the call again with a JSON object as arguments.";
}

// --- failures ---

std::string sanitize_error_text(std::string_view body) {
  // The body is read as text: an invalid byte is one replaced character, it
  // does not end the text.
  const std::string text = unicode_text::sanitize_utf8(body);
  if (text.size() <= 500) return run_persist::mask_api_keys(text, run_persist::KeyMask::KeepPrefix);
  // Masked after the cut and before the mark, so a key cut short is masked
  // up to the cut and the mark stays as it is.
  return run_persist::mask_api_keys(unicode_text::cut_bytes(text, 500), run_persist::KeyMask::KeepPrefix) +
         "...(truncated)";
}

// --- traces ---

std::optional<json> trace_response_body_from_text(std::string_view text) {
  if (unicode_text::trim(text).empty()) return std::nullopt;
  if (auto parsed = json_input::parse(text, json_input::kServiceReply)) return std::move(*parsed);
  return json{{"raw", run_persist::redact_sensitive_text(text)}};
}

std::pair<std::string_view, std::string_view> proxy_labels() {
  net::ProxyMode mode = net::current_proxy_mode();
  return {mode.label(), mode.route_label()};
}

void push_llm_trace(LlmTraceContext* context, std::string_view provider, std::string_view model,
                    std::string_view url, const json& request_body, std::optional<std::uint16_t> status,
                    std::uint64_t duration_ms, const std::optional<json>& response,
                    const std::optional<std::string>& error, std::optional<std::uint64_t> retry_after_ms) {
  if (!context || !context->calls) return;
  auto [mode, route] = proxy_labels();
  types::LlmCallTrace trace;
  trace.phase = context->phase;
  trace.iteration = context->iteration;
  trace.attempt = context->attempt;
  trace.provider = std::string(provider);
  trace.model = std::string(model);
  trace.url_redacted = run_persist::redact_url(url);
  trace.request_body = run_persist::redact_json_value(request_body);
  trace.status = status;
  trace.duration_ms = duration_ms;
  if (response) trace.response_body = run_persist::redact_json_value(*response);
  if (error) trace.error = run_persist::redact_sensitive_text(*error);
  trace.retry_after_ms = retry_after_ms;
  trace.proxy_mode = std::string(mode);
  trace.http_route = std::string(route);
  context->calls->push_back(std::move(trace));
}

}  // namespace agent::llm_client
