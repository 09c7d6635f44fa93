// Attachments of the older layout move to the managed folder, and the links
// that point at them follow, on a fixture memory tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include "memory/assets.hpp"
#include "memory_fixture.hpp"

namespace {

using namespace memory::assets;

class LegacyMigrationTest : public MemoryTest {
 protected:
  void copy_fixture(const std::string& name) {
    std::filesystem::copy(std::string(PLINVA_TEST_FIXTURES_DIR) + "/memory/" + name, root_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
};

TEST_F(LegacyMigrationTest, MovesWhatItCanAndRewritesOnlyInlineLinks) {
  copy_fixture("legacy_attachments");
  std::string other_before = read("memory/knowledge/Other.md");
  auto report = migrate_legacy_knowledge_attachments(root_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (LegacyAttachmentMigrationReport{2, 1, 2}));

  EXPECT_EQ(read("memory/knowledge/assets/Plan A.pdf"), "%PDF-1.4 plan\n");
  EXPECT_EQ(mode_of(path("memory/knowledge/assets/Plan A.pdf")), 0600u);
  EXPECT_FALSE(exists("memory/knowledge/.assets/Plan A.pdf"));
  EXPECT_FALSE(exists("memory/knowledge/.assets/photo.png"));
  EXPECT_EQ(read("memory/knowledge/assets/taken.txt"), "already here\n");
  EXPECT_EQ(read("memory/knowledge/.assets/taken.txt"), "legacy copy\n");
  EXPECT_TRUE(exists("memory/knowledge/.assets/sub/inner.txt"));

  EXPECT_EQ(read("memory/knowledge/Project.md"),
            "---\n"
            "description: Links of every shape\n"
            "---\n"
            "# Project\n"
            "\n"
            "Plan: [Plan A](./assets/Plan%20A.pdf \"the plan\")\n"
            "Angle: [Plan A](<./assets/Plan%20A.pdf>)\n"
            "Picture: ![photo](./assets/photo.png)\n"
            "Escaped: [not \\](./.assets/photo.png) link](./assets/photo.png)\n"
            "Nested: [![photo](./assets/photo.png)](./assets/Plan%20A.pdf)\n"
            "Reference: [ref][r]\n"
            "Html: <img src=\"./.assets/photo.png\">\n"
            "Plain text ./.assets/photo.png\n"
            "Taken: [t](./.assets/taken.txt)\n"
            "\n"
            "[r]: ./.assets/photo.png\n");
  EXPECT_EQ(read("memory/knowledge/Other.md"), other_before);
  EXPECT_EQ(read("memory/knowledge/sub/Nested.md"), "[p](./.assets/photo.png)\n");
  EXPECT_EQ(read("memory/knowledge/Upper.MD"), "[p](./.assets/photo.png)\n");
  // The links left behind still resolve: a legacy reference finds the moved file.
  EXPECT_TRUE(resolve_knowledge_asset(root_, "./.assets/photo.png"));

  // A second run finds the same two entries again and changes nothing.
  auto again = migrate_legacy_knowledge_attachments(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (LegacyAttachmentMigrationReport{0, 0, 2}));
}

TEST_F(LegacyMigrationTest, LinksStayAndAnEmptyFolderIsRemoved) {
  put("memory/knowledge/.assets/real.txt", "r");
  ASSERT_EQ(::symlink("real.txt", path("memory/knowledge/.assets/link.txt").c_str()), 0);
  auto report = migrate_legacy_knowledge_attachments(root_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (LegacyAttachmentMigrationReport{1, 0, 1}));
  EXPECT_TRUE(exists("memory/knowledge/.assets/link.txt"));

  std::filesystem::remove(path("memory/knowledge/.assets/link.txt"));
  EXPECT_EQ(*migrate_legacy_knowledge_attachments(root_), (LegacyAttachmentMigrationReport{0, 0, 0}));
  EXPECT_FALSE(exists("memory/knowledge/.assets"));
  EXPECT_EQ(*migrate_legacy_knowledge_attachments(root_), (LegacyAttachmentMigrationReport{0, 0, 0}));
}

TEST_F(LegacyMigrationTest, LegacyFolderMustBeARealDirectory) {
  put("memory/knowledge/.assets", "a file");
  EXPECT_EQ(migrate_legacy_knowledge_attachments(root_).error(), "Legacy knowledge attachment path is not a real directory");
}

TEST_F(LegacyMigrationTest, PublishingNeverReplacesAFile) {
  put("legacy/a.txt", "new");
  put("managed/a.txt", "old");
  auto refused = publish_migrated_knowledge_attachment(path("legacy/a.txt"), path("managed/a.txt"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to publish a migrated knowledge attachment: File exists");
  EXPECT_EQ(read("managed/a.txt"), "old");
  EXPECT_TRUE(exists("legacy/a.txt"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("managed")), {}), 1);
  EXPECT_EQ(publish_migrated_knowledge_attachment(path("legacy/none.txt"), path("managed/b.txt")).error().rfind(
                "Failed to open a legacy knowledge attachment: ", 0),
            0u);
}

}  // namespace
