#include "agent/tool_registry.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/compaction_limits.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/pattern.hpp"

namespace agent::tool_registry {

namespace {

constexpr std::size_t kMarkerChars = 63;
constexpr std::size_t kLongLineBytes = 2000;

// Byte offset of character number `n` (the text's length when shorter).
std::size_t byte_offset_of_char(std::string_view text, std::size_t n) {
  return unicode_text::prefix_chars(text, n).size();
}

// The head's end moved back to its last line feed when that lies in its last
// fifth.
std::size_t head_end(std::string_view text, std::size_t end) {
  std::size_t newline = text.substr(0, end).rfind('\n');
  if (newline != std::string_view::npos && newline > end * 4 / 5) return newline;
  return end;
}

bool important_tail(std::string_view text, std::size_t chars) {
  std::size_t start = chars > 2000 ? byte_offset_of_char(text, chars - 2000) : 0;
  std::string window = unicode_text::to_lower(text.substr(start));
  static constexpr std::string_view kWords[] = {"error", "exception", "failed",  "fatal",  "traceback",
                                                "panic", "stack trace", "exit code", "total", "summary",
                                                "result", "complete",  "finished"};
  for (auto word : kWords) {
    if (window.find(word) != std::string::npos) return true;
  }
  std::u32string decoded = unicode_text::decode_utf8(window);
  while (!decoded.empty() && unicode_text::is_space(decoded.back())) decoded.pop_back();
  return !decoded.empty() && decoded.back() == U'}';
}

}  // namespace

ToolRegistry::ToolRegistry(std::shared_ptr<rt::Clock> clock)
    : clock_(clock),
      rate_limiter_(security::RateLimiter::kDefaultMaxCalls, security::RateLimiter::kDefaultWindowSecs,
                    std::move(clock)) {}

rt::Clock& ToolRegistry::clock() const { return clock_ ? *clock_ : rt::default_clock(); }

Result<types::ToolResult> ToolRegistry::execute(std::string_view name, nlohmann::json arguments,
                                                const types::ToolContext& context, std::stop_token stop) {
  const AgentTool* tool = find(name);
  if (tool == nullptr) return fail(fmt::format("Unknown tool: {}", name));
  if (auto admitted = rate_limiter_.check_and_record(); !admitted) return fail(admitted.error());
  const rt::TimePoint start = clock().now();
  auto result = tool->execute(std::move(arguments), context, stop);
  if (!result) return result;
  result->duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start).count());
  logging::info("[Tool] {} finished in {}ms", name, result->duration_ms);
  finish_output(name, *result);
  return result;
}

void ToolRegistry::register_tool(std::shared_ptr<const AgentTool> tool, ToolTraits traits) {
  std::string name(tool->name());
  if (!tools_.contains(name)) tool_order_.push_back(name);
  tools_[name] = Entry{std::move(tool), traits};
}

std::vector<types::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<types::ToolDefinition> out;
  for (const auto& name : tool_order_) {
    if (auto it = tools_.find(name); it != tools_.end()) out.push_back(it->second.tool->definition());
  }
  return out;
}

const AgentTool* ToolRegistry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.tool.get();
}

ToolTraits ToolRegistry::traits(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? ToolTraits{} : it->second.traits;
}

void ToolRegistry::set_model_context(std::string_view model) {
  std::uint64_t window = compaction::resolve_model_capabilities(model);
  max_output_chars_ = std::clamp<std::uint64_t>(((window * 120) >> 2) / 25, 2000, 16000);
  read_file_max_output_chars_ = window < 128000 ? 24000 : window < 200000 ? 80000 : 120000;
  logging::info("[ToolRegistry] Model '{}' context={}K → max_output_chars={}, read_file_max_output_chars={}", model,
                window / 1000, max_output_chars_, read_file_max_output_chars_);
}

void ToolRegistry::finish_output(std::string_view tool_name, types::ToolResult& result) const {
  result.output = sanitize_output_for_tool(tool_name, result.output);
  bool reading = is_reading_tool(tool_name);
  std::uint64_t limit = reading ? read_file_max_output_chars_ : max_output_chars_;
  if (unicode_text::count_chars(result.output) <= limit) return;
  if (reading && result.truncated) return;
  result.output = truncate_head_tail(result.output, limit);
  result.truncated = true;
}

bool is_reading_tool(std::string_view name) { return name == "read_file" || name == "read_knowledge_note"; }

std::string sanitize_output_for_tool(std::string_view tool_name, std::string_view output) {
  if (is_reading_tool(tool_name)) return std::string(output);
  static const net::Pattern kInlineBase64("data:[^;]+;base64,[A-Za-z0-9+/=]{200,}");
  std::string cleaned = kInlineBase64.replace_all(output, kBase64Removed);
  std::string out;
  std::string_view rest = cleaned;
  bool first = true;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    if (line.size() > kLongLineBytes && line.find(' ') == std::string_view::npos) {
      out += kLongLineRemoved;
    } else {
      out += line;
    }
  }
  return out;
}

std::string truncate_head_tail(std::string_view text, std::uint64_t limit) {
  std::size_t chars = unicode_text::count_chars(text);
  std::string note = "\n\n(Output truncated: " + std::to_string(chars) + " \u2192 " + std::to_string(limit) + " chars)";
  std::uint64_t note_chars = unicode_text::count_chars(note);
  std::uint64_t budget = limit > note_chars ? limit - note_chars : 0;
  if (important_tail(text, chars) && budget > kMarkerChars + 4000) {
    std::uint64_t tail = std::min<std::uint64_t>((budget * 30 / 4) / 25, 4000);
    std::uint64_t head = budget - kMarkerChars - tail;
    std::size_t end = head_end(text, byte_offset_of_char(text, head));
    std::size_t start = chars > tail ? byte_offset_of_char(text, chars - tail) : 0;
    if (std::size_t q = text.substr(start).find('\n'); q != std::string_view::npos) {
      start = std::min(start + q + 1, text.size());
    }
    return std::string(text.substr(0, end)) + std::string(kHeadTailMarker) + std::string(text.substr(start)) + note;
  }
  std::size_t end = budget == 0 ? 0 : head_end(text, byte_offset_of_char(text, budget));
  return std::string(text.substr(0, end)) + note;
}

}  // namespace agent::tool_registry
