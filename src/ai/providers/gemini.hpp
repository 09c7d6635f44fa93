#pragma once
// What the Gemini client reads in its own way: prompt feedback, the first
// candidate and the usage metadata (its request is formed by the catalogue's
// row).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/correction_client.hpp"
#include "ai/providers/claude.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/model_response.hpp"

namespace ai::providers::gemini {

class GeminiProvider {
 public:
  // Blocked prompt feedback, a "SAFETY" or "RECITATION" finish or a blocked
  // rating of medium or high probability is a refusal; then the correction
  // tool's text as sent (a status of exactly "filtered" refuses with its
  // reason), else the first text part trimmed. Only the first candidate.
  static ProviderExtraction extract_text_from_response(const nlohmann::json& answer, bool use_function_call);
  // "usageMetadata": prompt and candidate counts, the given total or their
  // sum; all zeros still count.
  static std::optional<net::TokenUsage> extract_usage(const nlohmann::json& answer);
};


}  // namespace ai::providers::gemini
