#pragma once
// The voice assistant's knowledge-note tools: read_knowledge_note reads one
// FAQ note and hands out a run-long attachment_ref per verified attachment;
// inspect_knowledge_asset shows the model one attached image by its ref.
#include <string>
#include <string_view>

#include "agent/tool_registry.hpp"
#include "base/result.hpp"

namespace agent::tools::knowledge_assets {

inline constexpr std::uint64_t kMaxInspectBytes = 10485760;
inline constexpr std::uint64_t kMaxInspectPixels = 40000000;
inline constexpr std::string_view kTruncationMarker = "\n\n[Knowledge note body truncated to fit the model context.]";

// Thread-safe: no state.
class ReadKnowledgeFaqTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "read_knowledge_note"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

// Thread-safe: no state.
class InspectKnowledgeAssetTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "inspect_knowledge_asset"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

// The media type of bytes that are a PNG, JPEG, GIF or WebP image of at most
// kMaxInspectPixels whose content matches `expected_media_type`.
Result<std::string> validate_inspectable_image(std::string_view bytes, std::string_view expected_media_type);

}  // namespace agent::tools::knowledge_assets
