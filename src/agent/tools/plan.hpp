#pragma once
// The plan tool: the model's step plan, checked and normalised, handed back
// in the result's metadata ("plan_steps", "plan_explanation") for the runner
// to show. Nothing of a plan is kept between calls.
#include <string_view>

#include "agent/tool_registry.hpp"

namespace agent::tools::plan {

inline constexpr std::size_t kMaxSteps = 10;
inline constexpr std::size_t kMaxStepChars = 200;

class PlanTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "plan"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

}  // namespace agent::tools::plan
