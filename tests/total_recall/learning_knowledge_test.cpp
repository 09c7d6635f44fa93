#include <gtest/gtest.h>

#include <fstream>

#include "memory/held_changes.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/learning_candidates.hpp"
#include "total_recall/learning_files.hpp"

namespace total_recall::learning_detail {
namespace {

namespace fs = std::filesystem;

TEST(KnowledgeTargets, Resolution) {
  EXPECT_EQ(resolve_knowledge_target(" memory/knowledge/Projects.md ")->title, "Projects");
  EXPECT_EQ(resolve_knowledge_target("memory://knowledge/Projects.md")->uri, "memory://knowledge/Projects.md");
  for (std::string_view bad : {"knowledge/Projects.md", "memory/knowledge/.md", "memory/knowledge/a/b.md",
                               "memory/knowledge/a..b.md", "memory/knowledge/.hidden.md"}) {
    EXPECT_FALSE(resolve_knowledge_target(bad)) << bad;
  }
  EXPECT_TRUE(resolve_knowledge_target("memory/knowledge/" + std::string(60, 'a') + ".md"));
  EXPECT_FALSE(resolve_knowledge_target("memory/knowledge/" + std::string(61, 'a') + ".md"));
}

class KnowledgeCandidates : public ::testing::Test {
 protected:
  KnowledgeCandidates() {
    events.push_back(event("draft", CaptureTrigger::VoiceInputPaste));
    events.push_back(event("click", CaptureTrigger::Click));
  }
  static TotalRecallEvent event(std::string id, CaptureTrigger trigger) {
    TotalRecallEvent e;
    e.id = std::move(id);
    e.trigger = trigger;
    return e;
  }
  fs::path note() const { return dir.path() / "memory" / "knowledge" / "People.md"; }
  void write_note(std::string_view text) const {
    fs::create_directories(note().parent_path());
    std::ofstream(note(), std::ios::binary) << text;
  }
  static TotalRecallLearningCandidate proposal(std::string mode, std::string content,
                                               std::vector<std::string> evidence = {"draft", "click"}) {
    TotalRecallLearningCandidate c;
    c.claim = std::move(mode);
    c.new_content = std::move(content);
    c.evidence_ids = std::move(evidence);
    c.target_document = "memory/knowledge/People.md";
    c.reason = "seen in the chat";
    c.confidence = 0.72f;
    return c;
  }
  std::string status_of(TotalRecallLearningCandidate c) {
    auto r = record_knowledge_note_update_candidate(dir.path(), "episode-1", events, std::move(c));
    EXPECT_TRUE(r) << r.error();
    return r ? r->candidate.status : "";
  }
  // The note as it waits on the Memory page; empty when nothing is held.
  std::string held_note() const {
    auto change = memory::held_changes::held_for(dir.path(), "knowledge/People.md");
    EXPECT_TRUE(change) << change.error();
    if (!change || !*change) return {};
    EXPECT_EQ((*change)->by, "learning");
    return (*change)->text;
  }
  test_support::TempDir dir;
  std::vector<TotalRecallEvent> events;
};

TEST_F(KnowledgeCandidates, RulesDecideInOrder) {
  write_note("---\ndescription: who is who\n---\n# People\n\nAnna works on the report.\n");
  auto with = [](auto change) {
    auto c = proposal("append", "Bob leads the team.");
    change(c);
    return c;
  };
  struct Case {
    TotalRecallLearningCandidate candidate;
    std::string status;
  };
  const std::vector<Case> cases = {
      {with([](auto& c) { c.target_document = "knowledge/People.md"; }), "rejected_invalid_target"},
      {with([](auto& c) { c.title = "people"; }), "rejected_title_mismatch"},
      {with([](auto& c) { c.target_document = "memory/knowledge/Other.md"; }), "not_found"},
      {with([](auto& c) { c.evidence_ids.clear(); }), "rejected_no_evidence"},
      {with([](auto& c) { c.evidence_ids = {"nothing", "elsewhere"}; }), "rejected_no_evidence"},
      {with([](auto& c) { c.evidence_ids = {"draft", "nothing"}; }), "rejected_draft_only_evidence"},
      {with([](auto& c) { c.reason = " "; }), "rejected_no_reason"},
      {with([](auto& c) { c.confidence = 0.71f; }), "rejected_low_confidence"},
      {with([](auto& c) { c.risk = "Low"; }), "rejected_high_risk"},
      {with([](auto& c) { c.claim = "rewrite"; }), "rejected_invalid_mode"},
      {with([](auto& c) { c.new_content = " "; }), "rejected_mode_args_mismatch"},
      {with([](auto& c) { c.claim = "replace"; c.new_content = "x"; }), "rejected_too_short"},
      {with([](auto& c) { c.new_content = "Anna works on the report."; }), "duplicate"},
      // The mode is read trimmed, also from a text too long to sit inside its string.
      {with([](auto& c) { c.claim = "          append          "; c.new_content = "Anna works on the report."; }),
       "duplicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_of(c.candidate), c.status);
  }
  EXPECT_EQ(test_support::slurp(note()), "---\ndescription: who is who\n---\n# People\n\nAnna works on the report.\n");
  auto stored = read_candidates(candidates_path(dir.path(), episode_file_stem("episode-1")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), cases.size());
}

// What learning would write waits on the Memory page: the note stays as the
// user left it until they accept, and nothing of theirs needs a backup.
TEST_F(KnowledgeCandidates, AppendReplacesAMatchingSectionAndKeepsTheRest) {
  const std::string mine = "Intro\n\n### Contacts\nold line\n#### Sub\nsub line\n## Next\nkept\n";
  write_note(mine);
  auto r = record_knowledge_note_update_candidate(dir.path(), "episode-1", events,
                                                  proposal("append", "## Contacts\nnew line"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->candidate.status, "held");
  EXPECT_EQ(r->candidate.section_title, "Contacts");
  EXPECT_FALSE(r->candidate.backup_path);
  EXPECT_EQ(test_support::slurp(note()), mine);
  EXPECT_EQ(held_note(), "Intro\n\n## Contacts\nnew line\n\n## Next\nkept\n");
  ASSERT_EQ(r->memory_writes.size(), 1u);
  EXPECT_EQ(r->memory_writes[0].target, "memory://knowledge/People.md");
  EXPECT_FALSE(fs::exists(dir.path() / "memory" / ".total-recall" / "agent" / "backups"));
  // The next update builds on what is held already.
  EXPECT_EQ(status_of(proposal("append", "## Contacts\nnew line")), "duplicate");
  EXPECT_EQ(status_of(proposal("append", "Closing words.")), "held");
  EXPECT_TRUE(held_note().ends_with("kept\n\nClosing words.\n")) << held_note();
  EXPECT_EQ(test_support::slurp(note()), mine);
}

TEST_F(KnowledgeCandidates, NewerUpdateOfASectionAndNewRunsSupersede) {
  write_note("# Notes\nbody\n");
  EXPECT_EQ(status_of(proposal("append", "## Plans\nfirst")), "held");
  EXPECT_EQ(status_of(proposal("append", "## Plans\nsecond")), "held");
  const std::string stem = episode_file_stem("episode-1");
  auto stored = read_candidates(candidates_path(dir.path(), stem));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  ASSERT_TRUE(supersede_existing_learning_candidates(dir.path(), stem));
  EXPECT_EQ(read_candidates(candidates_path(dir.path(), stem))->at(0).status, "superseded");
}

TEST_F(KnowledgeCandidates, AReplacedBodyIsHeldWhole) {
  write_note(std::string(1000, 'a'));
  EXPECT_EQ(status_of(proposal("replace", std::string(499, 'b'))), "rejected_too_short");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_of(proposal("replace", std::string(1000, static_cast<char>('c' + i)))), "held");
  }
  EXPECT_EQ(held_note(), std::string(1000, 'e') + "\n");
  EXPECT_EQ(test_support::slurp(note()), std::string(1000, 'a'));
  // The user's yes lands it.
  auto change = memory::held_changes::held_for(dir.path(), "knowledge/People.md");
  ASSERT_TRUE(change && *change);
  memory::storage::CoreDocumentLocks locks;
  ASSERT_TRUE(memory::held_changes::accept(dir.path(), locks, (*change)->id));
  EXPECT_EQ(test_support::slurp(note()), std::string(1000, 'e') + "\n");
}

}  // namespace
}  // namespace total_recall::learning_detail
