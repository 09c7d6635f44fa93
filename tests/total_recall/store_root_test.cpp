// What the store remembers of a folder's files between calls: a file is read
// again only when its stamp changed, a folder whose entries changed is
// stamped again, a folder left alone long enough is trusted as it is (its
// writers in place report themselves), and a cleared store forgets it all.
#include "total_recall/store_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using total_recall::FolderSummaries;

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces a file as the store's writers do: a new file renamed over it.
void replace(const fs::path& path, std::string_view text) {
  write(path.string() + ".new", text);
  fs::rename(path.string() + ".new", path);
}

class Summaries : public ::testing::Test {
 protected:
  // The summary of a file is its size; every read is counted.
  Result<const FolderSummaries<std::size_t>::Entries*> refresh(bool trust, std::int64_t now) {
    return summaries_.refresh(
        dir_.path(), trust, [](std::string_view name) { return name.ends_with(".txt"); },
        [&](const fs::path& p) -> Result<std::size_t> {
          ++reads_[p.filename().string()];
          return static_cast<std::size_t>(fs::file_size(p));
        },
        now);
  }
  // Well after the folder's last change, or right at it.
  std::int64_t later() const { return total_recall::wall_clock_ns() + 10 * FolderSummaries<int>::kSettleNs; }
  std::int64_t now() const { return total_recall::wall_clock_ns(); }

  test_support::TempDir dir_;
  FolderSummaries<std::size_t> summaries_;
  std::map<std::string, int> reads_;
};

TEST_F(Summaries, AFileIsReadAgainOnlyWhenItChanged) {
  write(dir_.path() / "a.txt", "1");
  write(dir_.path() / "b.txt", "22");
  write(dir_.path() / "c.bin", "333");
  auto first = refresh(false, now());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)->size(), 2u);
  EXPECT_EQ(*(*first)->at("b.txt").summary, 2u);
  ASSERT_TRUE(refresh(false, now()));
  EXPECT_EQ(reads_, (std::map<std::string, int>{{"a.txt", 1}, {"b.txt", 1}}));
  // Replaced, appended to, made, removed.
  replace(dir_.path() / "a.txt", "4");
  std::ofstream(dir_.path() / "b.txt", std::ios::app) << "x";
  write(dir_.path() / "d.txt", "55555");
  fs::remove(dir_.path() / "c.bin");
  auto next = refresh(false, now());
  ASSERT_TRUE(next);
  EXPECT_EQ(reads_, (std::map<std::string, int>{{"a.txt", 2}, {"b.txt", 2}, {"d.txt", 1}}));
  EXPECT_EQ(*(*next)->at("b.txt").summary, 3u);
  fs::remove(dir_.path() / "d.txt");
  EXPECT_EQ((*refresh(false, now()))->count("d.txt"), 0u);
}

TEST_F(Summaries, AFolderLeftAloneIsTrustedUntilItsEntriesChangeOrAWriterForgetsAFile) {
  write(dir_.path() / "a.txt", "1");
  ASSERT_TRUE(refresh(true, now()));
  // Changed just before that pass: the folder's coarse times cannot tell a
  // change just after it, so the next pass stamps the files again.
  std::ofstream(dir_.path() / "a.txt", std::ios::app) << "x";
  EXPECT_EQ(*(*refresh(true, later()))->at("a.txt").summary, 2u);
  // Now settled: an append in place goes unseen until its writer reports it.
  std::ofstream(dir_.path() / "a.txt", std::ios::app) << "x";
  EXPECT_EQ(*(*refresh(true, later()))->at("a.txt").summary, 2u);
  auto stamp = total_recall::file_stamp(dir_.path() / "a.txt");
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(summaries_.known("a.txt", *stamp));
  summaries_.put("a.txt", *stamp, 3);
  EXPECT_EQ(summaries_.known("a.txt", *stamp).value_or(0), 3u);
  EXPECT_EQ(*(*refresh(true, later()))->at("a.txt").summary, 3u);
  EXPECT_EQ(reads_["a.txt"], 2);
  // A writer that cannot tell forgets: the next pass reads the file.
  std::ofstream(dir_.path() / "a.txt", std::ios::app) << "x";
  summaries_.forget("a.txt");
  EXPECT_EQ(*(*refresh(true, later()))->at("a.txt").summary, 4u);
  // A new entry changes the folder.
  write(dir_.path() / "b.txt", "22");
  EXPECT_EQ((*refresh(true, later()))->size(), 2u);
  // Without trust every pass stamps the files.
  std::ofstream(dir_.path() / "a.txt", std::ios::app) << "x";
  EXPECT_EQ(*(*refresh(false, later()))->at("a.txt").summary, 5u);
}

