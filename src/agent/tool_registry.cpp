#include "agent/tool_registry.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace agent::tool_registry {
namespace {

constexpr std::size_t kMinBase64Payload = 200;
constexpr std::size_t kLongLineBytes = 2000;
constexpr std::size_t kTailScanChars = 2000;
constexpr std::size_t kMaxTailChars = 4000;
constexpr const char* kBase64Removed = "[base64 data removed]";
constexpr const char* kLongLineRemoved = "[long binary/minified line removed]";
constexpr std::u32string_view kMiddleMarker =
    U"\n\n\u26a0\ufe0f [... middle content omitted \u2014 showing head and tail ...]\n\n";
constexpr std::string_view kVerdictWords[] = {"error",   "exception", "failed",      "fatal",
                                              "traceback", "panic",   "stack trace", "exit code",
                                              "total",   "summary",   "result",      "finished"};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Length of a "data:<type>;base64,<200+ payload chars>" match at `pos`, or 0.
std::size_t data_uri_at(std::string_view text, std::size_t pos) {
  constexpr std::string_view kData = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (text.substr(pos, kData.size()) != kData) return 0;
  std::size_t semi = text.find(';', pos + kData.size());
  if (semi == std::string_view::npos || semi == pos + kData.size()) return 0;
  if (text.substr(semi, kBase64.size()) != kBase64) return 0;
  std::size_t start = semi + kBase64.size();
  std::size_t end = start;
  while (end < text.size() && is_base64_char(text[end])) ++end;
  return end - start >= kMinBase64Payload ? end - pos : 0;
}

std::string strip_data_uris(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t found = text.find("data:", pos);
    if (found == std::string_view::npos) break;
    std::size_t len = data_uri_at(text, found);
    if (len == 0) {
      out.append(text.substr(pos, found + 1 - pos));
      pos = found + 1;
      continue;
    }
    out.append(text.substr(pos, found - pos));
    out.append(kBase64Removed);
    pos = found + len;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// The head of `text` of `len` characters, cut back to its last line feed
// when that lies in its last fifth.
std::u32string_view head_of(std::u32string_view text, std::size_t len) {
  std::u32string_view head = text.substr(0, len);
  std::size_t lf = head.rfind(U'\n');
  if (lf != std::u32string_view::npos && lf >= head.size() - head.size() / 5) head = head.substr(0, lf);
  return head;
}

bool tail_looks_like_verdict(std::u32string_view chars) {
  std::u32string_view tail = chars.substr(chars.size() > kTailScanChars ? chars.size() - kTailScanChars : 0);
  std::string lowered = unicode_text::to_lower(unicode_text::encode_utf8(tail));
  for (auto word : kVerdictWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  std::string_view trimmed = unicode_text::trim(lowered);
  return !trimmed.empty() && trimmed.back() == '}';
}

}  // namespace

bool is_read_tool(std::string_view name) { return name == "read_file" || name == "read_knowledge_note"; }

std::string sanitize_output_for_tool(std::string_view name, std::string_view output) {
  if (is_read_tool(name)) return std::string(output);
  const std::string cleaned = strip_data_uris(output);
  std::string out;
  out.reserve(cleaned.size());
  std::string_view rest = cleaned;
  bool first = true;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out.push_back('\n');
    first = false;
    if (line.size() > kLongLineBytes && line.find(' ') == std::string_view::npos) {
      out.append(kLongLineRemoved);
    } else {
      out.append(line);
    }
  }
  return out;
}

std::string truncate_head_tail(std::string_view text, std::size_t budget) {
  const std::u32string chars = unicode_text::decode_utf8(text);
  const std::string notice = fmt::format("\n\n(Output truncated: {} \u2192 {} chars)", chars.size(), budget);
  const std::size_t notice_chars = unicode_text::count_chars(notice);
  const std::size_t available = budget > notice_chars ? budget - notice_chars : 0;
  std::u32string kept;
  if (tail_looks_like_verdict(chars) && available > kMiddleMarker.size() + kMaxTailChars) {
    const std::size_t tail_len = std::min(available * 30 / 100, kMaxTailChars);
    const std::size_t head_len = available - kMiddleMarker.size() - tail_len;
    std::u32string_view tail = std::u32string_view(chars).substr(chars.size() - std::min(tail_len, chars.size()));
    std::size_t lf = tail.find(U'\n');
    if (lf != std::u32string_view::npos) tail = tail.substr(lf + 1);
    kept.append(head_of(chars, head_len));
    kept.append(kMiddleMarker);
    kept.append(tail);
  } else {
    kept.append(head_of(chars, available));
  }
  return unicode_text::encode_utf8(kept) + notice;
}

std::vector<nlohmann::json> tool_definitions_to_api_format(const std::vector<types::ToolDefinition>& definitions) {
  std::vector<nlohmann::json> out;
  out.reserve(definitions.size());
  for (const auto& d : definitions) {
    out.push_back({{"type", "function"},
                   {"function", {{"name", d.name}, {"description", d.description}, {"parameters", d.parameters.to_json()}}}});
  }
  return out;
}

ToolRegistry::ToolRegistry(std::shared_ptr<rt::Clock> clock)
    : rate_limiter(security::RateLimiter::kDefaultMaxCalls, security::RateLimiter::kDefaultWindowSecs, clock),
      clock_(std::move(clock)) {}

rt::Clock& ToolRegistry::clock() const { return clock_ ? *clock_ : rt::default_clock(); }

void ToolRegistry::register_tool(std::shared_ptr<AgentTool> tool) {
  std::string name(tool->name());
  if (!tools_.contains(name)) order_.push_back(name);
  tools_[name] = std::move(tool);
}

std::vector<types::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<types::ToolDefinition> out;
  out.reserve(order_.size());
  for (const auto& name : order_) out.push_back(tools_.at(name)->definition());
  return out;
}

bool ToolRegistry::contains(std::string_view name) const { return tools_.find(name) != tools_.end(); }

void ToolRegistry::set_model_context(std::string_view model, std::uint64_t context_tokens) {
  max_output_chars = std::clamp<std::uint64_t>(context_tokens * 30 / 25, 2000, 16000);
  read_file_max_output_chars = context_tokens < 128000 ? 24000 : context_tokens < 200000 ? 80000 : 120000;
  logging::info("[ToolRegistry] Model '{}' context={}K \u2192 max_output_chars={}, read_file_max_output_chars={}",
                model, context_tokens / 1000, max_output_chars, read_file_max_output_chars);
}

Result<types::ToolResult> ToolRegistry::execute(std::string_view name, types::JsonValue arguments,
                                                const types::ToolContext& context, std::stop_token stop) {
  auto found = tools_.find(name);
  if (found == tools_.end()) return fail(fmt::format("Unknown tool: {}", name));
  if (auto admitted = rate_limiter.check_and_record(); !admitted) return fail(admitted.error());
  std::shared_ptr<AgentTool> tool = found->second;
  const rt::TimePoint start = clock().now();
  auto result = tool->execute(std::move(arguments), context, stop);
  if (!result) return result;
  result->duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - start).count());
  logging::info("[Tool] {} finished in {}ms", name, result->duration_ms);
  result->output = sanitize_output_for_tool(name, result->output);
  const bool read_tool = is_read_tool(name);
  const std::uint64_t budget = read_tool ? read_file_max_output_chars : max_output_chars;
  if (unicode_text::count_chars(result->output) > budget && !(read_tool && result->truncated)) {
    result->output = truncate_head_tail(result->output, budget);
    result->truncated = true;
  }
  return result;
}

}  // namespace agent::tool_registry
