#include "agent/compaction_limits.hpp"

#include "agent/json_read.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/types.hpp"
#include "base/logging.hpp"
#include "base/saturating.hpp"
#include "base/unicode_text.hpp"
#include "config/llm_catalog.hpp"

namespace agent::compaction {

namespace {

using nlohmann::json;
using json_read::string_member;

constexpr std::uint64_t kImageTokens = 1500;

std::uint64_t content_tokens(const json& content) {
  if (content.is_string()) return estimate_text_tokens(content.get_ref<const std::string&>());
  if (!content.is_array()) return estimate_text_tokens(types::compact_json(content));
  std::uint64_t total = 0;
  for (const auto& part : content) {
    const std::string* type = string_member(part, "type");
    std::uint64_t cost = 0;
    if (type && *type == "text") {
      const std::string* text = string_member(part, "text");
      cost = text ? estimate_text_tokens(*text) : 0;
    } else if (type && (*type == "image" || *type == "image_url")) {
      cost = kImageTokens;
    } else {
      cost = estimate_text_tokens(types::compact_json(part));
    }
    total = saturating_add(total, cost);
  }
  return total;
}

}  // namespace

std::uint64_t resolve_model_capabilities(std::string_view model) {
  return config::llm_catalog::context_window(model).value_or(kFallbackContextWindow);
}

std::uint64_t model_context_limit(std::string_view model) {
  std::uint64_t window = resolve_model_capabilities(model);
  if (window == kFallbackContextWindow) {
    logging::warn(
        "[Compaction] Unrecognized model '{}', defaulting to 32K context — add a branch in MODEL_CONTEXT_RULES if this "
        "model supports more",
        model);
  }
  return window;
}

std::uint64_t estimate_text_tokens(std::string_view text) {
  std::uint64_t ascii = 0, other = 0, wide = 0;
  for (char32_t c : unicode_text::decode_utf8(text)) {
    bool is_wide = (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
                   (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xFF00 && c <= 0xFFEF);
    if (is_wide) ++wide;
    else if (c < 0x80) ++ascii;
    else ++other;
  }
  std::uint64_t total = (ascii + 3) / 4;
  total = saturating_add(total, (other + 1) / 2);
  total = saturating_add(total, (2 * wide + 2) / 3);
  return total;
}

std::uint64_t estimate_tokens(const std::vector<json>& messages) {
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    if (!message.is_object()) continue;
    if (auto it = message.find("content"); it != message.end()) total = saturating_add(total, content_tokens(*it));
    if (auto it = message.find("tool_calls"); it != message.end()) {
      total = saturating_add(total, estimate_text_tokens(types::compact_json(*it)));
    }
  }
  return total;
}

}  // namespace agent::compaction