TEST_F(Summaries, AClearedStoreAndAMissingFolderForgetEverything) {
  write(dir_.path() / "a.txt", "1");
  ASSERT_TRUE(refresh(true, later()));
  ASSERT_TRUE(refresh(true, later()));
  EXPECT_EQ(reads_["a.txt"], 1);
  total_recall::note_store_cleared();
  ASSERT_TRUE(refresh(true, later()));
  EXPECT_EQ(reads_["a.txt"], 2);
  fs::remove_all(dir_.path());
  auto none = refresh(true, later());
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
}

}  // namespace

namespace store_files {

// A store file's write, removal and move aside, on a plain folder, below a
// folder that is a link and under a name that is a link (to a file outside
// or to nothing): only the plain one is done, and nothing outside changes.
TEST(TotalRecallStoreFiles, AreDoneOnlyWhereNoLinkStandsOnTheWayOrUnderTheName) {
  test_support::TempDir dir;
  const fs::path root = total_recall::total_recall_root(dir.path());
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write(outside / "f.json", "theirs");
  fs::create_directories(root / "plain");
  fs::create_directory_symlink(outside, root / "linked");
  fs::create_symlink(outside / "f.json", root / "plain" / "to-theirs.json");
  fs::create_symlink(outside / "none.json", root / "plain" / "to-nothing.json");
  struct Case {
    fs::path path;
    bool done;
  };
  const Case cases[] = {{root / "plain" / "f.json", true},
                        {root / "new" / "deeper" / "f.json", true},
                        {root / "linked" / "f.json", false},
                        {root / "plain" / "to-theirs.json", false},
                        {root / "plain" / "to-nothing.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto written = total_recall::write_store_file(c.path, "ours");
    EXPECT_EQ(written.has_value(), c.done) << (written ? "" : written.error());
    if (!c.done) {
      EXPECT_NE(written.error().find("link"), std::string::npos) << written.error();
    }
    auto moved = total_recall::move_store_file_aside(c.path, c.path.filename().string() + ".aside");
    EXPECT_EQ(moved.has_value(), c.done);
    auto removed = total_recall::remove_store_file(c.path.string() + ".aside");
    EXPECT_EQ(removed.has_value() && *removed, c.done);
    if (c.done) {
      EXPECT_FALSE(fs::exists(c.path));
      EXPECT_FALSE(fs::exists(c.path.string() + ".aside"));
      EXPECT_EQ(*total_recall::remove_store_file(c.path), false);
    } else {
      EXPECT_FALSE(total_recall::remove_store_file(c.path));
    }
  }
  EXPECT_TRUE(fs::is_symlink(root / "plain" / "to-nothing.json"));
  EXPECT_TRUE(fs::is_symlink(root / "plain" / "to-theirs.json"));
  EXPECT_EQ(test_support::slurp(outside / "f.json"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::lstat((root / "new" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The unsynced write of a cache is the same write.
  ASSERT_TRUE(total_recall::write_store_file(root / "plain" / "c.ids", "cache", total_recall::StoreSync::Unsynced));
  EXPECT_EQ(test_support::slurp(root / "plain" / "c.ids"), "cache");
  EXPECT_FALSE(total_recall::write_store_file(root / "linked" / "c.ids", "cache", total_recall::StoreSync::Unsynced));
}

}  // namespace store_files
