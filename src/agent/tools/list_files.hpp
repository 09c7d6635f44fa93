#pragma once
// The list_files tool: what lies in the application's own data (the memory
// tree with each note's kind, title and date, and the skills tree). Host
// folders are never listed; the model is pointed at the shell instead.
#include <string_view>

#include "agent/tool_registry.hpp"

namespace agent::tools::list_files {

// "memory", "memory/", "Memory//", "memory/." and "memory\\" name the memory root.
bool is_memory_root(std::string_view path);

class ListFilesTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "list_files"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

}  // namespace agent::tools::list_files
