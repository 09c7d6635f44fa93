// The start-up migrations of the memory folder.
#include "memory/migration.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "memory/maintenance.hpp"
#include "memory_fixture.hpp"

namespace {

using namespace memory::migration;

class MemoryMigrationTest : public MemoryTest {};

TEST_F(MemoryMigrationTest, DictionaryJsonBecomesTheDictionarySlot) {
  put("dictionary.json",
      R"([{"id":"1","term":"Plinva"},{"id":"2","term":"k8s","replacement":"Kubernetes","note":"cluster"},)"
      R"({"id":"3","term":"GPT","replacement":"","note":""}])");
  logging::Capture capture;
  run_startup_migration();
  EXPECT_EQ(read("memory/dictionary.md"), "Plinva\nk8s → Kubernetes（cluster）\nGPT\n");
  EXPECT_EQ(mode_of(path("memory/dictionary.md")), 0600u);
  EXPECT_FALSE(exists("dictionary.json"));
  EXPECT_TRUE(exists("dictionary.json.bak"));
  EXPECT_TRUE(capture.contains("Dictionary migration completed successfully"));
}

TEST_F(MemoryMigrationTest, AnExistingSlotGainsTheSavedEntriesItLacksAndKeepsItsOwnLines) {
  put("memory/dictionary.md", "# 2026-12-16\nmine\nk8s → Kubernetes\n");
  // What the settings page of an older program saved after the slot was made.
  put("dictionary.json",
      R"([{"id":"1","term":"newer"},{"id":"2","term":"k8s","replacement":"Kubernetes"},)"
      R"({"id":"3","term":"two\nlines","note":"from the page"}])");
  logging::Capture kept;
  migrate_dictionary(root_);
  EXPECT_EQ(read("memory/dictionary.md"), "# 2026-12-16\nmine\nk8s → Kubernetes\nnewer\ntwo lines（from the page）\n");
  EXPECT_FALSE(exists("dictionary.json"));
  EXPECT_EQ(read("dictionary.json.bak"), R"([{"id":"1","term":"newer"},{"id":"2","term":"k8s","replacement":"Kubernetes"},)"
                                         R"({"id":"3","term":"two\nlines","note":"from the page"}])");
  EXPECT_TRUE(kept.contains("Dictionary migration completed successfully"));

  // Nothing new: the document stays as it is.
  put("dictionary.json", R"([{"id":"1","term":"mine"}])");
  migrate_dictionary(root_);
  EXPECT_EQ(read("memory/dictionary.md"), "# 2026-12-16\nmine\nk8s → Kubernetes\nnewer\ntwo lines（from the page）\n");
  EXPECT_FALSE(exists("dictionary.json"));
}

TEST_F(MemoryMigrationTest, AnUnreadableDictionaryFileStaysWhereItIs) {
  for (bool with_slot : {false, true}) {
    SCOPED_TRACE(with_slot);
    std::filesystem::remove(path("memory/dictionary.md"));
    if (with_slot) put("memory/dictionary.md", "mine\n");
    put("dictionary.json", "not json");
    logging::Capture capture;
    migrate_dictionary(root_);
    EXPECT_EQ(read("dictionary.json"), "not json");
    EXPECT_EQ(exists("memory/dictionary.md"), with_slot);
    if (with_slot) EXPECT_EQ(read("memory/dictionary.md"), "mine\n");
    EXPECT_TRUE(capture.contains("Dictionary migration failed: "));
  }
}

// A stat that fails for another reason than "no such file" is a failure the
// migration reports, never "absent": the legacy file is not skipped in
// silence and the document is not written over as if it were new.
TEST_F(MemoryMigrationTest, APathThatCannotBeCheckedIsNeitherSkippedNorTakenAsAbsent) {
  put("dictionary.json", R"([{"id":"1","term":"Plinva"}])");
  std::filesystem::remove_all(path("memory"));
  // A link to itself: every stat through it fails with "too many levels of links".
  std::filesystem::create_symlink("memory", path("memory"));
  std::filesystem::create_symlink("loop", path("loop"));
  struct Case {
    const char* name;
    std::filesystem::path config_dir;
  };
  const Case cases[] = {
      {"the legacy file", path("loop") / "inner"},
      {"the document", root_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    migrate_dictionary(c.config_dir);
    EXPECT_TRUE(capture.contains("Dictionary migration failed: Cannot check ")) << c.name;
    EXPECT_FALSE(capture.contains("No legacy dictionary.json found")) << c.name;
    EXPECT_EQ(read("dictionary.json"), R"([{"id":"1","term":"Plinva"}])");
    EXPECT_FALSE(exists("dictionary.json.bak"));
  }
}

TEST_F(MemoryMigrationTest, AttachmentsMoveFirstAndFailuresOnlyLog) {
  put("memory/knowledge/.assets/a.txt", "a");
  put("memory/knowledge/Note.md", "[a](./.assets/a.txt)\n");
  logging::Capture capture;
  run_startup_migration();
  EXPECT_TRUE(capture.contains("[Migration] Knowledge attachments moved to assets: 1 file(s), 1 note(s) updated"));
  EXPECT_EQ(read("memory/knowledge/Note.md"), "[a](./assets/a.txt)\n");

  put("memory/knowledge/.assets/b.txt", "new");
  put("memory/knowledge/assets/b.txt", "old");
  logging::Capture again;
  run_startup_migration();
  EXPECT_TRUE(again.contains("[Migration] 1 legacy knowledge attachment entry/entries remain because they could not be "
                             "moved without overwrite"));

  std::filesystem::remove_all(path("memory/knowledge/.assets"));
  put("memory/knowledge/.assets", "not a folder");
  logging::Capture failed;
  run_startup_migration();
  EXPECT_TRUE(failed.contains("[Migration] Knowledge attachment directory migration failed; legacy data was retained"));
}

TEST_F(MemoryMigrationTest, LegacyCoreBackupNames) {
  put("memory/style.12.backup.md", "");
  put("memory/style.+7.backup.md", "");
  put("memory/style.x.backup.md", "");
  put("memory/style.12.md", "");
  std::vector<std::uint64_t> numbers;
  for (const auto& entry : std::filesystem::directory_iterator(path("memory"))) {
    if (auto parsed = parse_legacy_core_backup_entry(entry, "style.")) numbers.push_back(parsed->number);
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{7, 12}));
}

TEST_F(MemoryMigrationTest, MaintenanceSeedsAlwaysLoadedNotesOnce) {
  EXPECT_TRUE(memory::startup_maintenance(root_));
  EXPECT_TRUE(exists("memory/knowledge/About Me.md"));
  EXPECT_TRUE(exists("memory/knowledge/FAQ.md"));
  put("memory/knowledge/FAQ.md", "Q: A");
  EXPECT_FALSE(memory::startup_maintenance(root_));
  EXPECT_EQ(read("memory/knowledge/FAQ.md"), "Q: A");
}

}  // namespace
