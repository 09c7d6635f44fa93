#include "chat/tools.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ChatTools, TheRegistryHoldsTheMemoryAndRecallToolsInTableOrder) {
  auto registry = chat::tools::build_registry();
  std::vector<std::string> present;
  for (const auto& row : chat::tools::chat_tool_rows()) {
    if (row.make) present.emplace_back(row.name);
  }
  EXPECT_EQ(registry->tool_order(), present);
  for (const char* name : {"search_transcriptions", "total_recall_context", "write_file", "edit_file", "delete_file"}) {
    EXPECT_TRUE(registry->contains(name)) << name;
  }
  EXPECT_FALSE(registry->contains("inspect_knowledge_asset"));
  EXPECT_FALSE(registry->contains("read_knowledge_note"));
  EXPECT_EQ(registry->max_output_chars(), 16000u);
  EXPECT_EQ(registry->read_file_max_output_chars(), 24000u);
}

}  // namespace
