#include "ai/providers/claude.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "base/unicode_text.hpp"

namespace ai::providers {

using nlohmann::json;

net::ExtractedResponse ProviderExtraction::as_extracted() const {
  net::ExtractedResponse out;
  out.safety_markers.assign(signals.begin(), signals.end());
  out.text = text;
  out.content_filtered = filtered;
  return out;
}

namespace claude {

ProviderExtraction ClaudeProvider::extract_text_from_response(const json& answer, bool use_function_call) {
  ProviderExtraction out;
  if (text_is(member(answer, "stop_reason"), "max_tokens")) out.signals.insert("output_truncated");
  const json* content = member(answer, "content");
  if (content == nullptr || !content->is_array()) return out;
  if (use_function_call) {
    for (const auto& block : *content) {
      const json* input = member(block, "input");
      if (!text_is(member(block, "type"), "tool_use") || !text_is(member(block, "name"), net::kCorrectionToolName) ||
          input == nullptr) {
        continue;
      }
      if (text_is(member(*input, "status"), "filtered")) {
        out.filtered = true;
        if (const json* reason = member(*input, "reason"); reason != nullptr && reason->is_string()) {
          out.signals.insert(reason->get<std::string>());
        }
        return out;
      }
      if (const json* text = member(*input, "text"); text != nullptr && text->is_string()) {
        out.text = text->get<std::string>();
        return out;
      }
    }
  }
  for (const auto& block : *content) {
    const json* text = member(block, "text");
    if (text_is(member(block, "type"), "text") && text != nullptr && text->is_string()) {
      out.text = std::string(unicode_text::trim(text->get_ref<const std::string&>()));
      break;
    }
  }
  return out;
}

std::optional<net::TokenUsage> ClaudeProvider::extract_usage(const json& answer) {
  const json* usage = member(answer, "usage");
  if (usage == nullptr) return std::nullopt;
  net::TokenUsage out;
  out.prompt_tokens = token_count(member(*usage, "input_tokens")).value_or(0);
  out.completion_tokens = token_count(member(*usage, "output_tokens")).value_or(0);
  out.total_tokens = token_sum(out.prompt_tokens, out.completion_tokens);
  return out;
}

}  // namespace claude
}  // namespace ai::providers
