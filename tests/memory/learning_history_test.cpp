#include "memory/learning_history.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "memory_fixture.hpp"

namespace {

using namespace memory::learning_history;

class LearningHistoryTest : public MemoryTest {};

TEST_F(LearningHistoryTest, AppendsLinesAndListsNewestFirst) {
  HistoryTarget dictionary{HistoryKind::Dictionary, ""};
  EXPECT_TRUE(list_learning_history_records(root_, dictionary)->empty());
  ASSERT_TRUE(append_learning_history_record(root_, dictionary, "Added Plinva", "ep-1"));
  ASSERT_TRUE(append_learning_history_record(root_, dictionary, "Added k8s", "ep-2"));
  EXPECT_EQ(append_learning_history_record(root_, dictionary, "  ", "ep").error(), "写入历史摘要不能为空");
  EXPECT_EQ(append_learning_history_record(root_, dictionary, "x", " ").error(), "写入历史 episode_id 不能为空");
  EXPECT_EQ(mode_of(path("memory/.learning/dictionary.jsonl")), 0600u);
  EXPECT_EQ(mode_of(path("memory/.learning")), 0700u);

  std::string file = read("memory/.learning/dictionary.jsonl");
  put("memory/.learning/dictionary.jsonl", file + "\n   \nnot json\n{\"at\":\"t\",\"summary\":1,\"episode_id\":\"e\"}\n");
  logging::Capture capture;
  auto records = list_learning_history_records(root_, dictionary);
  ASSERT_TRUE(records) << records.error();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].summary, "Added k8s");
  EXPECT_EQ((*records)[1].episode_id, "ep-1");
  EXPECT_TRUE((*records)[0].at.ends_with("Z"));
  EXPECT_TRUE(capture.contains("[Memory] Skipped malformed learning history record"));
}

TEST_F(LearningHistoryTest, FilesPerTargetWithFileSafeTitles) {
  EXPECT_EQ(history_file(root_, {HistoryKind::Profile, ""}), root_ / "memory/.learning/me.jsonl");
  EXPECT_EQ(history_file(root_, {HistoryKind::Knowledge, "a/b"}), root_ / "memory/.learning/knowledge/a_b.jsonl");
  put("memory/.learning/knowledge/a_b.jsonl", "{\"at\":\"1\",\"summary\":\"s\",\"episode_id\":\"e\"}\n");
  auto records = list_learning_history_records(root_, {HistoryKind::Knowledge, "a/b"});
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
  std::filesystem::create_directories(path("memory/.learning/me.jsonl"));
  EXPECT_EQ(list_learning_history_records(root_, {HistoryKind::Profile, ""}).error().rfind("读取写入历史失败: ", 0), 0u);
}

TEST_F(LearningHistoryTest, RenameMergesIntoAnExistingHistory) {
  ASSERT_TRUE(append_learning_history_record(root_, {HistoryKind::Knowledge, "Old"}, "old write", "e1"));
  EXPECT_TRUE(rename_knowledge_history(root_, "Missing", "Any"));
  ASSERT_TRUE(append_learning_history_record(root_, {HistoryKind::Knowledge, "New"}, "new write", "e2"));
  ASSERT_TRUE(rename_knowledge_history(root_, "Old", "New"));
  EXPECT_FALSE(exists("memory/.learning/knowledge/Old.jsonl"));
  auto records = list_learning_history_records(root_, {HistoryKind::Knowledge, "New"});
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
}

}  // namespace
