#pragma once
// Reading a language model's answer: the corrected text from whichever shape
// the service answers in (chat completions, the responses interface, a bare
// message or output text; plain text or the arguments of the correction
// tool), the content-safety signals it carries, and the token usage.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "config/history_records.hpp"

namespace net {

// The token counts of one model call; stored with history records.
using TokenUsage = config::TokenUsage;

inline constexpr std::string_view kCorrectionToolName = "return_correction";

struct ExtractedResponse {
  // The signals found, ascending byte order, each once.
  std::vector<std::string> safety_markers;
  // Trimmed, never empty.
  std::optional<std::string> text;
  // The correction tool's "status", trimmed, in its own letter case.
  std::optional<std::string> tool_status;
  // The correction tool's "reason", trimmed.
  std::optional<std::string> tool_reason;
  bool content_filtered = false;
};

// Never fails: missing keys, wrong types and unparsable tool arguments are
// skipped.
ExtractedResponse extract_text_from_response(const nlohmann::json& response);
// Nothing without a top-level "usage" or when every count is 0; `credits`
// stays absent.
std::optional<TokenUsage> extract_usage_from_response(const nlohmann::json& response);

// The detail of a content-filtered answer: "status=<status>", the tool's
// reason and every marker, each once, sorted and joined by "; ";
// "unknown safety signal" when there is none.
std::string content_filter_detail(const ExtractedResponse& extracted);

}  // namespace net
