#pragma once
// What the Claude client reads in its own way: the answer's content blocks and
// usage (its request is formed by the catalogue's row).
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>

#include "ai/correction_client.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/model_response.hpp"

namespace ai::providers {

// What the Claude and Gemini answer readers find.
struct ProviderExtraction {
  std::optional<std::string> text;
  std::set<std::string> signals;  // byte order, each once
  bool filtered = false;

  // The form the correction cycle reads.
  net::ExtractedResponse as_extracted() const;
};

namespace claude {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

class ClaudeProvider {
 public:
  // The correction tool's text as sent (untrimmed, possibly empty), else the
  // first text block trimmed; a tool status of exactly "filtered" is a
  // refusal with the tool's reason; "stop_reason" "max_tokens" adds
  // "output_truncated".
  static ProviderExtraction extract_text_from_response(const nlohmann::json& answer, bool use_function_call);
  // "input_tokens" and "output_tokens", their sum as the total; all zeros
  // still count; nothing without "usage".
  static std::optional<net::TokenUsage> extract_usage(const nlohmann::json& answer);
};

}  // namespace claude
}  // namespace ai::providers
