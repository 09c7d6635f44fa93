#pragma once
// The recall tools' argument records: total_recall_context (search and read
// of recorded episodes) and load_latest_total_recall_segment_context. Every
// field but `mode` may be left out or sent as null.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_registry.hpp"
#include "base/result.hpp"
#include "config/record.hpp"
#include "total_recall/activity_context.hpp"

namespace agent::read_policy {
class Protected;
}

namespace agent::tools::total_recall_context {

struct TotalRecallContextArgs {
  std::string mode;
  std::optional<std::string> date;
  std::optional<std::string> app;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> episode_id;
  std::optional<bool> include_summary;
  std::optional<bool> include_events;
  std::optional<std::uint64_t> max_events;
  std::optional<bool> include_images;
  std::optional<std::uint64_t> max_images;
};

struct LoadArgs {
  std::optional<std::string> reason;
  std::optional<std::uint64_t> max_images;
  std::optional<std::uint64_t> cursor;
};

const config::record::Record<TotalRecallContextArgs>& describe(config::record::Tag<TotalRecallContextArgs>);
const config::record::Record<LoadArgs>& describe(config::record::Tag<LoadArgs>);

template <class Args>
Result<Args> decode_args(const nlohmann::json& arguments) {
  return config::record::from_value<Args>(arguments);
}

// Search and read of recorded episodes for the chat. Thread-safe: no state.
class TotalRecallContextTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "total_recall_context"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

// The latest relevant segment's screenshots, page by page, for one voice
// assistant run. Thread-safe: no state.
class LoadLatestTotalRecallSegmentContextTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "load_latest_total_recall_segment_context"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

// The summary body of a "recall://summary/<id>.md" address, trimmed; none
// for another, unsafe or missing address; an error for an unreadable file.
// Read under the read policy of `places` (worked out for this read when none).
Result<std::optional<std::string>> read_episode_summary(const std::filesystem::path& config_dir,
                                                        const std::optional<std::string>& summary_uri,
                                                        std::shared_ptr<const read_policy::Protected> places = nullptr);
// ASCII letters folded, a plain substring test; an empty needle is found.
bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle);
// Title, the value as pretty JSON, its "status" text (else "result") as preview.
types::ToolResult json_tool_result(std::string title, const nlohmann::json& value);
// One image object per loaded screenshot, labelled "image/jpeg".
nlohmann::json image_values(const std::vector<total_recall::activity_context::LatestSegmentImage>& images);

}  // namespace agent::tools::total_recall_context
