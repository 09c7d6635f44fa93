#include "total_recall/learning_records.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "total_recall/learning_files.hpp"

namespace total_recall::learning_detail {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(LearningRecords, RunRecordRoundTripsOwnerOnly) {
  test_support::TempDir dir;
  StoredLearningRun run;
  run.run_id = "r1";
  run.status = "learning";
  TotalRecallLearningUsage usage;
  usage.input_tokens = 3;
  usage.output_tokens = 4;
  usage.total_tokens = 7;
  run.usage = usage;
  TotalRecallLearningStep step;
  step.title = "Read the episode";
  step.status = "completed";
  step.detail = "3 events";
  run.steps.push_back(step);
  ASSERT_TRUE(write_learning_run(dir.path(), "s-1", run));
  const fs::path path = run_path(dir.path(), "s-1");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(test_support::slurp(path).find("credits"), std::string::npos);
  auto back = read_learning_run(dir.path(), "s-1");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, run);
  EXPECT_FALSE(read_learning_run(dir.path(), "other").value());
}

TEST(LearningRecords, RunRecordReading) {
  test_support::TempDir dir;
  put(run_path(dir.path(), "a"), R"({"run_id":"r","status":"completed","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}})");
  auto run = read_learning_run(dir.path(), "a");
  ASSERT_TRUE(run && *run);
  EXPECT_TRUE((*run)->steps.empty());
  EXPECT_EQ((*run)->usage->llm_calls, 0u);
  EXPECT_FALSE((*run)->usage->estimated);
  put(run_path(dir.path(), "b"), R"({"run_id":"r"})");
  auto bad = read_learning_run(dir.path(), "b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse Total Recall learning run: ")) << bad.error();
  put(run_path(dir.path(), episode_file_stem("seg")), R"({"run_id":"r","status":"failed"})");
  EXPECT_EQ(read_run_status(dir.path(), "seg"), "failed");
  EXPECT_FALSE(read_run_status(dir.path(), "nothing"));
}

TEST(LearningRecords, CandidatesReading) {
  test_support::TempDir dir;
  const fs::path path = candidates_path(dir.path(), "c");
  EXPECT_TRUE(read_candidates(path).value().empty());
  put(path, "{}");
  EXPECT_TRUE(read_candidates(path).value().empty());
  put(path, R"({"candidates":[
    {"type":"knowledge_candidate","status":"applied"},
    {"type":"dictionary","status":"  "},
    {"type":"knowledge_note","status":"applied","target_document":"memory://knowledge/a.md","section_title":"S","claim":"old"},
    {"type":"knowledge_note","status":"rejected_no_evidence","target_document":"memory://knowledge/a.md","section_title":"S"},
    {"type":"knowledge_note","status":"applied","target_document":"memory://knowledge/a.md","section_title":"T"},
    {"type":"knowledge_note","status":"applied","target_document":" memory://knowledge/a.md ","section_title":"S","claim":"new"}
  ]})");
  auto read = read_candidates(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 4u);
  EXPECT_EQ((*read)[0].status, "reinforcing");
  EXPECT_EQ((*read)[1].status, "rejected_no_evidence");
  EXPECT_EQ((*read)[2].section_title, "T");
  EXPECT_EQ((*read)[3].claim, "new");
  put(path, "[");
  EXPECT_TRUE(read_candidates(path).error().starts_with("Failed to parse Total Recall candidates: "));

  TotalRecallLearningCandidate c;
  c.type = "dictionary";
  c.status = "applied";
  c.evidence_ids = {"e1"};
  c.confidence = 0.5f;
  ASSERT_TRUE(write_candidates(dir.path(), "w", {c}));
  EXPECT_EQ(read_candidates(candidates_path(dir.path(), "w")).value(), std::vector{c});
}

TEST(LearningRecords, SummaryAndHeadings) {
  test_support::TempDir dir;
  const fs::path path = summary_path(dir.path(), "s");
  EXPECT_FALSE(read_summary(path).value());
  put(path, "---\nrun_id: r\n---\n\nThe user wrote a report.\n");
  EXPECT_EQ(read_summary(path).value(), "The user wrote a report.");
  put(path, "--- no end\nbody\n");
  EXPECT_EQ(read_summary(path).value(), "--- no end\nbody");
  EXPECT_EQ(parse_markdown_heading("  ## Plans ##  "), (std::pair<int, std::string>{2, "Plans"}));
  EXPECT_FALSE(parse_markdown_heading("####### deep"));
  EXPECT_FALSE(parse_markdown_heading("# #"));
  EXPECT_FALSE(parse_markdown_heading("text"));
}

TEST(LearningRecords, KnowledgeNoteKey) {
  TotalRecallLearningCandidate c;
  EXPECT_FALSE(knowledge_note_key(c));
  c.target_document = " doc ";
  EXPECT_EQ(knowledge_note_key(c), "doc::doc");
  c.title = "T";
  EXPECT_EQ(knowledge_note_key(c), "doc::T");
  c.section_title = "S";
  EXPECT_EQ(knowledge_note_key(c), "doc::S");
}

}  // namespace
}  // namespace total_recall::learning_detail
