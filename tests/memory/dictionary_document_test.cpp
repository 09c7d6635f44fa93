// The dictionary document as the Dictionary page's list of entries.
#include "base/edition.hpp"
#include "memory/dictionary_document.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "config/dir.hpp"
#include "memory/parser.hpp"
#include "memory/storage.hpp"
#include "memory/storage_files.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace doc = memory::dictionary_document;
using config::DictionaryEntry;

DictionaryEntry entry(std::string term, std::optional<std::string> replacement = std::nullopt,
                      std::optional<std::string> note = std::nullopt, std::string id = "") {
  return {std::move(id), std::move(term), std::move(replacement), std::move(note)};
}

TEST(DictionaryDocument, ReadsOneEntryPerLineTheCorrectorReads) {
  struct Case {
    std::string line;
    DictionaryEntry expected;
  };
  const Case cases[] = {
      {"Plinva", entry("Plinva")},
      {"  - * Plinva  ", entry("Plinva")},
      {"• 朗笺", entry("朗笺")},
      {"k8s → Kubernetes", entry("k8s", "Kubernetes")},
      {"k8s->Kubernetes", entry("k8s", "Kubernetes")},
      {"k8s => Kubernetes", entry("k8s", "Kubernetes")},
      // Only the first kind of arrow found separates.
      {"A -> B => C", entry("A", "B => C")},
      {"k8s → Kubernetes（cluster）", entry("k8s", "Kubernetes", "cluster")},
      {"GPT（model）", entry("GPT", std::nullopt, "model")},
      {"（only a note）", entry("（only a note）")},
      {"→ nothing before", entry("→ nothing before")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = doc::read_entries(c.line + "\n");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].term, c.expected.term);
    EXPECT_EQ(read[0].replacement, c.expected.replacement);
    EXPECT_EQ(read[0].note, c.expected.note);
    EXPECT_FALSE(read[0].id.empty());
  }
  const std::string headings = "# 2026-12-16\n\n## Notes\n   \n---\n";
  EXPECT_TRUE(doc::read_entries(headings).empty());
  // As many entries as the corrector's list has lines.
  const std::string mixed = "# 2026-12-16\r\nPlinva\r\n\r\n- k8s → Kubernetes\r\nGPT";
  EXPECT_EQ(doc::read_entries(mixed).size(), memory::parser::dictionary_lines(mixed).size());
}

TEST(DictionaryDocument, IdsFollowTheLineAndTellRepeatedLinesApart) {
  auto first = doc::read_entries("a\nb\na\n");
  auto again = doc::read_entries("x\na\nb\na\n");
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0].id, first[2].id);
  EXPECT_EQ(first[0].id, again[1].id);
  EXPECT_EQ(first[1].id, again[2].id);
  EXPECT_EQ(first[2].id, again[3].id);
}

TEST(DictionaryDocument, WritesAnEntryAsOneLineThatReadsBack) {
  EXPECT_EQ(doc::entry_line(entry(" Plinva ")), "Plinva");
  EXPECT_EQ(doc::entry_line(entry("k8s", "Kubernetes", "cluster")), "k8s → Kubernetes（cluster）");
  EXPECT_EQ(doc::entry_line(entry("GPT", "", " ")), "GPT");
  auto back = doc::read_entries(doc::entry_line(entry("k8s", "Kubernetes", "cluster")));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].term, "k8s");
  EXPECT_EQ(back[0].replacement, "Kubernetes");
  EXPECT_EQ(back[0].note, "cluster");
}

TEST(DictionaryDocument, ApplyingTheListKeepsTheDocumentsOwnLines) {
  const std::string stored = "# 2026-12-16\n- Plinva\nk8s -> Kubernetes\n\n# Undated\nGPT\n";
  auto listed = doc::read_entries(stored);
  ASSERT_EQ(listed.size(), 3u);

  // Unchanged: the same document.
  EXPECT_EQ(doc::apply_entries(stored, listed).value(), stored);

  // Removed, changed and added entries.
  std::vector<DictionaryEntry> next = {listed[0], listed[2]};
  next[1].replacement = "GPT-4o";
  next.push_back(entry("朗笺", std::nullopt, std::nullopt, "made-by-the-page"));
  EXPECT_EQ(doc::apply_entries(stored, next).value(), "# 2026-12-16\n- Plinva\n\n# Undated\nGPT → GPT-4o\n朗笺\n");

  // An entry the page made itself and sends again under its own id keeps
  // the line it got.
  auto once = doc::apply_entries("a\n", std::vector{entry("a", {}, {}, doc::read_entries("a\n")[0].id),
                                                    entry("b", {}, {}, "page-id")})
                  .value();
  EXPECT_EQ(once, "a\nb\n");
  auto twice = doc::apply_entries(once, std::vector{entry("b", {}, {}, "page-id"), entry("c", {}, {}, "page-id-2")});
  EXPECT_EQ(twice.value(), "b\nc\n");

  // Of two equal lines the one removed goes.
  auto repeated = doc::read_entries("a\nb\na\n");
  EXPECT_EQ(doc::apply_entries("a\nb\na\n", std::vector{repeated[1], repeated[2]}).value(), "b\na\n");

  EXPECT_EQ(doc::apply_entries("", {}).value(), "");
  EXPECT_EQ(doc::apply_entries("Plinva", std::vector{entry("GPT")}).value(), "GPT\n");
}

