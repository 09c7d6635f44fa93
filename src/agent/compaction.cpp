#include "agent/compaction.hpp"

#include "agent/json_read.hpp"

#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace agent::compaction {

namespace {

using nlohmann::json;
using json_read::string_member;

constexpr std::uint64_t kTriggerPercent = 60;
constexpr std::size_t kMinMessages = 8;
constexpr std::size_t kTailMessages = 6;

const std::string* role_of(const json& message) { return string_member(message, "role"); }

bool is_image_part(const json& part) {
  const std::string* type = string_member(part, "type");
  return type && (*type == "image" || *type == "image_url");
}

// A byte cut moved back to a character boundary.
std::string_view byte_prefix(std::string_view text, std::size_t limit) {
  return text.substr(0, unicode_text::valid_utf8_prefix(text.substr(0, limit)));
}

// The start indices of the completed turns, oldest first.
std::vector<std::size_t> completed_turn_starts(const std::vector<json>& messages) {
  std::vector<std::size_t> starts;
  bool in_turn = false;
  bool assistant_seen = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string* role = role_of(messages[i]);
    if (!role) continue;
    if (*role == "user") {
      if (in_turn && assistant_seen) starts.push_back(start);
      in_turn = true;
      assistant_seen = false;
      start = i;
    } else if (*role == "tool") {
      if (!in_turn) start = i;
      in_turn = true;
    } else if (*role == "assistant") {
      if (in_turn) assistant_seen = true;
    }
  }
  if (in_turn && assistant_seen) starts.push_back(start);
  return starts;
}

struct ToolCallView {
  std::string name;
  std::string arguments;
  bool named = false;
};
std::vector<ToolCallView> tool_calls_of(const json& message) {
  std::vector<ToolCallView> out;
  auto it = message.find("tool_calls");
  if (it == message.end() || !it->is_array()) return out;
  for (const auto& call : *it) {
    ToolCallView view;
    const json* function = nullptr;
    if (call.is_object()) {
      auto f = call.find("function");
      if (f != call.end()) function = &*f;
    }
    const std::string* name = function ? string_member(*function, "name") : nullptr;
    const std::string* arguments = function ? string_member(*function, "arguments") : nullptr;
    view.named = name != nullptr;
    view.name = name ? *name : "?";
    view.arguments = arguments ? *arguments : "{}";
    out.push_back(std::move(view));
  }
  return out;
}

const std::string* text_content(const json& message) { return string_member(message, "content"); }

}  // namespace

const std::string_view kCompactionPrompt =
    "You are a conversation compactor. Summarize the following conversation history into a concise summary that "
    "preserves all information the AI assistant needs to continue working effectively.\n"
    "\n"
    "MUST PRESERVE:\n"
    "- Active tasks and their current status (in-progress, blocked, completed)\n"
    "- Tool call results that contain data the assistant may need later\n"
    "- Decisions made and their rationale\n"
    "- The last thing the user requested and what was being done about it\n"
    "- File paths, IDs, names, and other specific identifiers mentioned\n"
    "- Any errors encountered and how they were resolved\n"
    "\n"
    "PRIORITIZE recent context over older history. The assistant needs to know what it was doing, not just what was "
    "discussed.\n"
    "\n"
    "Format as a structured summary with bullet points. Be concise but complete.";

std::string truncate_chars(std::string_view text, std::size_t n) { return unicode_text::cut_chars(text, n, "..."); }

std::uint64_t count_image_blocks(const std::vector<json>& messages) {
  std::uint64_t count = 0;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    auto it = message.find("content");
    if (it == message.end() || !it->is_array()) continue;
    for (const auto& part : *it) count += is_image_part(part) ? 1 : 0;
  }
  return count;
}

std::uint64_t count_completed_turns(const std::vector<json>& messages) {
  return completed_turn_starts(messages).size();
}

bool prune_processed_images(std::vector<json>& messages) {
  auto starts = completed_turn_starts(messages);
  if (starts.size() < 4) return false;
  std::size_t cutoff = starts[starts.size() - 3];
  if (cutoff == 0) return false;
  std::size_t replaced = 0;
  for (std::size_t i = 0; i < cutoff; ++i) {
    json& message = messages[i];
    const std::string* role = role_of(message);
    if (!role || (*role != "user" && *role != "tool")) continue;
    auto it = message.find("content");
    if (it == message.end() || !it->is_array()) continue;
    for (auto& part : *it) {
      if (!is_image_part(part)) continue;
      part = json{{"type", "text"}, {"text", kImageRemoved}};
      ++replaced;
    }
  }
  if (replaced == 0) return false;
  logging::info("[Compaction] Pruned {} old image block(s) from history", replaced);
  return true;
}

