#include "ai/providers/gemini.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "net/model_family.hpp"

namespace ai::providers::gemini {

using nlohmann::json;

namespace {

const json* text_member(const json& value, std::string_view key) {
  const json* found = member(value, key);
  return found != nullptr && found->is_string() ? found : nullptr;
}

}  // namespace

ProviderExtraction GeminiProvider::extract_text_from_response(const json& answer, bool use_function_call) {
  ProviderExtraction out;
  if (const json* feedback = member(answer, "promptFeedback")) {
    if (const json* block = member(*feedback, "blockReason")) {
      out.filtered = true;
      if (block->is_string()) out.signals.insert("blockReason=" + block->get<std::string>());
      return out;
    }
  }
  const json* candidates = member(answer, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) return out;
  const json& candidate = candidates->front();
  if (const json* finish = text_member(candidate, "finishReason")) {
    const std::string& reason = finish->get_ref<const std::string&>();
    if (reason == "SAFETY" || reason == "RECITATION") {
      out.filtered = true;
      out.signals.insert("finishReason=" + reason);
      return out;
    }
  }
  if (const json* ratings = member(candidate, "safetyRatings"); ratings != nullptr && ratings->is_array()) {
    for (const auto& rating : *ratings) {
      const json* probability = member(rating, "probability");
      const json* blocked = member(rating, "blocked");
      if (!(text_is(probability, "MEDIUM") || text_is(probability, "HIGH")) || blocked == nullptr ||
          !blocked->is_boolean() || !blocked->get<bool>()) {
        continue;
      }
      out.filtered = true;
      if (const json* category = text_member(rating, "category")) out.signals.insert("safety=" + category->get<std::string>());
    }
  }
  if (out.filtered) return out;
  const json* content = member(candidate, "content");
  const json* parts = content ? member(*content, "parts") : nullptr;
  if (parts == nullptr || !parts->is_array()) return out;
  if (use_function_call) {
    for (const auto& part : *parts) {
      const json* call = member(part, "functionCall");
      const json* args = call ? member(*call, "args") : nullptr;
      if (args == nullptr || !text_is(member(*call, "name"), net::kCorrectionToolName)) continue;
      if (text_is(member(*args, "status"), "filtered")) {
        out.filtered = true;
        if (const json* reason = text_member(*args, "reason")) out.signals.insert(reason->get<std::string>());
        return out;
      }
      if (const json* text = text_member(*args, "text")) {
        out.text = text->get<std::string>();
        return out;
      }
    }
  }
  for (const auto& part : *parts) {
    if (const json* text = text_member(part, "text")) {
      out.text = std::string(unicode_text::trim(text->get_ref<const std::string&>()));
      break;
    }
  }
  return out;
}

std::optional<net::TokenUsage> GeminiProvider::extract_usage(const json& answer) {
  const json* usage = member(answer, "usageMetadata");
  if (usage == nullptr) return std::nullopt;
  net::TokenUsage out;
  out.prompt_tokens = token_count(member(*usage, "promptTokenCount")).value_or(0);
  out.completion_tokens = token_count(member(*usage, "candidatesTokenCount")).value_or(0);
  out.total_tokens =
      token_count(member(*usage, "totalTokenCount")).value_or(token_sum(out.prompt_tokens, out.completion_tokens));
  return out;
}

}  // namespace ai::providers::gemini
