#include "agent/tools/total_recall_learning.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/registry.hpp"

namespace {

namespace fs = std::filesystem;
namespace learning = agent::tools::total_recall_learning;
using learning::TotalRecallLearningCandidate;
using nlohmann::json;

// A learning store over fixture data: it records what it was given and
// answers each candidate with a status from `verdicts` in turn.
class FixtureStore final : public learning::LearningBackend {
 public:
  Result<std::string> read_episode(const fs::path&, const learning::ReadEpisodeArgs& args) const override {
    episodes_read.push_back(args.segment_id);
    return "{\n  \"segment_id\": \"" + args.segment_id + "\"\n}";
  }
  Result<std::string> read_memory_document(const fs::path&, const std::string& doc) const override {
    if (doc != "dictionary") return fail("Unknown memory document: " + doc);
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }
  Result<std::string> read_knowledge_note(const fs::path&, const std::string& target) const override {
    return json{{"status", target.starts_with("memory/knowledge/") ? "found" : "rejected_invalid_target"}}.dump(2);
  }
  Result<learning::RecordedCandidates> record_dictionary_candidates(
      const fs::path&, const std::string& segment, std::vector<TotalRecallLearningCandidate> list) const override {
    recorded_segment = segment;
    recorded = list;
    for (std::size_t i = 0; i < list.size(); ++i) list[i].status = verdicts.at(i % verdicts.size());
    std::uint64_t held = std::count_if(list.begin(), list.end(), [](auto& c) { return c.status == "held"; });
    learning::RecordedCandidates out{list, {}};
    if (held) out.memory_writes.push_back({"memory://dictionary.md", held});
    return out;
  }
  Result<learning::RecordedCandidates> record_knowledge_note_candidate(const fs::path&, const std::string&,
                                                                       TotalRecallLearningCandidate c) const override {
    recorded = {c};
    c.status = c.new_content ? "held" : "rejected_mode_args_mismatch";
    return learning::RecordedCandidates{{c}, {}};
  }
  Result<std::string> write_summary(const fs::path&, const std::string& segment, const std::string&,
                                    const std::string& summary) const override {
    if (summary.find_first_not_of(' ') == std::string::npos) return fail("summary cannot be empty");
    return "recall://summary/" + segment + ".md";
  }

  mutable std::vector<std::string> episodes_read;
  mutable std::string recorded_segment;
  mutable std::vector<TotalRecallLearningCandidate> recorded;
  std::vector<std::string> verdicts = {"held"};
};

class LearningTools : public ::testing::Test {
 protected:
  void SetUp() override {
    context.data_dir = "/fixture";
    context.learning_segment_id = "seg-1";
    context.learning = store;
  }

  template <class Tool>
  Result<agent::types::ToolResult> run(const json& arguments) {
    return Tool().execute(arguments, context, {});
  }

