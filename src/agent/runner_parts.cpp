// The small operations of a run: tool titles and trace entries, argument
// hashes, the finish nudge, the runaway detector and the user message content.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/run_persist.hpp"
#include "agent/runner.hpp"
#include "base/digest.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace agent::runner {
namespace {

using nlohmann::json;

constexpr std::string_view kTokensNote =
    "[system note: the context window is nearly full. On your NEXT turn, stop calling tools and either return your "
    "final answer as plain text, or call respond() to wrap up.]";
constexpr std::string_view kIterationsNote =
    "[system note: you are running out of iterations. On your NEXT turn, stop calling tools and either return your "
    "final answer as plain text, or call respond() to wrap up.]";
constexpr std::string_view kVoiceKeyLine = "Image 1: current screen at the moment the voice key was pressed.";

// At most `max` bytes, cut at a character boundary, "..." after a cut.
std::string shorten(std::string_view text, std::size_t max) { return unicode_text::cut_bytes(text, max, "..."); }

std::optional<std::string> string_argument(const types::ToolCall& call, const char* key) {
  const json& args = *call.arguments;
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<const types::ContextImage*> non_blank(const std::vector<types::ContextImage>& images) {
  std::vector<const types::ContextImage*> kept;
  for (const auto& image : images) {
    if (!unicode_text::trim(image.data_base64).empty()) kept.push_back(&image);
  }
  return kept;
}

json image_parts_after(json text_part, const std::vector<const types::ContextImage*>& images) {
  json parts = json::array({std::move(text_part)});
  for (const auto* image : images) {
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + image->data_base64}}}});
  }
  return parts;
}

}  // namespace

std::string tool_start_title(const types::ToolCall& call) {
  const std::string& name = call.name;
  if (name == "shell") {
    auto command = string_argument(call, "command");
    return "$ " + (command ? shorten(*command, 60) : std::string("..."));
  }
  if (name == "respond") return "mode: " + string_argument(call, "mode").value_or("paste_at_cursor");
  if (name == "keyboard") return string_argument(call, "action").value_or("...");
  if (name == "read_file" || name == "edit_file" || name == "write_file" || name == "delete_file") {
    return string_argument(call, "path").value_or("...");
  }
  if (name == "list_files") return "ls " + string_argument(call, "path").value_or(".");
  if (name == "http_request") {
    auto url = string_argument(call, "url");
    return string_argument(call, "method").value_or("GET") + " " + (url ? shorten(*url, 50) : std::string("..."));
  }
  return name;
}

void emit_tool_start(platform::Shell* shell, const types::ToolCall& call, types::AgentRunProfile profile,
                     const std::optional<std::string>& run_id) {
  emit_event(shell, types::event::ToolActivity{call.id, call.name, tool_start_title(call)}, profile, run_id);
}

void push_runtime_trace(std::vector<types::AgentRuntimeTraceEvent>& traces, std::string_view event,
                        std::optional<std::uint32_t> iteration, std::optional<std::string> message,
                        std::optional<types::JsonValue> metadata) {
  types::AgentRuntimeTraceEvent entry;
  entry.event = std::string(event);
  entry.iteration = iteration;
  if (message) entry.message = run_persist::redact_sensitive_text(*message);
  if (metadata) entry.metadata = types::JsonValue(run_persist::redact_json_value(**metadata));
  traces.push_back(std::move(entry));
}

std::uint64_t hash_value(const json& value) {
  std::string text;
  try {
    text = types::compact_json(value);
  } catch (const std::exception&) {
    text.clear();
  }
  // A text hashes as its bytes and a closing 0xFF.
  text.push_back('\xFF');
  return digest::siphash13(text);
}

void append_final_assistant_message(Messages& messages, std::string_view text) {
  messages.push_back({{"role", "assistant"}, {"content", std::string(text)}});
}

bool append_finish_nudge_to_last_tool_msg(Messages& messages, std::string_view reason) {
  std::string_view note;
  if (reason == "tokens") {
    note = kTokensNote;
  } else if (reason == "iterations") {
    note = kIterationsNote;
  } else {
    return false;
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", json()) != "tool") continue;
    auto content = it->find("content");
    if (content == it->end()) return false;
    if (content->is_array()) {
      content->push_back({{"type", "text"}, {"text", std::string(note)}});
      return true;
    }
    if (content->is_string()) {
      *content = content->get<std::string>() + "\n\n" + std::string(note);
      return true;
    }
    return false;
  }
  return false;
}

std::optional<std::string> detect_runaway_loop(const std::vector<CallHistoryEntry>& history) {
  if (history.size() <= 2) return std::nullopt;
  const auto& last = history.back();
  std::size_t identical = 0;
  for (auto it = history.rbegin(); it != history.rend() && it->tool == last.tool && it->args_hash == last.args_hash;
       ++it) {
    ++identical;
  }
  if (identical >= RUNAWAY_IDENTICAL_CALLS) {
    return fmt::format("Runaway loop detected: tool '{}' called {} times with identical arguments. Aborting.",
                       last.tool, identical);
  }
  if (history.size() >= SAME_TOOL_WARNING_CALLS) {
    std::size_t same_tool = 0;
    for (auto it = history.rbegin(); it != history.rend() && it->tool == last.tool; ++it) ++same_tool;
    if (same_tool >= SAME_TOOL_WARNING_CALLS) {
      logging::warn("[Agent] Tool '{}' called {} times consecutively (different args). Possible loop.", last.tool,
                    same_tool);
    }
  }
  return std::nullopt;
}

json build_raw_multimodal_user_content(std::string_view user_text, const std::vector<types::ContextImage>& images) {
  auto kept = non_blank(images);
  if (kept.empty()) return std::string(user_text);
  return image_parts_after({{"type", "text"}, {"text", std::string(user_text)}}, kept);
}

json build_voice_assistant_user_content(std::string_view user_text, const std::vector<types::ContextImage>& images) {
  auto kept = non_blank(images);
  if (kept.empty()) return std::string(user_text);
  std::string text = "User instruction:\n" + std::string(user_text) + "\n\nScreen context:\n";
  if (kept.size() == 1) {
    text += kVoiceKeyLine;
  } else {
    text += "Image 1 is the current screen at the moment the voice key was pressed.\n";
    text += "If images conflict, prefer the current screen and the user's voice instruction.";
    for (std::size_t i = 0; i < kept.size(); ++i) text += fmt::format("\nImage {}: {}", i + 1, kept[i]->label);
  }
  return image_parts_after({{"type", "text"}, {"text", std::move(text)}}, kept);
}

std::string local_codex_user_message_from_content(std::string_view user_text, const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    for (const auto& part : content) {
      if (part.is_object() && part.value("type", json()) == "text" && part.contains("text") &&
          part["text"].is_string()) {
        return part["text"].get<std::string>();
      }
    }
  }
  return std::string(user_text);
}

}  // namespace agent::runner
