#pragma once
// The http_request tool: one request to a public HTTPS endpoint (plain HTTP
// to this machine only), answered with the status line and the body, JSON
// pretty-printed; every status is an answer, not a failure.
#include <string_view>

#include "agent/tool_registry.hpp"

namespace agent::tools::http_request {

inline constexpr std::size_t kMaxRequestBodyBytes = 102400;
inline constexpr std::size_t kMaxResponseBytes = 512000;

class HttpRequestTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "http_request"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
  // A request that is not a plain GET.
  std::optional<types::OutsideAction> outside_action(const nlohmann::json& arguments,
                                                     const types::ToolContext& context) const override;
};

}  // namespace agent::tools::http_request
