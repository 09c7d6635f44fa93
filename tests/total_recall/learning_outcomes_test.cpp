#include "total_recall/learning_outcomes.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "total_recall/learning_files.hpp"

namespace total_recall::learning_detail {
namespace {

namespace fs = std::filesystem;

TotalRecallEvent shot(std::size_t i, CaptureTrigger trigger = CaptureTrigger::Click) {
  TotalRecallEvent e;
  e.id = "e" + std::to_string(i);
  e.trigger = trigger;
  e.screenshot_path = "shots/" + std::to_string(i) + ".png";
  return e;
}

std::vector<std::string> ids(const std::vector<TotalRecallEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

TEST(LearningScreenshots, ChoiceAndFigures) {
  std::vector<TotalRecallEvent> events;
  for (std::size_t i = 0; i < 17; ++i) events.push_back(shot(i));
  auto chosen = ids(select_learning_screenshots(events));
  std::vector<std::string> expected;
  for (std::size_t i = 0; i <= 14; ++i) expected.push_back("e" + std::to_string(i));
  expected.push_back("e16");
  EXPECT_EQ(chosen, expected);
  events.resize(16);
  EXPECT_EQ(select_learning_screenshots(events).size(), 16u);

  std::vector<TotalRecallEvent> many;
  for (std::size_t i = 0; i < 40; ++i) many.push_back(shot(i, i < 30 ? CaptureTrigger::WindowFocus : CaptureTrigger::Click));
  auto thinned = select_learning_screenshots(many);
  ASSERT_EQ(thinned.size(), 16u);
  EXPECT_EQ(thinned.front().id, "e0");
  EXPECT_EQ(thinned.back().id, "e39");

  std::vector<TotalRecallEvent> repeated = {shot(0), shot(1), shot(2)};
  repeated[0].frame_hash = 7;
  repeated[1].frame_hash = 7;
  EXPECT_EQ(ids(select_learning_screenshots(repeated)), (std::vector<std::string>{"e0", "e2"}));
  const auto stats = input_stats_for_events(repeated);
  EXPECT_EQ(stats.frames_total, 3u);
  EXPECT_EQ(stats.frames_used, 2u);
  EXPECT_EQ(stats.events_total, 3u);
}

TEST(LearningSummary, OnlyThisRunsSummaryCounts) {
  test_support::TempDir dir;
  const std::string stem = episode_file_stem("ep\"1\\");
  EXPECT_EQ(ensure_agent_summary(dir.path(), stem, "learn_2").error(),
            std::string(kNoSummaryWritten));
  EXPECT_FALSE(write_learning_agent_summary(dir.path(), "ep\"1\\", "learn_1", "  "));
  ASSERT_EQ(write_learning_agent_summary(dir.path(), "ep\"1\\", "learn_1", " The user wrote \"a\" report. ").value(),
            "recall://summary/" + stem + ".md");
  EXPECT_EQ(test_support::slurp(summary_path(dir.path(), stem)),
            "---\nepisode_id: \"ep\\\"1\\\\\"\nrun_id: \"learn_1\"\n---\n\nThe user wrote \"a\" report.\n");
  EXPECT_TRUE(ensure_agent_summary(dir.path(), stem, "learn_1"));
  // The next run of the target finds the old summary but did not write one.
  EXPECT_FALSE(ensure_agent_summary(dir.path(), stem, "learn_2"));
  std::ofstream(summary_path(dir.path(), stem)) << "---\nrun_id: \"learn_3\"\n---\n";
  EXPECT_FALSE(ensure_agent_summary(dir.path(), stem, "learn_3"));
}

TEST(LearningOutcomes, MemoryWritesAndTheirStep) {
  auto candidate = [](std::string type, std::string status, std::optional<std::string> document) {
    TotalRecallLearningCandidate c;
    c.type = std::move(type);
    c.status = std::move(status);
    c.target_document = std::move(document);
    return c;
  };
  const std::vector<TotalRecallLearningCandidate> candidates = {
      candidate("dictionary", "applied", "memory://dictionary.md"),
      candidate("dictionary", "applied", "memory://dictionary.md"),
      candidate("dictionary", "applied", std::nullopt),
      candidate("dictionary", "duplicate", "memory://dictionary.md"),
      candidate("knowledge_note", "applied", "memory://knowledge/a.md"),
  };
  const auto writes = memory_writes_from_candidates(candidates);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], (TotalRecallLearningMemoryWrite{"memory://dictionary.md", 2}));
  EXPECT_EQ(writes[1], (TotalRecallLearningMemoryWrite{"memory://knowledge/", 1}));
  auto steps = direct_learning_steps({3, 2, 3}, 2, "completed", "completed", std::nullopt, true);
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].detail, "3 screenshot(s), 2 usable after deduplication");
  EXPECT_EQ(steps[1].title, "Retry Learning");
  apply_memory_write_step_status(steps, writes);
  EXPECT_EQ(steps[4].status, "completed");
  apply_memory_write_step_status(steps, {});
  EXPECT_EQ(steps[4].status, "skipped");
  EXPECT_EQ(steps[4].detail, "No qualified long-term memory candidates");
  EXPECT_EQ(compact_lines(" a \n\n b \r\n"), "a\nb");
}

TEST(LearningOutcomes, StaleRunsRepairedAtStart) {
  test_support::TempDir dir;
  EXPECT_EQ(reconcile_stale_learning_runs(dir.path()).value(), 0u);
  StoredLearningRun run;
  run.run_id = "learn_1";
  run.status = "learning";
  run.model = "m";
  run.input_stats = TotalRecallLearningInputStats{4, 3, 4};
  ASSERT_TRUE(write_learning_run(dir.path(), "a", run));
  run.status = "completed";
  ASSERT_TRUE(write_learning_run(dir.path(), "b", run));
  EXPECT_EQ(reconcile_stale_learning_runs(dir.path()).value(), 1u);
  auto repaired = read_learning_run(dir.path(), "a").value().value();
  EXPECT_EQ(repaired.status, "failed");
  EXPECT_EQ(repaired.model, "m");
  ASSERT_EQ(repaired.steps.size(), 5u);
  EXPECT_EQ(repaired.steps[2].status, "failed");
  EXPECT_EQ(repaired.steps[2].detail, "The previous process did not exit cleanly. Trigger learning again.");
  EXPECT_EQ(repaired.steps[3].status, "pending");
  EXPECT_EQ(read_learning_run(dir.path(), "b").value()->status, "completed");
}

}  // namespace
}  // namespace total_recall::learning_detail
