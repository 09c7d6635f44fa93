#pragma once
// delete_file: one host file, one memory file or knowledge note, or a whole
// voice-assistant skill.
#include <string_view>

#include "agent/tool_registry.hpp"
#include "base/result.hpp"

namespace agent::tools::delete_file {

// Thread-safe: holds only its flag.
class DeleteFileTool final : public tool_registry::AgentTool {
 public:
  explicit DeleteFileTool(bool memory_writable = true) : memory_writable_(memory_writable) {}
  std::string_view name() const override { return "delete_file"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // A host file deleted.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;

 private:
  bool memory_writable_;
};

}  // namespace agent::tools::delete_file
