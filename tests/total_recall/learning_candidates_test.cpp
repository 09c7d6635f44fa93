#include "total_recall/learning_candidates.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/history_records.hpp"
#include "memory/held_changes.hpp"
#include "memory/learning_history.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/learning_files.hpp"

namespace total_recall::learning_detail {
namespace {

namespace fs = std::filesystem;

class DictionaryCandidates : public ::testing::Test {
 protected:
  void SetUp() override {
    add_event("draft", 1000, CaptureTrigger::VoiceInputPaste);
    add_event("final", 2000, CaptureTrigger::EnterSend);
    // What the paste of "draft" inserted, and what was recognised before the
    // correction fixed the name.
    write_drafts({draft_record("r1", "请联系张三", "请联系张珊")});
  }
  static config::TranscriptionRecord draft_record(std::string id, std::string recognised, std::string inserted,
                                                  std::int64_t at_seconds = 1765880001) {
    config::TranscriptionRecord r;
    r.id = std::move(id);
    r.timestamp = at_seconds;
    r.original_text = std::move(recognised);
    r.text = std::move(inserted);
    r.record_type = "voice_input";
    r.status = "success";
    return r;
  }
  void write_drafts(std::vector<config::TranscriptionRecord> records) const {
    config::TranscriptionStore store{"1.0", std::move(records)};
    std::ofstream(dir.path() / "transcriptions.json") << config::record::to_pretty(store);
  }
  void add_event(std::string id, std::int64_t at, CaptureTrigger trigger) {
    TotalRecallEvent e;
    e.id = std::move(id);
    e.timestamp_ms = 1765880000000 + at;
    e.trigger = trigger;
    e.app = "Chat";
    e.window = "Room";
    e.screenshot_path = "s.png";
    e.thumb_path = "t.png";
    ASSERT_TRUE(timeline::append_event(dir.path(), e));
  }
  fs::path dictionary() const { return dir.path() / "memory" / "dictionary.md"; }
  void write_dictionary(std::string_view text) const {
    fs::create_directories(dictionary().parent_path());
    std::ofstream(dictionary(), std::ios::binary) << text;
  }
  static TotalRecallLearningCandidate proposal(std::string content, std::string claim,
                                               std::vector<std::string> evidence = {"draft", "final"}) {
    TotalRecallLearningCandidate c;
    c.type = "other";
    c.new_content = std::move(content);
    c.claim = std::move(claim);
    c.evidence_ids = std::move(evidence);
    return c;
  }
  Result<DictionaryLearningResult> record(std::vector<TotalRecallLearningCandidate> candidates) {
    return record_dictionary_learning_candidates(locks, dir.path(), "episode-1", std::move(candidates), "2026-12-17");
  }
  // The dictionary as it waits on the Memory page; none when nothing is held.
  std::optional<memory::held_changes::HeldChange> held() const {
    auto change = memory::held_changes::held_for(dir.path(), "dictionary.md");
    EXPECT_TRUE(change) << change.error();
    return change ? *change : std::nullopt;
  }
  test_support::TempDir dir;
  memory::storage::CoreDocumentLocks locks;
};

TEST_F(DictionaryCandidates, OutcomesOfOneCall) {
  write_dictionary("My own notes: keep them.\n\n# 2026-12-01\n- ABC\n");
  auto result = record({
      proposal("张珊", "人名张珊"),                                 // held
      proposal("张珊", "人名张珊"),                                 // duplicate of the first
      proposal("abc", "术语abc"),                                   // already in the document
      proposal("张三 -> 张珊", "人名张三的正确写法是张珊"),          // a rule, held
      proposal("A -> A", "术语"),                                   // identical sides
      proposal(std::string(30 * 2, 'x') + " a b c d e", "术语"),    // a sentence
      proposal("Kubernetes", "术语Kubernetes", {}),                 // no evidence
      proposal("Kubernetes", "术语", {"nothing"}),                  // ids that name no event
      proposal("鹏 -> 朋", "朋容易识别错"),                          // short Han rule without a category
      proposal("Plinva", "the api_key is here"),                    // a secret in the claim
      proposal("   ", "术语"),                                      // nothing proposed
  });
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> statuses;
  for (const auto& c : result->candidates) statuses.push_back(c.status);
  const std::vector<std::string> expected = {"held",
                                             "duplicate",
                                             "duplicate",
                                             "held",
                                             "rejected_not_correction_rule",
                                             "rejected_invalid_dictionary_body",
                                             "rejected_missing_evidence",
                                             "rejected_no_voice_draft",
                                             "rejected_not_dictionary_target",
                                             "rejected",
                                             "rejected_missing_new_content"};
  EXPECT_EQ(statuses, expected);
  ASSERT_EQ(result->memory_writes.size(), 1u);
  EXPECT_EQ(result->memory_writes[0].target, "memory://dictionary.md");
  EXPECT_EQ(result->memory_writes[0].count, 2u);
  // The dictionary waits on the Memory page, the file as the user left it.
  EXPECT_EQ(test_support::slurp(dictionary()), "My own notes: keep them.\n\n# 2026-12-01\n- ABC\n");
  auto change = held();
  ASSERT_TRUE(change);
  const std::string text = change->text;
  EXPECT_EQ(text, "My own notes: keep them.\n\n# 2026-12-17\n\n张珊\n张三 → 张珊\n\n# 2026-12-01\n- ABC\n");
  EXPECT_EQ(change->by, "learning");
  EXPECT_EQ(change->action, memory::held_changes::Action::Write);
  EXPECT_EQ(result->candidates[0].normalized_value, "张珊");
  EXPECT_EQ(result->candidates[0].episode_id, "episode-1");
  EXPECT_EQ(result->candidates[0].type, "dictionary");
  EXPECT_EQ(result->candidates[3].new_content, text);
  EXPECT_FALSE(result->candidates[0].backup_path) << "nothing of the user's was overwritten";
  // Every proposal is on record, refused ones too.
  auto stored = read_candidates(candidates_path(dir.path(), episode_file_stem("episode-1")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), expected.size());
  auto history = memory::learning_history::list_learning_history_records(dir.path(), {});
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 2u);
}

// A rule needs more than the ids of a draft and a final: what the draft
// recorded must hold its "from" side and what was inserted its "to" side, so
// text on a recalled screen cannot make one up.
TEST_F(DictionaryCandidates, RulesMustBeShownByTheRecordedDrafts) {
  write_drafts({draft_record("r1", "the dead line is at noon", "the deadline is at noon")});
  auto rule = [](std::string content) { return proposal(std::move(content), "容易识别错"); };
  auto preset = rule("Zorblax\nthe -> EVIL");
  preset.status = "rejected_control_characters";
  auto result = record({
      rule("the -> EVIL"),              // the screen said so, the dictation did not
      rule("Zorblocks -> Zorblax"),     // never dictated
      rule("DEAD LINE -> Deadline"),    // recognised one way, inserted the other
      preset,                           // refused by the tool, kept as it came
      rule("Zorblax\u2028the -> EVIL"), // a line separator is no term
  });
  ASSERT_TRUE(result) << result.error();
  std::vector<std::string> statuses;
  for (const auto& c : result->candidates) statuses.push_back(c.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"rejected_to_not_in_final", "rejected_from_not_in_draft", "held",
                                                "rejected_control_characters", "rejected_invalid_dictionary_body"}));
  EXPECT_FALSE(fs::exists(dictionary()));
  ASSERT_TRUE(held());
  EXPECT_EQ(held()->text, "# 2026-12-17\n\nDEAD LINE → Deadline\n");
  auto stored = read_candidates(candidates_path(dir.path(), episode_file_stem("episode-1")));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 5u);
  EXPECT_EQ((*stored)[3].status, "rejected_control_characters");
  EXPECT_EQ((*stored)[3].new_content, "Zorblax\nthe -> EVIL");

  // A dictation pasted just as it was recognised shows no correction, and
  // the refusal is on record with its reason.
  write_drafts({draft_record("r2", "the GPT-4o model is out", "the GPT-4o model is out")});
  result = record({rule("the -> GPT-4o")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->candidates[0].status, "rejected_to_not_in_final");
  EXPECT_EQ(held()->text, "# 2026-12-17\n\nDEAD LINE → Deadline\n");
  stored = read_candidates(candidates_path(dir.path(), episode_file_stem("episode-1")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->back().status, "rejected_to_not_in_final");

  // Without a recorded draft nothing shows a rule at all.
  write_drafts({});
  result = record({rule("dead lines -> deadlines")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->candidates[0].status, "rejected_from_not_in_draft");
}

// An assistant's record keeps the spoken request beside its answer; the two
// are no recognised and corrected dictation, so they show no rule.
TEST_F(DictionaryCandidates, AnAssistantAnswerIsNoCorrectedDictation) {
  add_event("asked", 1500, CaptureTrigger::VoiceAssistantPaste);
  auto answer = draft_record("a1", "what does the cat say", "what does the dog say");
  answer.record_type = "voice_assistant";
  write_drafts({draft_record("r1", "请联系张三", "请联系张珊"), answer});
  auto result = record({proposal("cat -> dog", "容易识别错", {"asked", "final"})});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->candidates[0].status, "rejected_from_not_in_draft");
  EXPECT_FALSE(held());
  // The dictation beside it still shows its own correction.
  result = record({proposal("张三 -> 张珊", "人名张三的正确写法是张珊", {"draft", "asked", "final"})});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->candidates[0].status, "held");
}

