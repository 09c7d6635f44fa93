// Core memory slots and knowledge notes on disk.
#include "memory/storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/logging.hpp"
#include "memory/learning_history.hpp"
#include "memory/maintenance.hpp"
#include "memory_fixture.hpp"
#include "config/skills/storage.hpp"
#include "memory/dictionary_document.hpp"
#include "memory/held_changes.hpp"
#include "support/fifo_in_place.hpp"

namespace {

using namespace memory::storage;

class StorageTest : public MemoryTest {
 protected:
  // The program's locks of the core slots.
  CoreDocumentLocks locks_;
};

TEST_F(StorageTest, CoreSlotsAreCreatedEmptyAndNamedByTheirType) {
  logging::Capture capture;
  auto style = load_core_memory(MemoryType::Style);
  ASSERT_TRUE(style) << style.error();
  EXPECT_EQ(style->content, "");
  EXPECT_EQ(style->meta.id, "style");
  EXPECT_EQ(style->meta.title, "Style");
  EXPECT_EQ(style->revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(exists("memory/style.md"));
  EXPECT_EQ(mode_of(path("memory/style.md")), 0600u);
  EXPECT_EQ(mode_of(path("memory")), 0700u);
  EXPECT_TRUE(capture.contains("Created default core memory file: "));
  EXPECT_EQ(load_core_memory(MemoryType::Note).error(), "Memory type Note does not have a fixed filename");
  EXPECT_EQ(save_core_memory_content(locks_, MemoryType::Note, "x").error(),
            "Memory type Note does not have a fixed filename");

  auto saved = save_core_memory_content(locks_, MemoryType::Dictionary, "Plinva\nk8s -> Kubernetes");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read("memory/dictionary.md"), "Plinva\nk8s -> Kubernetes");
  EXPECT_EQ(saved->content, "Plinva\nk8s -> Kubernetes");
  EXPECT_EQ(saved->meta.type, MemoryType::Dictionary);
  EXPECT_EQ(load_note(" Dictionary ")->content, saved->content);
  EXPECT_EQ(load_note("dictionary.md")->meta.id, "dictionary");
}

TEST_F(StorageTest, NotesAreCreatedUnderUniqueNamesAndSavedWithRevisions) {
  auto created = create_note("Trip: Tokyo/Kyoto");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->meta.id, "Trip_ Tokyo_Kyoto");
  EXPECT_TRUE(exists("memory/knowledge/Trip_ Tokyo_Kyoto.md"));
  EXPECT_EQ(create_note("Trip: Tokyo/Kyoto")->meta.id, "Trip_ Tokyo_Kyoto (2)");
  EXPECT_EQ(create_note("   ")->meta.id, "untitled");

  std::string id = created->meta.id;
  auto saved = save_note_with_metadata(id, "Day one.\n\n\n  ", std::string("  Travel plan "), std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read("memory/knowledge/Trip_ Tokyo_Kyoto.md"), "---\ndescription: \"Travel plan\"\n---\nDay one.\n");
  EXPECT_EQ(saved->meta.description, "Travel plan");
  EXPECT_EQ(saved->content, "Day one.\n");
  EXPECT_EQ(mode_of(path("memory/knowledge/Trip_ Tokyo_Kyoto.md")), 0600u);

  std::string stale = created->revision;
  EXPECT_EQ(save_note_with_metadata(id, "lost", std::nullopt, stale).error(), "MEMORY_REVISION_CONFLICT");
  EXPECT_EQ(load_note(id)->content, "Day one.\n");
  auto updated = save_note_with_metadata(id + ".md", "Day two.", std::nullopt, saved->revision);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_FALSE(updated->meta.description);
  EXPECT_EQ(read("memory/knowledge/Trip_ Tokyo_Kyoto.md"), "Day two.\n");
  EXPECT_NE(updated->revision, saved->revision);

  auto content_only = save_note_content(id, "Day three");
  ASSERT_TRUE(content_only);
  EXPECT_EQ(content_only->content, "Day three\n");
  EXPECT_EQ(save_note_with_metadata("style", "x", std::nullopt, std::nullopt).error(),
            "Cannot set frontmatter on core memory slot (style)");
  EXPECT_EQ(load_note("Missing").error(), "Note 'Missing' not found");
  EXPECT_EQ(load_note("../../config").error(), "Note '../../config' not found");
}