std::string build_conversation_for_llm(const std::vector<json>& messages) {
  std::vector<std::string> entries;
  for (const auto& message : messages) {
    const std::string* role = role_of(message);
    if (!role) continue;
    const std::string* text = text_content(message);
    if (*role == "user") {
      if (text) entries.push_back("User: " + *text);
    } else if (*role == "assistant") {
      if (text && !text->empty()) entries.push_back("Assistant: " + *text);
      for (const auto& call : tool_calls_of(message)) {
        std::string arguments = call.arguments;
        if (arguments.size() > 200) arguments = std::string(byte_prefix(arguments, 200)) + "...";
        entries.push_back("Assistant called tool: " + call.name + "(" + arguments + ")");
      }
    } else if (*role == "tool") {
      if (!text) continue;
      const std::string* tool = string_member(message, "tool_name");
      std::string body = *text;
      if (body.size() > 500) {
        body = std::string(byte_prefix(body, 500)) + "...(" + std::to_string(text->size()) + "chars total)";
      }
      entries.push_back("Tool result (" + (tool ? *tool : std::string("tool")) + "): " + body);
    }
  }
  return json_read::join(entries, "\n\n");
}

std::string build_text_summary(const std::vector<json>& messages) {
  std::vector<std::string> entries;
  for (const auto& message : messages) {
    const std::string* role = role_of(message);
    if (!role) continue;
    const std::string* text = text_content(message);
    if (*role == "user") {
      if (text) entries.push_back("- User: " + truncate_chars(*text, 300));
    } else if (*role == "assistant") {
      if (text && !text->empty()) entries.push_back("- Assistant: " + truncate_chars(*text, 300));
      std::string names;
      for (const auto& call : tool_calls_of(message)) {
        if (!call.named) continue;
        names += (names.empty() ? "" : ", ") + call.name;
      }
      if (!names.empty()) entries.push_back("- Used tools: " + names);
    } else if (*role == "tool") {
      if (text) entries.push_back("  Result: " + truncate_chars(*text, 200));
    }
  }
  return json_read::join(entries, "\n");
}

namespace {

Result<std::string> summarise_with_model(const ModelSettings& settings, const std::vector<json>& middle,
                                         const llm_client::CallEnv& env) {
  std::vector<json> request_messages = {
      json{{"role", "system"}, {"content", kCompactionPrompt}},
      json{{"role", "user"}, {"content", build_conversation_for_llm(middle)}},
  };
  std::vector<json> no_tools;
  llm_client::LlmRequest request = llm_client::request_to(settings);
  request.messages = &request_messages;
  request.tools = &no_tools;
  auto reply = llm_client::call_with_tools(request, nullptr, env);
  if (!reply) return std::unexpected(reply.error().message);
  auto text = llm_client::extract_content(*reply);
  if (!text) return std::unexpected(std::string("LLM returned empty summary"));
  if (unicode_text::trim(*text).empty()) return std::unexpected(std::string("LLM returned blank summary"));
  logging::info("[Compaction] LLM summary: {} chars from {} messages", text->size(), middle.size());
  return *text;
}

}  // namespace

bool compact_if_needed(std::string_view model, const std::optional<ModelSettings>& settings,
                       std::vector<json>& messages, const llm_client::CallEnv& env) {
  std::uint64_t window = model_context_limit(model);
  std::uint64_t before = estimate_tokens(messages);
  if (before < window * kTriggerPercent / 100) return false;
  logging::info("[Compaction] Estimated {} tokens (~{:.0f}% of {} limit), compacting", before,
                static_cast<double>(before) / static_cast<double>(window) * 100.0, window);
  if (messages.size() < kMinMessages) {
    logging::warn("[Compaction] Too few messages to compact ({})", messages.size());
    return false;
  }
  // A tool message answers the assistant message before it: the kept tail
  // never starts inside such a group, so the cut moves back to the assistant
  // message that made the calls.
  std::size_t tail_start = messages.size() - kTailMessages;
  while (tail_start > 1) {
    const std::string* role = role_of(messages[tail_start]);
    if (!role || *role != "tool") break;
    --tail_start;
  }
  if (tail_start <= 1) {
    logging::warn("[Compaction] Too few messages to compact ({})", messages.size());
    return false;
  }
  json first = messages.front();
  std::vector<json> middle(std::make_move_iterator(messages.begin() + 1),
                           std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(tail_start)));
  std::vector<json> tail(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(tail_start)),
                         std::make_move_iterator(messages.end()));

  std::string summary;
  if (settings) {
    auto made = summarise_with_model(*settings, middle, env);
    if (made) {
      summary = std::move(*made);
    } else {
      logging::warn("[Compaction] LLM summarization failed, falling back to text extraction: {}", made.error());
      summary = build_text_summary(middle);
    }
  } else {
    summary = build_text_summary(middle);
  }

  messages.clear();
  messages.push_back(std::move(first));
  messages.push_back(json{{"role", "user"},
                          {"content", "[Earlier conversation summary]\n" + summary + "\n\n[Conversation continues below]"}});
  messages.push_back(json{{"role", "assistant"},
                          {"content", "Understood. I have the context from our earlier conversation. Let me continue."}});
  for (auto& message : tail) messages.push_back(std::move(message));
  logging::info("[Compaction] {} → {} estimated tokens ({} messages)", before, estimate_tokens(messages),
                messages.size());
  return true;
}

}  // namespace agent::compaction
