#pragma once
// search_transcriptions: the chat's look-up of what the user dictated before,
// by keyword and local-date range, newest first. Only the chat's registry
// carries it, so it lives with the chat, which may read the history store.
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/tool_registry.hpp"
#include "base/result.hpp"

namespace agent::tools::search_transcriptions {

inline constexpr std::uint64_t kDefaultLimit = 20;
// A run whose context names no history.
inline constexpr std::string_view kHistoryUnavailable = "The transcription history is not available";

// Thread-safe: no state.
class SearchTranscriptionsTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "search_transcriptions"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

// Seconds since the epoch of the local midnight that starts YYYY-MM-DD, or,
// for an end bound, of the last second of that local day; nothing for a text
// that is no real date in that form.
std::optional<std::int64_t> parse_date_bound(std::string_view text, bool end_of_day);
// "%Y-%m-%d %H:%M" in the local time zone; the number of seconds when the
// time cannot be represented.
std::string format_local_time(std::int64_t seconds);

}  // namespace agent::tools::search_transcriptions