TEST_F(StorageTest, SnapshotRenamesTheFileAndMovesItsHistory) {
  auto note = create_note("Draft");
  ASSERT_TRUE(note);
  auto dir = *config::get_config_dir();
  using memory::learning_history::HistoryKind;
  ASSERT_TRUE(memory::learning_history::append_learning_history_record(dir, {HistoryKind::Knowledge, "Draft"}, "wrote", "ep1"));

  EXPECT_EQ(save_knowledge_note_snapshot("Draft", "Final", "x", std::nullopt, "  ").error(), "MEMORY_REVISION_CONFLICT");
  EXPECT_EQ(save_knowledge_note_snapshot("Draft", "Final", "x", std::nullopt, "0000").error(), "MEMORY_REVISION_CONFLICT");
  EXPECT_EQ(save_knowledge_note_snapshot("Draft", "  ", "x", std::nullopt, note->revision).error(), "Note title cannot be empty");
  auto renamed = save_knowledge_note_snapshot("Draft", " Final ", "Body", std::string("d"), note->revision);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->meta.id, "Final");
  EXPECT_FALSE(exists("memory/knowledge/Draft.md"));
  EXPECT_EQ(read("memory/knowledge/Final.md"), "---\ndescription: \"d\"\n---\nBody\n");
  auto history = memory::learning_history::list_learning_history_records(dir, {HistoryKind::Knowledge, "Final"});
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ((*history)[0].summary, "wrote");

  // Another note already has the wanted name: the rename takes a numbered one.
  auto other = create_note("Other");
  auto clash = save_knowledge_note_snapshot("Other", "Final", "B", std::nullopt, other->revision);
  ASSERT_TRUE(clash) << clash.error();
  EXPECT_EQ(clash->meta.id, "Final (2)");
  EXPECT_EQ(read("memory/knowledge/Final.md"), "---\ndescription: \"d\"\n---\nBody\n");

  EXPECT_EQ(save_knowledge_note_snapshot("dictionary", "x", "x", std::nullopt, "r").error(),
            "Cannot save knowledge snapshot for core memory slot (dictionary)");
}

TEST_F(StorageTest, BuiltInKnowledgeKeepsItsNameAndCannotBeDeleted) {
  put("memory/knowledge/About Me.md", "");
  auto about = load_note("About Me");
  ASSERT_TRUE(about);
  EXPECT_EQ(save_knowledge_note_snapshot("About Me", "Me", "x", std::nullopt, about->revision).error(),
            "Built-in knowledge names cannot be changed");
  EXPECT_TRUE(save_knowledge_note_snapshot("About Me", "About Me", "I write code.", std::nullopt, about->revision));
  EXPECT_EQ(delete_note("About Me").error(), "Built-in knowledge cannot be deleted; clear its body instead");
  EXPECT_EQ(delete_note("FAQ.md").error(), "Built-in knowledge cannot be deleted; clear its body instead");
  EXPECT_EQ(delete_note("style").error(), "Cannot delete core memory file (style)");
  EXPECT_EQ(delete_note("Nope").error(), "Note 'Nope' not found");
  ASSERT_TRUE(create_note("Temp"));
  EXPECT_TRUE(delete_note("Temp"));
  EXPECT_FALSE(exists("memory/knowledge/Temp.md"));
}

TEST_F(StorageTest, ListingHoldsStyleDictionaryAndNotesNewestFirst) {
  put("memory/knowledge/Old.md", "---\ndescription: older\n---\n# First\n\nText\n## Second ##\n```\n# not a heading\n```\n");
  put("memory/knowledge/FAQ.md", "Q and A");
  put("memory/knowledge/.hidden.md", "x");
  put("memory/knowledge/notes.txt", "x");
  std::filesystem::create_directories(path("memory/knowledge/sub"));
  put("memory/knowledge/sub/Deep.md", "x");
  std::filesystem::last_write_time(path("memory/knowledge/Old.md"), std::filesystem::file_time_type::clock::now() -
                                                                       std::chrono::hours(48));
  auto notes = list_all_notes();
  ASSERT_TRUE(notes) << notes.error();
  std::vector<std::string> ids;
  for (const auto& n : *notes) ids.push_back(n.id);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids.back(), "Old");
  const NoteSummary& old = notes->back();
  EXPECT_EQ(old.description, "older");
  EXPECT_EQ(old.heading_titles, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(old.body_preview, "# First Text ## Second ## ``` # not a heading ```");
  auto faq = std::find_if(notes->begin(), notes->end(), [](const NoteSummary& n) { return n.id == "FAQ"; });
  ASSERT_NE(faq, notes->end());
  EXPECT_EQ(faq->always_load_role, "business_faq");
  EXPECT_TRUE(std::any_of(notes->begin(), notes->end(), [](const NoteSummary& n) { return n.type == MemoryType::Style; }));
}

TEST(StorageNames, SafeNamesAndNoteFiles) {
  EXPECT_EQ(sanitize_filename("a/b:c"), "a_b_c");
  EXPECT_EQ(sanitize_filename(""), "untitled");
  EXPECT_EQ(sanitize_filename("NUL"), "_NUL");
  EXPECT_TRUE(is_note_markdown_file("/x/memory/knowledge/user.md"));
  EXPECT_FALSE(is_note_markdown_file("/x/memory/user.md"));
  EXPECT_TRUE(is_note_markdown_file("/x/memory/topic.md"));
  EXPECT_FALSE(is_note_markdown_file("/x/memory/.system/a.md"));
  EXPECT_FALSE(is_note_markdown_file("/x/memory/knowledge/.a.md"));
  EXPECT_FALSE(is_note_markdown_file("/x/memory/knowledge/a.MD"));
  EXPECT_EQ(always_loaded_knowledge_role(" About Me "), "about_me");
  EXPECT_EQ(always_loaded_knowledge_role("about me"), std::nullopt);
  EXPECT_EQ(format_timestamp(Timestamp(std::chrono::milliseconds(1700000000123))), "2023-11-14T22:13:20.123Z");
}

