#pragma once
// The http_request tool: one request to a public HTTPS endpoint (plain HTTP
// to this machine only), answered with the status line and the body, JSON
// pretty-printed; every status is an answer, not a failure.
#include <string>
#include <string_view>

#include "agent/tool_registry.hpp"

namespace agent::tools::http_request {

inline constexpr std::size_t kMaxRequestBodyBytes = 102400;
inline constexpr std::size_t kMaxResponseBytes = 512000;
// The pretty form of a JSON answer is given only up to this size: deep
// nesting makes it many times the answer (every line is indented), and the
// model sees a few thousand characters of it anyway.
inline constexpr std::size_t kMaxPrettyBytes = 4 * kMaxResponseBytes;

// What the tool shows of an answer's body: UTF-8 (bad bytes replaced), a
// note when it was cut at kMaxResponseBytes, and a JSON body of a JSON
// content type in pretty form when that stays within kMaxPrettyBytes.
std::string response_text(std::string_view body, bool truncated, std::string_view content_type);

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
