#pragma once
// The respond tool: how a voice-assistant turn ends on purpose. The runner
// resolves a respond call with `execute_body` (paste at the cursor, a notice,
// or a reply bundle of knowledge attachments, each checked again and, as a
// file put on the clipboard is, asked of the user with every file shown);
// run through the registry the tool only reports success.
#include <string_view>

#include "agent/runner.hpp"
#include "agent/tool_registry.hpp"

namespace agent::tools::respond {

inline constexpr std::size_t kMaxAttachments = 5;

class RespondTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "respond"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;

  // `stop` ends the question of a reply bundle (the run's cancel).
  static Result<runner::RespondDelivery> execute_body(const nlohmann::json& arguments,
                                                      const types::VisibleActionEvidence& evidence,
                                                      const types::ToolContext& context, std::stop_token stop = {});
};

// The ledger entry's attachment resolved again; refused when it now names
// another file.
Result<types::KnowledgeAttachmentEvidence> revalidate_attachment_blocking(
    const types::KnowledgeAttachmentEvidence& entry, const std::filesystem::path& config_dir);

}  // namespace agent::tools::respond
