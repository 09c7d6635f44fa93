#pragma once
// The open_url tool: a checked web address handed to the desktop's opener
// (the default browser). The browser follows what the page says on its own,
// so the address is the only thing checked: one the model composed asks.
#include <string_view>

#include "agent/tool_registry.hpp"

namespace agent::tools::open_url {

class OpenUrlTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "open_url"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // An address the model composed: the browser would carry it away.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;
};

}  // namespace agent::tools::open_url