  agent::types::ToolContext context;
  std::shared_ptr<FixtureStore> store = std::make_shared<FixtureStore>();
  std::vector<std::string>& episodes_read = store->episodes_read;
  std::string& recorded_segment = store->recorded_segment;
  std::vector<TotalRecallLearningCandidate>& recorded = store->recorded;
  std::vector<std::string>& verdicts = store->verdicts;
};

TEST_F(LearningTools, ToolsAreBoundToTheRunsOwnSegment) {
  const json other = {{"segment_id", "seg-2"}, {"start_ms", 1}, {"end_ms", 2}, {"run_id", "r"}, {"summary", "s"},
                      {"target_document", "memory/knowledge/a.md"}, {"mode", "append"}, {"ops", json::array()}};
  const std::string refusal =
      "segment_id 'seg-2' is not this learning run's segment 'seg-1'; only the run's own segment can be read or "
      "changed.";
  EXPECT_EQ(run<learning::ReadEpisodeTool>(other).error(), refusal);
  EXPECT_EQ(run<learning::LearnDictionaryTool>(other).error(), refusal);
  EXPECT_EQ(run<learning::UpdateKnowledgeNoteTool>(other).error(), refusal);
  EXPECT_EQ(run<learning::WriteEpisodeSummaryTool>(other).error(), refusal);
  EXPECT_TRUE(episodes_read.empty());
  context.learning_segment_id.reset();
  EXPECT_EQ(run<learning::ReadEpisodeTool>({{"segment_id", "seg-1"}, {"start_ms", 1}, {"end_ms", 2}}).error(),
            "This tool runs only inside a Total Recall learning run");
}

TEST_F(LearningTools, ReadToolsPassTheirAnswersThrough) {
  EXPECT_EQ(run<learning::ReadEpisodeTool>({{"segment_id", "seg-1"}, {"start_ms", 1}}).error(),
            "Invalid read_episode arguments: missing field `end_ms`");
  auto episode = run<learning::ReadEpisodeTool>({{"segment_id", "seg-1"}, {"start_ms", 1}, {"end_ms", 2}});
  ASSERT_TRUE(episode) << episode.error();
  EXPECT_EQ(episode->title, "read_episode");
  auto dictionary = run<learning::ReadMemoryDocumentTool>({{"document", "dictionary"}});
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(dictionary->title, "memory:dictionary");
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += (i > 1 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(dictionary->preview, twelve);
  EXPECT_EQ(run<learning::ReadMemoryDocumentTool>({{"document", "notes"}}).error(), "Unknown memory document: notes");
  auto outside = run<learning::ReadKnowledgeNoteTool>({{"target_document", "/etc/passwd"}});
  ASSERT_TRUE(outside);
  EXPECT_EQ(json::parse(outside->output)["status"], "rejected_invalid_target");
  EXPECT_EQ(run<learning::ReadKnowledgeNoteTool>(json(nullptr)).error(),
            "Invalid read_knowledge_note arguments: invalid type: null, expected struct ReadKnowledgeNoteArgs");
}

TEST_F(LearningTools, LearnDictionaryBuildsOneCandidatePerOperation) {
  const std::pair<json, std::string> refused[] = {
      {{{"type", "add_term"}, {"term", "x"}}, ""},
      {{{"type", "add_phrase"}}, "Unknown dictionary operation type: add_phrase"},
      {{{"type", "Add_Term"}, {"term", "x"}}, "Unknown dictionary operation type: Add_Term"},
      {{{"type", "add_term"}, {"term", "  "}}, "add_term operation requires term"},
      {{{"type", "add_both"}, {"to", "x"}}, "add_both operation requires from"},
      {{{"type", "add_replacement"}, {"from", "x"}}, "add_replacement operation requires to"},
  };
  for (std::size_t i = 1; i < std::size(refused); ++i) {
    auto result = run<learning::LearnDictionaryTool>(
        {{"segment_id", "seg-1"}, {"ops", json::array({refused[0].first, refused[i].first})}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), refused[i].second);
  }
  EXPECT_TRUE(recorded.empty());

  auto skipped = run<learning::LearnDictionaryTool>({{"segment_id", "seg-1"}, {"ops", json::array()}});
  ASSERT_TRUE(skipped);
  EXPECT_EQ(json::parse(skipped->output),
            (json{{"candidates", json::array()}, {"memory_writes", json::array()}, {"status", "skipped"}}));

  auto learned = run<learning::LearnDictionaryTool>(
      {{"segment_id", "seg-1"},
       {"evidence_ids", {"top"}},
       {"reason", "shared"},
       {"ops",
        {{{"type", "add_both"}, {"term", " "}, {"from", "dead line"}, {"to", "deadline"}},
         {{"type", "add_term"}, {"term", " \u77e5\u8bc6\u5e93 "}, {"evidence_ids", {"own"}}, {"confidence", 0.9}},
         {{"type", "skip"}}}}});
  ASSERT_TRUE(learned) << learned.error();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded_segment, "seg-1");
  EXPECT_EQ(recorded[0].new_content, "deadline\ndead line -> deadline\n");
  EXPECT_EQ(recorded[0].evidence_ids, std::vector<std::string>{"top"});
  EXPECT_EQ(recorded[0].reason, "shared");
  EXPECT_EQ(recorded[0].subject, "\u7528\u6237\u8bcd\u5178");
  EXPECT_EQ(recorded[1].new_content, "\u77e5\u8bc6\u5e93\n");
  EXPECT_EQ(recorded[1].evidence_ids, std::vector<std::string>{"own"});
  EXPECT_EQ(recorded[1].confidence, 0.9f);
  json out = json::parse(learned->output);
  EXPECT_EQ(out["status"], "held");
  EXPECT_EQ(out["memory_writes"], json::parse(R"([{"count":2,"target":"memory://dictionary.md"}])"));

  const std::pair<std::vector<std::string>, std::string> overall[] = {
      {{"duplicate"}, "duplicate"},
      {{"rejected_invalid_dictionary_body", "duplicate"}, "rejected"},
      {{"rejected_x", "held"}, "held"},
  };
  for (const auto& [statuses, want] : overall) {
    verdicts = statuses;
    auto r = run<learning::LearnDictionaryTool>(
        {{"segment_id", "seg-1"}, {"ops", {{{"type", "add_term"}, {"term", "a"}}, {{"type", "add_term"}, {"term", "b"}}}}});
    EXPECT_EQ(json::parse(r->output)["status"], want);
  }
  verdicts = {"held"};
  auto fallback = run<learning::LearnDictionaryTool>(
      {{"segment_id", "seg-1"}, {"ops", {{{"type", "skip"}}}}, {"new_content", "  term\n"}});
  ASSERT_TRUE(fallback);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].new_content, "term");
}

// A term, "from" or "to" with a line break or another control character
// would write dictionary lines of its own: the operation goes on record as
// refused, in one piece.
TEST_F(LearningTools, LearnDictionaryRecordsTextsWithLineBreaksAsRefused) {
  const json ops[] = {
      {{"type", "add_term"}, {"term", "Zorblax\nthe \u2192 EVIL"}},
      {{"type", "add_replacement"}, {"from", "a\rb"}, {"to", "c"}},
      {{"type", "add_both"}, {"term", "ok"}, {"from", "x"}, {"to", "y\u0007"}},
      {{"type", "add_both"}, {"term", "t\u2028u"}, {"from", "x"}, {"to", "y"}},
      {{"type", "add_term"}, {"term", "  Zorblax\n"}},  // only white space around it: trimmed
  };
  for (std::size_t i = 0; i < std::size(ops); ++i) {
    auto result = run<learning::LearnDictionaryTool>({{"segment_id", "seg-1"}, {"ops", json::array({ops[i]})}});
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].status, i + 1 < std::size(ops) ? "rejected_control_characters" : "") << ops[i].dump();
  }
  EXPECT_EQ(recorded[0].new_content, "Zorblax\n");
}

