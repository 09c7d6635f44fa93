// The entries of a run record: tool executions, the validated reply bundle,
// and the conversation in its stored form.
#include <nlohmann/json.hpp>

#include "agent/run_persist.hpp"
#include "base/json_input.hpp"

namespace agent::run_persist {

namespace {

using nlohmann::json;

constexpr std::string_view kInspectKnowledgeAsset = "inspect_knowledge_asset";
constexpr std::string_view kReadKnowledgeNote = "read_knowledge_note";
constexpr std::string_view kKnowledgeLoaded = "[knowledge FAQ loaded]";
constexpr std::string_view kKnowledgeImageInspected = "[knowledge image inspected; binary omitted]";

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

ToolExecutionTrace base_trace(std::optional<std::uint32_t> iteration, const types::ToolCall& call) {
  ToolExecutionTrace t;
  t.iteration = iteration;
  t.call_id = call.id;
  t.tool_name = call.name;
  t.arguments = redact_json_value(call.arguments.get());
  return t;
}

// Arguments as JSON text, redacted: a text that is JSON keeps its values
// (secrets masked), any other text is redacted as text.
std::string redacted_arguments_text(const std::string& text) {
  auto parsed = json_input::parse(text, json_input::kServiceReply);
  if (!parsed) return redact_sensitive_text(text);
  return types::compact_json(redact_json_value(*parsed));
}

std::string knowledge_summary(std::string_view output) {
  return summarize_knowledge_faq(output).value_or(std::string(kKnowledgeLoaded));
}

}  // namespace

ToolExecutionTrace tool_execution_trace_success(std::optional<std::uint32_t> iteration, const types::ToolCall& call,
                                                const types::ToolResult& result) {
  ToolExecutionTrace t = base_trace(iteration, call);
  t.status = "ok";
  t.title = result.title;
  t.duration_ms = result.duration_ms;
  t.truncated = result.truncated;
  if (call.name == kInspectKnowledgeAsset) {
    t.output = redact_sensitive_text(result.output);
    t.preview = redact_sensitive_text(result.preview);
    std::size_t images = 0;
    if (result.metadata) {
      if (const json* list = member(result.metadata->get(), "images"); list != nullptr && list->is_array()) {
        images = list->size();
      }
    }
    t.extra = json{{"binary_payload", "omitted"}, {"image_count", images}};
  } else if (call.name == kReadKnowledgeNote) {
    t.output = knowledge_summary(result.output);
    t.preview = t.output;
    if (result.metadata) {
      std::uint64_t count = 0;
      if (const json* c = member(result.metadata->get(), "attachment_count"); c != nullptr && c->is_number_unsigned()) {
        count = c->get<std::uint64_t>();
      }
      t.extra = json{{"attachment_count", count}};
    }
  } else {
    t.output = redact_sensitive_text(result.output);
    t.preview = redact_sensitive_text(result.preview);
    if (result.metadata) t.extra = redact_json_value(result.metadata->get());
  }
  t.screenshot_paths = runner::screenshot_paths_from_tool_result(result);
  return t;
}

ToolExecutionTrace tool_execution_trace_error(std::optional<std::uint32_t> iteration, const types::ToolCall& call,
                                              std::string_view error) {
  ToolExecutionTrace t = base_trace(iteration, call);
  t.status = "error";
  t.title = call.name;
  t.error = redact_sensitive_text(error);
  return t;
}

ToolExecutionTrace respond_tool_execution_trace(std::optional<std::uint32_t> iteration, const types::ToolCall& call,
                                                types::OutputMode mode, std::string_view text) {
  ToolExecutionTrace t = base_trace(iteration, call);
  bool bundle = mode == types::OutputMode::ReplyBundle;
  t.status = bundle ? "validated" : "ok";
  t.title = "respond";
  t.output = redact_sensitive_text(text);
  t.preview = redact_sensitive_text(text);
  t.output_mode = mode;
  if (bundle) t.extra = json{{"delivery_status", "preparing"}};
  return t;
}

AgentRuntimeTraceEvent reply_bundle_validated_trace(std::optional<std::uint32_t> iteration,
                                                    std::uint64_t attachment_count, bool text_ready) {
  AgentRuntimeTraceEvent event;
  event.event = "reply_bundle_validated";
  event.iteration = iteration;
  event.message = "preparing_delivery";
  event.metadata = json{{"attachment_count", attachment_count}, {"status", "preparing"}, {"text_ready", text_ready}};
  return event;
}

std::vector<NormalizedMessage> normalize_messages_for_persistence(const std::vector<json>& messages,
                                                                  const std::vector<std::string>& screenshot_paths) {
  std::vector<NormalizedMessage> out;
  std::uint32_t assistants = 0;
  std::size_t next_path = 0;
  for (const json& message : messages) {
    std::string role = string_member(message, "role").value_or("");
    if (role == "system") continue;
    NormalizedMessage entry;
    entry.role = role;
    std::optional<std::string> tool_name = string_member(message, "tool_name");
    if (!tool_name) tool_name = string_member(message, "name");
    const json* content = member(message, "content");
    if (role == "tool" && tool_name && (*tool_name == kInspectKnowledgeAsset || *tool_name == kReadKnowledgeNote)) {
      if (*tool_name == kInspectKnowledgeAsset) {
        entry.text = std::string(kKnowledgeImageInspected);
      } else {
        std::optional<std::string> body;
        if (content != nullptr && content->is_string()) {
          body = content->get<std::string>();
        } else if (content != nullptr && content->is_array()) {
          for (const auto& part : *content) {
            if (string_member(part, "type") == "text") {
              if ((body = string_member(part, "text"))) break;
            }
          }
        }
        entry.text = body ? knowledge_summary(*body) : std::string(kKnowledgeLoaded);
      }
    } else if (content != nullptr && content->is_string()) {
      if (!content->get_ref<const std::string&>().empty()) {
        entry.text = redact_sensitive_text(content->get_ref<const std::string&>());
      }
    } else if (content != nullptr && content->is_array()) {
      std::vector<std::string> texts;
      for (const auto& part : *content) {
        std::string type = string_member(part, "type").value_or("");
        if (type == "text") {
          auto text = string_member(part, "text");
          if (text && !text->empty()) texts.push_back(std::move(*text));
        } else if (type == "image_url" || type == "image") {
          if (next_path < screenshot_paths.size()) entry.images.push_back(screenshot_paths[next_path]);
          ++next_path;
        } else if (type == "image_ref") {
          if (auto path = string_member(part, "screenshot_path")) entry.images.push_back(*path);
        }
      }
      if (!texts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (i > 0) joined += '\n';
          joined += texts[i];
        }
        entry.text = redact_sensitive_text(joined);
      }
    }
    if (role == "assistant") {
      if (const json* calls = member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
        for (const auto& call : *calls) {
          types::ToolCallSummary summary;
          summary.id = string_member(call, "id").value_or("");
          const json* function = member(call, "function");
          if (function != nullptr) {
            summary.name = string_member(*function, "name").value_or("");
            if (auto arguments = string_member(*function, "arguments")) {
              summary.arguments_json = redacted_arguments_text(*arguments);
            } else {
              summary.arguments_json = types::compact_json(redact_json_value(*function));
            }
          }
          entry.tool_calls.push_back(std::move(summary));
        }
      }
      entry.iteration = ++assistants;
    } else if (role == "tool") {
      entry.tool_call_id = string_member(message, "tool_call_id");
      entry.tool_name = tool_name;
      entry.iteration = assistants == 0 ? 1 : assistants;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace agent::run_persist
