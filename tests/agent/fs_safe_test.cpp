#include "agent/fs_safe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace safe = agent::fs_safe;
using Kind = safe::SafeOpenError::Kind;
using test_support::slurp;

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FsSafe : public ::testing::Test {
 protected:
  test_support::TempDir dir;
};

TEST_F(FsSafe, LinkAtTheLastComponentIsRefusedByEveryOperation) {
  put(dir / "real.md", "secret");
  fs::create_symlink(dir / "real.md", dir / "link.md");
  EXPECT_EQ(safe::read_file_safe(dir / "link.md").error->message(), "symlink not allowed");
  EXPECT_EQ(safe::write_file_safe(dir / "link.md", "x").error->kind, Kind::Symlink);
  EXPECT_EQ(safe::delete_file_safe(dir / "link.md").error->kind, Kind::Symlink);
  EXPECT_EQ(slurp(dir / "real.md"), "secret");
  EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
}

TEST_F(FsSafe, LinkInAParentFolderIsFollowed) {
  fs::create_directory(dir / "real");
  put(dir / "real" / "a.md", "hello");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  auto read = safe::read_file_to_string_safe(dir / "alias" / "a.md");
  ASSERT_TRUE(read) << read.error->message();
  EXPECT_EQ(*read, "hello");
  auto written = safe::write_file_safe(dir / "alias" / "b.md", "new");
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, fs::canonical(dir.path()) / "real" / "b.md");
}

TEST_F(FsSafe, DirectoriesAndPipesAreNotRegularFilesAndAPipeNeverBlocks) {
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    EXPECT_EQ(safe::read_file_safe(dir / name).error->message(), "not a regular file") << name;
    EXPECT_EQ(safe::write_file_safe(dir / name, "x").error->kind, Kind::NotRegularFile) << name;
  }
  EXPECT_EQ(safe::delete_file_safe(dir / "folder").error->kind, Kind::NotRegularFile);
}

TEST_F(FsSafe, MissingFilesAreNotFoundForReadAndDeleteAndCreatedByWrite) {
  EXPECT_EQ(safe::read_file_safe(dir / "none").error->message(), "file not found");
  EXPECT_EQ(safe::delete_file_safe(dir / "none").error->kind, Kind::NotFound);
  EXPECT_EQ(safe::read_file_safe(dir / "no-dir" / "x").error->kind, Kind::NotFound);
  ASSERT_TRUE(safe::write_file_safe(dir / "none", "made"));
  EXPECT_EQ(slurp(dir / "none"), "made");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"none"});  // no temporary file left behind
}

TEST_F(FsSafe, WriteReplacesTheWholeFileAndKeepsItsPermissions) {
  put(dir / "note.md", "a much longer old content");
  ::chmod((dir / "note.md").c_str(), 0640);
  ASSERT_TRUE(safe::write_file_safe(dir / "note.md", "short"));
  EXPECT_EQ(slurp(dir / "note.md"), "short");
  struct stat status {};
  ::stat((dir / "note.md").c_str(), &status);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"note.md"});
}

// The temporary file beside the target must fit the folder's name limit for
// every name the folder accepts, the longest ones included.
TEST_F(FsSafe, WriteWorksForTheLongestLegalNames) {
  std::string cjk;
  for (int i = 0; i < 81; ++i) cjk += "\u6587";  // 81 characters of three bytes
  const std::vector<std::string> names = {std::string(252, 'a') + ".md", cjk + ".md", std::string(255, 'b')};
  for (const auto& name : names) {
    SCOPED_TRACE(name.size());
    ASSERT_LE(name.size(), 255u);
    put(dir / name, "old");
    auto written = safe::write_file_safe(dir / name, "new");
    ASSERT_TRUE(written) << written.error->message();
    EXPECT_EQ(slurp(dir / name), "new");
    auto created = safe::write_file_safe(dir / ("x" + name.substr(1)), "fresh");
    ASSERT_TRUE(created) << created.error->message();
  }
  EXPECT_EQ(names_in(dir.path()).size(), 2 * names.size()) << "no temporary file is left behind";
}

TEST_F(FsSafe, HardLinkedTargetIsRefusedAndLeftWhole) {
  put(dir / "note.md", "shared");
  fs::create_hard_link(dir / "note.md", dir / "other.md");
  auto written = safe::write_file_safe(dir / "note.md", "changed");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error->message(), "hard-linked file not allowed");
  EXPECT_EQ(slurp(dir / "other.md"), "shared");
  EXPECT_EQ(slurp(dir / "note.md"), "shared");
}

TEST_F(FsSafe, SizeCapRefusesOneByteMore) {
  constexpr std::uint64_t kCap = 5 * 1024 * 1024;
  put(dir / "big", std::string(kCap + 1, 'a'));
  auto capped = safe::read_file_safe(dir / "big", kCap);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error->message(), fmt::format("file too large: {} bytes (max {})", kCap + 1, kCap));
  EXPECT_TRUE(safe::read_file_safe(dir / "big", kCap + 1));
  EXPECT_TRUE(safe::read_file_safe(dir / "big"));
}

TEST_F(FsSafe, InvalidUtf8ReadAsTextIsAnInvalidPath) {
  put(dir / "bin", std::string("ok\xff\xfe", 4));
  auto text = safe::read_file_to_string_safe(dir / "bin");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error->kind, Kind::InvalidPath);
  EXPECT_TRUE(text.error->message().starts_with("invalid path: not utf-8: ")) << text.error->message();
  EXPECT_TRUE(safe::read_file_safe(dir / "bin"));
}