TEST(DictionaryDocument, RefusesAnEntryThatCannotBeOneLine) {
  const std::string stored = "Plinva\n";
  struct Case {
    DictionaryEntry entry;
    std::string error;
  };
  const Case cases[] = {
      {entry("  "), std::string(edition::text("词典中的词语不能为空", "A dictionary term cannot be empty"))},
      {entry("two\nlines"), std::string(edition::text("词典条目不能换行", "A dictionary entry must fit on one line"))},
      {entry("a", "b\rc"), std::string(edition::text("词典条目不能换行", "A dictionary entry must fit on one line"))},
      {entry("a", std::nullopt, "x\ny"), std::string(edition::text("词典条目不能换行", "A dictionary entry must fit on one line"))},
      {entry("# heading"), std::string(edition::text("词语不能以“#”开头", "A dictionary term cannot start with “#”"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto applied = doc::apply_entries(stored, std::vector{doc::read_entries(stored)[0], c.entry});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.error);
  }
}

TEST(DictionaryDocument, MergingAddsOnlyWhatTheDocumentLacks) {
  const std::string stored = "# 2026-12-16\nPlinva\nk8s → Kubernetes\n";
  EXPECT_EQ(doc::merge_entries(stored, std::vector{entry("Plinva"), entry("k8s", "Kubernetes"), entry("GPT"),
                                                   entry("GPT"), entry("  "), entry("a\nb", "c")}),
            stored + "GPT\na b → c\n");
  EXPECT_EQ(doc::merge_entries("", std::vector{entry("Plinva"), entry("k8s", "Kubernetes", "cluster")}),
            "Plinva\nk8s → Kubernetes（cluster）\n");
  EXPECT_EQ(doc::merge_entries(stored, {}), stored);
}

// The stored document is read as the rest of the memory tree is: a link in
// place of the file, or of the memory folder, is never followed.
TEST(DictionaryDocument, StoredEntriesAreReadWithoutFollowingALink) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const fs::path config = dir.path() / "config";
  const fs::path memory = memory::storage::memory_dir(config);
  const fs::path outside = dir.path() / "outside.md";
  std::ofstream(outside) << "secret\n";

  auto missing = doc::read_stored_entries(config);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_TRUE(missing->empty()) << "no document yet is an empty list";

  fs::create_directories(memory);
  std::ofstream(memory / "dictionary.md") << "Plinva\nk8s → Kubernetes\n";
  auto stored = doc::read_stored_entries(config);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].replacement, "Kubernetes");

  fs::remove(memory / "dictionary.md");
  fs::create_symlink(outside, memory / "dictionary.md");
  auto linked = doc::read_stored_entries(config);
  EXPECT_FALSE(linked) << "a linked document is refused, not read";

  fs::remove(memory / "dictionary.md");
  fs::remove(memory);
  fs::create_directories(dir.path() / "elsewhere");
  fs::copy_file(outside, dir.path() / "elsewhere" / "dictionary.md");
  fs::create_symlink(dir.path() / "elsewhere", memory);
  auto through_folder = doc::read_stored_entries(config);
  EXPECT_FALSE(through_folder && !through_folder->empty()) << "nothing is read through a linked memory folder";
}

// Learning's change of the stored document and a read, change and write
// under the slot's lock (the way the old preference is moved into the style)
// hold the one lock of the program's core documents: made at the same moment,
// neither loses a line of the other's.
TEST(DictionaryDocument, ChangesThroughTwoWaysAtTheSameMomentLoseNoLine) {
  namespace storage = memory::storage;
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  test_support::empty_directory(*dir);
  storage::CoreDocumentLocks locks;
  constexpr int kEach = 20;
  std::thread learning([&] {
    for (int i = 0; i < kEach; ++i) {
      auto changed = doc::update_stored_document(
          locks, *dir, [i](std::string_view current) -> Result<std::optional<std::string>> {
            return std::optional<std::string>(std::string(current) + "learned " + std::to_string(i) + "\n");
          });
      EXPECT_TRUE(changed) << changed.error();
    }
  });
  for (int i = 0; i < kEach; ++i) {
    std::lock_guard lock(locks.of(storage::MemoryType::Dictionary));
    auto file = storage::load_core_memory(storage::MemoryType::Dictionary);
    EXPECT_TRUE(file) << file.error();
    if (!file) continue;
    auto saved = storage::save_core_memory_content(locks, storage::MemoryType::Dictionary,
                                                   file->content + "typed " + std::to_string(i) + "\n");
    EXPECT_TRUE(saved) << saved.error();
  }
  learning.join();
  std::ifstream stored(storage::memory_dir(*dir) / "dictionary.md");
  std::set<std::string> lines;
  for (std::string line; std::getline(stored, line);) lines.insert(line);
  EXPECT_EQ(lines.size(), 2u * kEach);
}

}  // namespace
