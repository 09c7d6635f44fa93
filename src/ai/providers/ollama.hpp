#pragma once
// What the Ollama client does in its own way: Ollama's chat request (the
// sampling settings under "options", no streaming, no thinking, plain
// contents) and its token counters at the root of the answer.
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "ai/correction_client.hpp"
#include "net/model_response.hpp"

namespace ai::providers::ollama {

class OllamaProvider {
 public:
  // "prompt_eval_count" and "eval_count" at the root, their sum as the
  // total; nothing when both are 0.
  static std::optional<net::TokenUsage> extract_ollama_usage(const nlohmann::json& answer);
};

// Ollama's own counters, else the "usage" member.
std::optional<net::TokenUsage> usage_of(const nlohmann::json& answer);

}  // namespace ai::providers::ollama