TEST_F(FsSafe, AFileSwappedBeforeTheOpenIsAnIdentityChange) {
  put(dir / "note.md", "checked");
  put(dir / "swap.md", "swapped in");
  auto swap = [&](const fs::path&) { fs::rename(dir / "swap.md", dir / "note.md"); };
  auto read = safe::read_file_safe(dir / "note.md", std::nullopt, {}, swap);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error->message(), "path identity changed during open (possible TOCTOU)");
}

TEST_F(FsSafe, AWriteRacedByASwapLeavesTheSwappedFileAndNoTemporary) {
  put(dir / "note.md", "checked");
  put(dir / "swap.md", "swapped in");
  auto swap = [&](const fs::path&) { fs::rename(dir / "swap.md", dir / "note.md"); };
  auto written = safe::write_file_safe(dir / "note.md", "mine", {}, swap);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error->kind, Kind::IdentityChanged);
  EXPECT_EQ(slurp(dir / "note.md"), "swapped in");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"note.md"});
}

TEST_F(FsSafe, AWriteRacedByALinkNeverWritesThroughIt) {
  put(dir / "outside", "untouched");
  auto link = [&](const fs::path& target) { fs::create_symlink(dir / "outside", target); };
  auto written = safe::write_file_safe(dir / "new.md", "mine", {}, link);
  ASSERT_FALSE(written);
  EXPECT_EQ(slurp(dir / "outside"), "untouched");
}

TEST_F(FsSafe, AFolderLinkInsideTheRootsCannotLeadOutside) {
  fs::create_directories(dir / "memory");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "memory" / "escape");
  const safe::Roots roots = safe::sandbox_roots(dir.path());
  auto written = safe::write_file_safe(dir / "memory" / "escape" / "x.md", "out", roots);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error->message(), "path outside the sandbox roots");
  EXPECT_FALSE(fs::exists(dir / "elsewhere" / "x.md"));
  put(dir / "elsewhere" / "y.md", "y");
  EXPECT_EQ(safe::read_file_safe(dir / "memory" / "escape" / "y.md", std::nullopt, roots).error->kind,
            Kind::OutsideRoots);
  EXPECT_EQ(safe::delete_file_safe(dir / "memory" / "escape" / "y.md", roots).error->kind, Kind::OutsideRoots);
  EXPECT_TRUE(safe::write_file_safe(dir / "memory" / "in.md", "in", roots));
  EXPECT_EQ(safe::canonical_target(dir / "memory", roots).error->kind, Kind::OutsideRoots);  // the root itself
}

// The folder checked is the folder changed: one renamed away and replaced by
// a link after the checks takes the deletion with it, never to the link's
// target.
TEST_F(FsSafe, ADeletionRacedByAFolderSwapNeverReachesWhatTheLinkLeadsTo) {
  fs::create_directories(dir / "memory" / "knowledge");
  fs::create_directories(dir / "elsewhere");
  put(dir / "memory" / "knowledge" / "x.md", "checked");
  put(dir / "elsewhere" / "x.md", "outside");
  auto swap = [&](const fs::path&) {
    fs::rename(dir / "memory" / "knowledge", dir / "memory" / "moved");
    fs::create_directory_symlink(dir / "elsewhere", dir / "memory" / "knowledge");
  };
  auto removed =
      safe::delete_file_safe(dir / "memory" / "knowledge" / "x.md", safe::sandbox_roots(dir.path()), swap);
  ASSERT_TRUE(removed) << removed.error->message();
  EXPECT_EQ(slurp(dir / "elsewhere" / "x.md"), "outside");
  EXPECT_FALSE(fs::exists(dir / "memory" / "moved" / "x.md"));
}

// The caller's check sees where the change lands, whatever name led there,
// and its refusal leaves everything as it was.
TEST_F(FsSafe, ThePlaceCheckJudgesTheFolderTheChangeLandsIn) {
  fs::create_directories(dir / "guarded");
  fs::create_directories(dir / "open");
  put(dir / "guarded" / "key", "key");
  fs::create_directory_symlink(dir / "guarded", dir / "alias");
  const fs::path guarded = fs::canonical(dir / "guarded");
  std::vector<fs::path> judged;
  safe::PlaceCheck check = [&](const fs::path& at) -> std::expected<void, std::string> {
    judged.push_back(at);
    if (at.parent_path() == guarded) return std::unexpected(std::string("guarded place"));
    return {};
  };
  auto written = safe::write_file_safe(dir / "alias" / "key", "evil", {}, {}, check);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error->kind, Kind::Refused);
  EXPECT_EQ(written.error->message(), "guarded place");
  auto removed = safe::delete_file_safe(dir / "alias" / "key", {}, {}, check);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error->message(), "guarded place");
  EXPECT_EQ(slurp(dir / "guarded" / "key"), "key");
  EXPECT_EQ(names_in(dir / "guarded"), std::vector<std::string>{"key"});
  EXPECT_EQ(judged, (std::vector<fs::path>{guarded / "key", guarded / "key"}));
  ASSERT_TRUE(safe::write_file_safe(dir / "open" / "note", "fine", {}, {}, check));
  EXPECT_EQ(slurp(dir / "open" / "note"), "fine");
}

TEST_F(FsSafe, TargetsWithoutAFileNameAreInvalid) {
  EXPECT_EQ(safe::canonical_target("").error->message(), "invalid path: empty path");
  EXPECT_EQ(safe::canonical_target("/").error->message(), "invalid path: no parent directory");
  EXPECT_EQ(safe::canonical_target(dir / "a" / "..").error->message(), "invalid path: no file name");
}

TEST_F(FsSafe, DeleteRemovesARegularFile) {
  put(dir / "gone.md", "x");
  auto removed = safe::delete_file_safe(dir / "gone.md");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(fs::exists(dir / "gone.md"));
}

}  // namespace
