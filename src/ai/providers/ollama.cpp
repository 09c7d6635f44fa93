#include "ai/providers/ollama.hpp"

#include <nlohmann/json.hpp>

#include "ai/providers/cycle.hpp"
#include "net/ai_chat.hpp"

namespace ai::providers::ollama {

using nlohmann::json;

std::optional<net::TokenUsage> OllamaProvider::extract_ollama_usage(const json& answer) {
  net::TokenUsage out;
  out.prompt_tokens = token_count(member(answer, "prompt_eval_count")).value_or(0);
  out.completion_tokens = token_count(member(answer, "eval_count")).value_or(0);
  if (out.prompt_tokens == 0 && out.completion_tokens == 0) return std::nullopt;
  out.total_tokens = token_sum(out.prompt_tokens, out.completion_tokens);
  return out;
}

std::optional<net::TokenUsage> usage_of(const json& answer) {
  if (auto own = OllamaProvider::extract_ollama_usage(answer)) return own;
  return net::extract_usage_from_response(answer);
}

}  // namespace ai::providers::ollama