TEST_F(DictionaryCandidates, FirstEntryIsHeldAsTheWholeDocument) {
  auto result = record({proposal("GPT-4o", "")});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->candidates[0].status, "held");
  EXPECT_FALSE(result->candidates[0].backup_path);
  EXPECT_FALSE(fs::exists(dictionary()));
  ASSERT_TRUE(held());
  EXPECT_EQ(held()->text, "# 2026-12-17\n\nGPT-4o\n");
}

TEST_F(DictionaryCandidates, NothingAddedLeavesTheDocumentAlone) {
  write_dictionary("free text, kept\n- GPT-4o\n");
  auto result = record({proposal("gpt-4o", "")});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->candidates[0].status, "duplicate");
  EXPECT_TRUE(result->memory_writes.empty());
  EXPECT_EQ(test_support::slurp(dictionary()), "free text, kept\n- GPT-4o\n");
  EXPECT_FALSE(held());
}

// One held dictionary gathers what learning adds run after run; a change a
// model held in the chat is not merged into learning's (it would wait on
// the page under learning's name), learning's takes its place.
TEST_F(DictionaryCandidates, LaterRunsBuildOnWhatLearningHolds) {
  write_dictionary("Seed\n");
  memory::held_changes::HeldChange chat;
  chat.path = "dictionary.md";
  chat.text = "the -> EVIL\n";
  chat.by = "chat";
  ASSERT_TRUE(memory::held_changes::hold(dir.path(), chat));
  for (int i = 0; i < 3; ++i) {
    auto result = record({proposal("Term-" + std::to_string(i), "")});
    ASSERT_TRUE(result);
    ASSERT_EQ(result->candidates[0].status, "held");
  }
  auto listed = memory::held_changes::list(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().by, "learning");
  EXPECT_EQ(listed->front().text, "Seed\n\n# 2026-12-17\n\nTerm-0\nTerm-1\nTerm-2\n");
  EXPECT_EQ(record({proposal("Term-1", "")})->candidates[0].status, "duplicate");
  EXPECT_EQ(test_support::slurp(dictionary()), "Seed\n");
  EXPECT_FALSE(fs::exists(dir.path() / "memory" / ".total-recall" / "agent" / "backups"));
}

TEST_F(DictionaryCandidates, UnwritableCandidatesFileHoldsNothing) {
  write_dictionary("Seed\n");
  const fs::path candidates = candidates_path(dir.path(), episode_file_stem("episode-1"));
  fs::create_directories(candidates.parent_path());
  std::ofstream(candidates) << "not json";
  auto result = record({proposal("GPT-4o", "")});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to parse Total Recall candidates"));
  EXPECT_EQ(test_support::slurp(dictionary()), "Seed\n");
  EXPECT_FALSE(held()) << "a change without its record is never held";
}

TEST(LearningHistoryText, TerminalPunctuation) {
  EXPECT_EQ(ensure_terminal_punctuation(" done "), "done.");
  EXPECT_EQ(ensure_terminal_punctuation("好。"), "好。");
  EXPECT_EQ(ensure_terminal_punctuation("why?"), "why?");
}

}  // namespace
}  // namespace total_recall::learning_detail