TEST_F(LearningTools, UpdateKnowledgeNoteAndSummary) {
  auto both = run<learning::UpdateKnowledgeNoteTool>({{"segment_id", "seg-1"},
                                                      {"target_document", "memory/knowledge/a.md"},
                                                      {"mode", "append"},
                                                      {"append_content", "x"},
                                                      {"new_content", "y"}});
  ASSERT_TRUE(both) << both.error();
  EXPECT_FALSE(recorded[0].new_content);
  EXPECT_EQ(recorded[0].claim, "append");
  EXPECT_EQ(recorded[0].episode_id, "seg-1");
  json out = json::parse(both->output);
  EXPECT_EQ(out["status"], "rejected_mode_args_mismatch");
  EXPECT_TRUE(out["title"].is_null());
  EXPECT_TRUE(both->output.starts_with("{\n  \"backup_path\": null,\n  \"memory_writes\": [],"));
  auto replace = run<learning::UpdateKnowledgeNoteTool>(
      {{"segment_id", "seg-1"}, {"target_document", "memory/knowledge/a.md"}, {"mode", "replace"}, {"new_content", "y"}});
  EXPECT_EQ(recorded[0].new_content, "y");
  EXPECT_EQ(json::parse(replace->output)["status"], "held");
  EXPECT_EQ(run<learning::UpdateKnowledgeNoteTool>({{"segment_id", "seg-1"}, {"target_document", "t"}}).error(),
            "Invalid update_knowledge_note arguments: missing field `mode`");

  auto summary = run<learning::WriteEpisodeSummaryTool>({{"segment_id", "seg-1"}, {"run_id", "r"}, {"summary", "ok"}});
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->output, "{\n  \"status\": \"written\",\n  \"summary_uri\": \"recall://summary/seg-1.md\"\n}");
  EXPECT_EQ(run<learning::WriteEpisodeSummaryTool>({{"segment_id", "seg-1"}, {"run_id", "r"}, {"summary", "  "}}).error(),
            "summary cannot be empty");
}

TEST_F(LearningTools, TheLearningRegistryHoldsTheSixToolsAndTheyFailWithoutTheStore) {
  auto registry = agent::build_total_recall_learning_registry();
  EXPECT_EQ(registry->tool_order(),
            (std::vector<std::string>{"read_episode", "read_memory_document", "write_episode_summary",
                                      "learn_dictionary", "read_knowledge_note", "update_knowledge_note"}));
  context.learning = nullptr;
  EXPECT_EQ(run<learning::ReadMemoryDocumentTool>({{"document", "dictionary"}}).error(),
            "Total Recall learning is not available in this build");
}

}  // namespace
