#include "agent/tools/tool_schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tools/total_recall_learning.hpp"

namespace {

using agent::types::ToolParameterSchema;
using nlohmann::json;

TEST(ToolSchema, BuildersWriteOnlyTheKeysTheyFill) {
  auto risk = ToolParameterSchema::string_enum("risk", {"low", "medium", "high"});
  EXPECT_EQ(risk.to_json(), (json{{"type", "string"}, {"description", "risk"}, {"enum", {"low", "medium", "high"}}}));
  auto object = agent::tools::tool_schema::object({{"segment_id", ToolParameterSchema::string("s")},
                                                   {"start_ms", ToolParameterSchema::integer("a")},
                                                   {"end_ms", ToolParameterSchema::integer("b")}},
                                                  {"segment_id", "start_ms", "end_ms"});
  json written = object.to_json();
  EXPECT_FALSE(written.contains("description"));
  EXPECT_EQ(written["required"], (json{"segment_id", "start_ms", "end_ms"}));
  EXPECT_EQ(agent::tools::tool_schema::object({}, {}).to_json()["required"], json::array());
  auto array = ToolParameterSchema::array("ids", ToolParameterSchema::string("Episode event id."));
  EXPECT_EQ(array.to_json()["items"], (json{{"type", "string"}, {"description", "Episode event id."}}));
}

TEST(ToolSchema, PlainResultsPreviewTheFirstTwelveLines) {
  std::string thirteen;
  for (int i = 1; i <= 13; ++i) thirteen += "l" + std::to_string(i) + "\r\n";
  auto result = agent::tools::tool_schema::success("tool", thirteen);
  EXPECT_EQ(result.title, "tool");
  EXPECT_EQ(result.output, thirteen);
  EXPECT_EQ(result.preview, "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12");
  EXPECT_FALSE(result.metadata);
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(agent::tools::tool_schema::success("t", "").preview, "");
  EXPECT_EQ(agent::tools::tool_schema::success("t", "a\nb\nc\n").preview, "a\nb\nc");
}

TEST(ToolSchema, MemoryWritesAreTargetAndCountObjects) {
  namespace learning = agent::tools::total_recall_learning;
  EXPECT_EQ(learning::memory_writes_json({{"memory://dictionary.md", 2}, {"memory://knowledge/", 1}}),
            json::parse(R"([{"count":2,"target":"memory://dictionary.md"},{"count":1,"target":"memory://knowledge/"}])"));
}

}  // namespace
