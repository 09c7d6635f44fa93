#include "agent/tools/list_files.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace {

namespace lf = agent::tools::list_files;
namespace fs = std::filesystem;
using nlohmann::json;

struct ListFiles : ::testing::Test {
  void SetUp() override { context.data_dir = dir.path(); }
  Result<agent::types::ToolResult> run(json arguments) {
    return lf::ListFilesTool().execute(std::move(arguments), context, {});
  }
  test_support::TempDir dir;
  agent::types::ToolContext context;
};

TEST(ListFilesRoot, MemoryRootForms) {
  for (const char* yes : {"memory", "memory/", "Memory//", "memory/.", "memory\\", " MEMORY// "})
    EXPECT_TRUE(lf::is_memory_root(yes)) << yes;
  for (const char* no : {"./memory", "memory/knowledge", "memo"}) EXPECT_FALSE(lf::is_memory_root(no)) << no;
}

TEST_F(ListFiles, SummaryListingsAndRefusals) {
  auto summary = run(json::object());
  EXPECT_EQ(summary->output, "Workspace root:\n  memory/  (empty)\n  skills/  (empty)\n");
  EXPECT_EQ(run({{"path", 5}})->title, "workspace");
  fs::create_directories(dir.path() / "memory/knowledge/assets");
  std::ofstream(dir.path() / "memory/knowledge/About Me.md") << std::string(1234, 'x');
  std::ofstream(dir.path() / "memory/knowledge/b.md") << "b";
  std::ofstream(dir.path() / "memory/knowledge/A.md") << "a";
  auto listing = run({{"path", "memory/knowledge"}});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->output,
            "memory/knowledge:\n  A.md  (1 bytes)\n  About Me.md  (1234 bytes)\n  assets/\n  b.md  (1 bytes)");
  EXPECT_EQ(run({})->output, "Workspace root:\n  memory/  (1 items)\n  skills/  (empty)\n");
  EXPECT_TRUE(run({{"path", "skills/voice_assistant/missing"}})->output.ends_with("(directory does not exist)"));
  EXPECT_EQ(run({{"path", "memory/knowledge/A.md"}}).error(), "'memory/knowledge/A.md' is not a directory");
  EXPECT_EQ(run({{"path", "/tmp"}}).error(),
            "list_files does not enumerate host paths. Use `shell` instead: `ls -la /tmp` (macOS/Linux) or `dir /tmp` "
            "(Windows).");
  EXPECT_EQ(run({{"path", "config"}}).error(),
            "Cannot list 'config'. Use memory/ or skills/ for application data, or shell commands for host directories.");
  EXPECT_TRUE(run({{"path", "memory/../x"}}).error().starts_with("Path traversal"));
}

// The folder listed is the folder checked: one swapped for a link to a
// folder elsewhere after the check still lists what it held.
TEST_F(ListFiles, AFolderSwappedForALinkAfterTheCheckListsWhatItHeld) {
  fs::create_directories(dir.path() / "memory/knowledge");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "memory/knowledge/mine.md") << "m";
  std::ofstream(dir.path() / "elsewhere/id_rsa") << "key";
  context.file_race = [&](const fs::path&) {
    fs::rename(dir.path() / "memory/knowledge", dir.path() / "memory/moved");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "memory/knowledge");
  };
  auto listing = run({{"path", "memory/knowledge"}});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->output, "memory/knowledge:\n  mine.md  (1 bytes)");
}

}  // namespace
