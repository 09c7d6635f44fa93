#include "agent/tools/plan.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tools/tool_text.hpp"

namespace agent::tools::plan {
namespace {

using types::ToolParameterSchema;

constexpr std::string_view kDescription =
    "Declare your work plan and update progress. Call at the start of multi-step tasks to show your approach. Update "
    "as steps complete. Each step has 'step' (description) and 'status' (pending/in_progress/completed). At most one "
    "step can be in_progress. For simple 1-2 step tasks, skip calling plan.";

bool valid_status(const std::string& status) {
  return status == "pending" || status == "in_progress" || status == "completed";
}

}  // namespace

types::ToolDefinition PlanTool::definition() const {
  auto step = ToolParameterSchema::object(
      "One plan step.",
      {{"step", ToolParameterSchema::string("Step description.")},
       {"status", ToolParameterSchema::string_enum("Step status.", {"pending", "in_progress", "completed"})}},
      {"step", "status"});
  return {"plan", std::string(kDescription),
          parameters_schema(
              {{"steps", ToolParameterSchema::array("Ordered list of plan steps. Each item: {\"step\": \"description\", "
                                                    "\"status\": \"pending|in_progress|completed\"}. 1-10 items.",
                                                    std::move(step))},
               {"explanation", ToolParameterSchema::string("Brief note about current progress (optional)")}},
              {"steps"})};
}

Result<types::ToolResult> PlanTool::execute(nlohmann::json arguments, const types::ToolContext&,
                                            std::stop_token) const {
  const nlohmann::json* steps = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("steps");
    if (it != arguments.end() && it->is_array()) steps = &*it;
  }
  if (!steps) return std::unexpected(std::string("Missing required parameter: steps (must be an array)"));
  if (steps->empty()) return std::unexpected(std::string("Plan must have at least 1 step"));
  if (steps->size() > kMaxSteps) return std::unexpected(fmt::format("Plan exceeds maximum of {} steps", kMaxSteps));

  nlohmann::json plan_steps = nlohmann::json::array();
  std::size_t in_progress = 0, completed = 0, number = 0;
  for (const auto& element : *steps) {
    ++number;
    auto step = string_argument(element, "step");
    if (!step) return std::unexpected(fmt::format("Step {} missing 'step' field", number));
    auto status = string_argument(element, "status");
    if (!status) return std::unexpected(fmt::format("Step {} missing 'status' field", number));
    if (!valid_status(*status))
      return std::unexpected(
          fmt::format("Step {} has invalid status '{}'. Must be pending/in_progress/completed", number, *status));
    if (*status == "in_progress") ++in_progress;
    if (*status == "completed") ++completed;
    plan_steps.push_back({{"step", truncate_chars(*step, kMaxStepChars)}, {"status", *status}});
  }
  if (in_progress > 1) return std::unexpected(std::string("Plan can contain at most one in_progress step"));

  auto explanation = string_argument(arguments, "explanation");
  types::ToolResult result;
  result.title = "plan";
  result.preview = fmt::format("{}/{} steps completed", completed, steps->size());
  result.metadata = nlohmann::json{{"plan_steps", std::move(plan_steps)},
                                   {"plan_explanation", explanation ? nlohmann::json(*explanation) : nullptr}};
  return result;
}

}  // namespace agent::tools::plan
