#include "agent/registry.hpp"

#include <gtest/gtest.h>

#include "config/dir.hpp"

namespace {

std::vector<std::string> names(std::span<const agent::ToolRow> rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.emplace_back(row.name);
  return out;
}

TEST(Registries, ListTheirToolsInRegistrationOrder) {
  EXPECT_EQ(names(agent::voice_assistant_tool_rows()),
            (std::vector<std::string>{"read_file", "read_knowledge_note", "inspect_knowledge_asset", "respond",
                                      "write_file", "edit_file", "clipboard", "shell", "text_field", "http_request",
                                      "open_url", "plan"}));
  EXPECT_EQ(names(agent::total_recall_learning_tool_rows()),
            (std::vector<std::string>{"read_episode", "read_memory_document", "write_episode_summary",
                                      "learn_dictionary", "read_knowledge_note", "update_knowledge_note"}));
  // Only the tools that are part of the program are registered, in row order;
  // respond is offered like every other tool.
  auto registry = agent::build_registry();
  std::vector<std::string> expected;
  for (const auto& row : agent::voice_assistant_tool_rows()) {
    if (row.make) expected.emplace_back(row.name);
  }
  EXPECT_EQ(registry->tool_order(), expected);
  EXPECT_TRUE(registry->contains("respond"));
  EXPECT_EQ(registry->max_output_chars(), 16000u);
  EXPECT_EQ(registry->rate_limiter().max_calls(), 50u);
}

// The loop knows a tool by the traits of its row, whatever its name.
TEST(Registries, RowsGiveTheTraitsTheLoopUses) {
  auto registry = agent::build_registry();
  EXPECT_TRUE(registry->traits("respond").ends_turn);
  EXPECT_TRUE(registry->traits("text_field").runs_alone);
  EXPECT_TRUE(registry->traits("plan").updates_plan);
  for (std::string_view plain : {"read_file", "shell", "clipboard", "unknown"}) {
    SCOPED_TRACE(plain);
    const auto t = registry->traits(plain);
    EXPECT_FALSE(t.ends_turn || t.runs_alone || t.updates_plan);
  }
  auto learning = agent::build_total_recall_learning_registry();
  for (const auto& name : learning->tool_order()) {
    const auto t = learning->traits(name);
    EXPECT_FALSE(t.ends_turn || t.runs_alone || t.updates_plan) << name;
  }
}

TEST(ToolContexts, AreFreshForEveryRunAndLiveInTheConfigurationDirectory) {
  auto a = agent::create_tool_context({});
  auto b = agent::create_tool_context({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->data_dir, *config::get_config_dir());
  EXPECT_NE((*a)->attachment_ledger, (*b)->attachment_ledger);
  EXPECT_NE((*a)->skill_instructions_read, (*b)->skill_instructions_read);
  EXPECT_EQ((*a)->read_file_max_output_chars, 24000u);
  EXPECT_TRUE((*a)->screenshot_enabled);
  EXPECT_FALSE((*a)->enforce_transcript_gates);
}

}  // namespace
