#include "agent/tools/plan.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

Result<agent::types::ToolResult> run(const json& arguments) {
  agent::types::ToolContext context;
  return agent::tools::plan::PlanTool().execute(arguments, context, {});
}

json steps(std::size_t count, const char* status = "pending") {
  json out = json::array();
  for (std::size_t i = 0; i < count; ++i) out.push_back({{"step", "s" + std::to_string(i)}, {"status", status}});
  return out;
}

TEST(PlanTool, RefusesMalformedPlansWithTheirTexts) {
  const std::pair<json, const char*> cases[] = {
      {json::object(), "Missing required parameter: steps (must be an array)"},
      {{{"steps", "a, b"}}, "Missing required parameter: steps (must be an array)"},
      {{{"steps", json::array()}}, "Plan must have at least 1 step"},
      {{{"steps", steps(11, "bogus")}}, "Plan exceeds maximum of 10 steps"},
      {{{"steps", {{{"step", "A"}, {"status", "done"}}}}},
       "Step 1 has invalid status 'done'. Must be pending/in_progress/completed"},
      {{{"steps", {{{"step", "A"}, {"status", "In_progress"}}}}},
       "Step 1 has invalid status 'In_progress'. Must be pending/in_progress/completed"},
      {{{"steps", {"A"}}}, "Step 1 missing 'step' field"},
      {{{"steps", {{{"step", "A"}}}}}, "Step 1 missing 'status' field"},
      {{{"steps", {{{"step", 3}, {"status", "pending"}}}}}, "Step 1 missing 'step' field"},
      {{{"steps",
         {{{"step", "A"}, {"status", "in_progress"}},
          {{"step", "B"}, {"status", "in_progress"}},
          {{"step", "C"}, {"status", "x"}}}}},
       "Step 3 has invalid status 'x'. Must be pending/in_progress/completed"},
      {{{"steps", {{{"step", "A"}, {"status", "in_progress"}}, {{"step", "B"}, {"status", "in_progress"}}}}},
       "Plan can contain at most one in_progress step"},
  };
  for (const auto& [arguments, text] : cases) {
    auto result = run(arguments);
    ASSERT_FALSE(result) << arguments.dump();
    EXPECT_EQ(result.error(), text) << arguments.dump();
  }
}

TEST(PlanTool, HandsTheNormalisedPlanBackInMetadata) {
  std::string long_step(201, 'x');
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "中";
  auto result = run({{"steps",
                      {{{"step", long_step}, {"status", "completed"}},
                       {{"step", chinese}, {"status", "in_progress"}},
                       {{"step", " c "}, {"status", "pending"}, {"extra", 1}}}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->title, "plan");
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->preview, "1/3 steps completed");
  const auto& meta = **result->metadata;
  EXPECT_EQ(meta["plan_steps"][0]["step"], std::string(200, 'x') + "...");
  EXPECT_EQ(meta["plan_steps"][1]["step"], chinese);
  EXPECT_EQ(meta["plan_steps"][2], (json{{"step", " c "}, {"status", "pending"}}));
  EXPECT_TRUE(meta["plan_explanation"].is_null());
  EXPECT_TRUE(run({{"steps", steps(10)}}));
  auto explained = run({{"steps", steps(1)}, {"explanation", "why"}});
  EXPECT_EQ((**explained->metadata)["plan_explanation"], "why");
}

}  // namespace
