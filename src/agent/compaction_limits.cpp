#include "agent/compaction_limits.hpp"

#include "agent/json_read.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/types.hpp"
#include "base/logging.hpp"
#include "base/saturating.hpp"
#include "base/unicode_text.hpp"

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

const std::vector<ModelContextRule>& model_context_rules() {
  static const std::vector<ModelContextRule> rules = {
      {{"gpt-5.5", "mini"}, {}, 400000},
      {{"gpt-5.4", "mini"}, {}, 400000},
      {{}, {"gpt-5.5", "gpt-5.4", "gpt-4.1"}, 1000000},
      {{}, {"gpt-5"}, 400000},
      {{}, {"gpt-4o"}, 128000},
      {{}, {"gpt-4"}, 8192},
      {{}, {"gpt-3.5"}, 16385},
      {{"claude"},
       {"opus-4-8", "opus-4.8", "opus-4-7", "opus-4.7", "opus-4-6", "opus-4.6", "sonnet-4-6", "sonnet-4.6"},
       1000000},
      {{}, {"claude-3", "claude-4"}, 200000},
      {{}, {"claude"}, 100000},
      {{}, {"gemini"}, 1000000},
      {{}, {"grok-4.5"}, 500000},
      {{}, {"deepseek-v4"}, 1024000},
      {{}, {"deepseek"}, 128000},
      {{},
       {"qwen3.7-plus", "qwen3.7-max", "qwen3.6-plus", "qwen3.6-flash", "qwen3.5-plus", "qwen3.5-flash", "qwen-plus",
        "qwen-flash", "qwen-turbo"},
       1000000},
      {{}, {"qwen"}, 131072},
      {{}, {"kimi-k2.6", "kimi-k2.5", "kimi-k2-thinking", "kimi-k2-turbo"}, 256000},
      {{}, {"kimi", "moonshot", "k2"}, 128000},
      {{}, {"glm-5", "glm-4.7", "glm-4.6"}, 200000},
      {{}, {"glm-4.5", "glm-4-plus"}, 128000},
      {{}, {"doubao-seed-2-0", "doubao-seed-2.0", "seed-1.6"}, 256000},
      {{}, {"doubao"}, 128000},
      {{}, {"minimax-m3"}, 1000000},
      {{}, {"minimax-m2.7", "minimax-m2.5"}, 200000},
      {{}, {"minimax"}, 128000},
      {{}, {"mimo"}, 1000000},
      {{}, {"step-3.7", "step-3-7"}, 256000},
      {{}, {"plinva-fast", "plinva-advanced"}, 1000000},
      {{}, {"quenlark_member", "quenlark-member", "quenlark-flash", "quenlark-pro"}, 256000},
  };
  return rules;
}

std::uint64_t resolve_model_capabilities(std::string_view model) {
  std::string lower = unicode_text::to_lower(model);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  for (const auto& rule : model_context_rules()) {
    bool all = true;
    for (auto part : rule.all_of) all = all && has(part);
    if (!all) continue;
    bool any = rule.any_of.empty();
    for (auto part : rule.any_of) any = any || has(part);
    if (any) return rule.context_window;
  }
  return kFallbackContextWindow;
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