TEST_F(StorageTest, OpenDirTargets) {
  auto dir = *config::get_config_dir();
  EXPECT_EQ(*get_memory_open_dir(std::nullopt), dir / "memory");
  EXPECT_EQ(*get_memory_open_dir(std::string(" knowledge ")), dir / "memory" / "knowledge");
  EXPECT_EQ(*get_memory_open_dir(std::string("topics")), dir / "memory" / "knowledge");
  EXPECT_EQ(*get_memory_open_dir(std::string("")), dir / "memory");
  EXPECT_EQ(get_memory_open_dir(std::string("notes")).error(), "Unknown memory directory target: notes");
  EXPECT_TRUE(exists("memory/knowledge"));
}

TEST_F(StorageTest, AtomicWriteLeavesNoTemporaryFiles) {
  std::filesystem::create_directories(path("memory"));
  ASSERT_TRUE(write_text_atomically(path(""), path("memory/x.md"), "one"));
  ASSERT_TRUE(write_text_atomically(path(""), path("memory/x.md"), "two"));
  EXPECT_EQ(read("memory/x.md"), "two");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("memory")), {}), 1);
  EXPECT_EQ(write_text_atomically(path(""), path("missing/x.md"), "t").error().rfind("Failed to create temp file ", 0), 0u);
  auto created = write_new_file(path(""), path("memory/x.md"), "three");
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(read("memory/x.md"), "two");
}

TEST_F(StorageTest, LinksPlantedInTheTreeAreNeitherFollowedNorWrittenThrough) {
  test_support::TempDir outside;
  const std::filesystem::path secret = outside / "secret.md";
  {
    std::ofstream(secret) << "outside text";
  }
  std::filesystem::create_directories(path("memory/knowledge"));
  std::filesystem::create_symlink(secret, path("memory/style.md"));
  std::filesystem::create_symlink(secret, path("memory/knowledge/Linked.md"));

  // Read: neither the slot nor the note gives the outside file's text.
  auto style = load_core_memory(MemoryType::Style);
  EXPECT_FALSE(style && style->content == "outside text");
  auto note = load_note("Linked");
  EXPECT_FALSE(note && note->content == "outside text");
  // Written through: refused, and the outside file keeps its text.
  EXPECT_FALSE(save_core_memory_content(locks_, MemoryType::Style, "overwritten"));
  EXPECT_FALSE(save_note_content("Linked", "overwritten"));
  EXPECT_EQ(test_support::slurp(secret), "outside text");
  EXPECT_TRUE(std::filesystem::is_symlink(path("memory/style.md")));

  // Nor another name (a hard link) of it: the tree's files have one name.
  std::filesystem::create_hard_link(secret, path("memory/knowledge/Twin.md"));
  auto twin = load_note("Twin");
  EXPECT_FALSE(twin && twin->content == "outside text");
  auto listed = list_all_notes();
  ASSERT_TRUE(listed);
  for (const auto& n : *listed) EXPECT_EQ(n.body_preview.find("outside text"), std::string::npos) << n.id;
  std::filesystem::remove(path("memory/knowledge/Twin.md"));

  // A linked knowledge folder gets nothing seeded or created into it.
  std::filesystem::remove_all(path("memory/knowledge"));
  std::filesystem::create_directory_symlink(outside.path(), path("memory/knowledge"));
  EXPECT_FALSE(memory::startup_maintenance(path("")));
  EXPECT_FALSE(create_note("New"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1) << "only the secret";
}

// A FIFO at a file the start or the Memory page reads must not hold the
// reader (a worker of the runtime, or the start itself): each read comes back
// at once with the file refused.
TEST_F(StorageTest, AFifoAtAFileTheStartOrTheMemoryPageReadsIsRefusedAtOnce) {
  const struct {
    const char* file;
    std::function<bool()> read;  // true when the read came back as it must
  } kCases[] = {
      {"memory/dictionary.md", [] { return !memory::dictionary_document::load_entries(); }},
      {"memory/style.md", [] { return !load_core_memory(MemoryType::Style); }},
      {"memory/knowledge/Held.md",
       [this] {
         memory::held_changes::HeldChange change;
         change.path = "knowledge/Held.md";
         change.text = "new text";
         change.by = "chat";
         return !memory::held_changes::current_text(root_, change);
       }},
      // Refused, kept aside and the states rebuilt from the skills on disk.
      {"skills/skills-state.json", [] { return config::skills::storage::load_skill_states().has_value(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    bool as_it_must = false;
    EXPECT_TRUE(test_support::fifo_read_returns(path(c.file), [&] { as_it_must = c.read(); })) << "the read waited";
    EXPECT_TRUE(as_it_must);
    std::filesystem::remove(path(c.file));
  }
}

}  // namespace
