#include "base/fs_util.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <future>

#include "support/temp_dir.hpp"

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

TEST(AtomicWrite, ReplacesContentWithOwnerOnlyModeAndNoLeftovers) {
  test_support::TempDir dir;
  auto target = dir / "config.json";
  ASSERT_TRUE(fs_util::atomic_write(target, "old"));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(fs_util::atomic_write(target, "new content"));
  EXPECT_EQ(test_support::slurp(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicWrite, FailedWriteLeavesOldFileIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  test_support::TempDir dir;
  auto target = dir / "data.json";
  ASSERT_TRUE(fs_util::atomic_write(target, "precious"));
  ::chmod(dir.path().c_str(), 0500);
  auto r = fs_util::atomic_write(target, "replacement");
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(test_support::slurp(target), "precious");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicWrite, RenameFailureRemovesTemporaryAndKeepsTarget) {
  // A directory in the target's place makes the final rename fail even for root.
  test_support::TempDir dir;
  auto target = dir / "blocked";
  std::filesystem::create_directories(target / "inner");
  auto r = fs_util::atomic_write(target, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot replace"), std::string::npos) << r.error();
  EXPECT_TRUE(std::filesystem::is_directory(target / "inner"));
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicWrite, MissingParentDirectoryIsAClearError) {
  test_support::TempDir dir;
  auto r = fs_util::atomic_write(dir / "missing" / "x.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("does not exist"), std::string::npos) << r.error();
}

TEST(PrivateFiles, DirectoriesAre0700AndFiles0600) {
  test_support::TempDir dir;
  auto nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(fs_util::create_private_dir(nested));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(nested), 0700u);
  ::chmod(nested.c_str(), 0755);
  ASSERT_TRUE(fs_util::create_private_dir(nested));
  EXPECT_EQ(mode_of(nested), 0700u);

  auto file = dir / "new" / "secret.txt";
  ASSERT_TRUE(fs_util::write_private_file(file, "s"));
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(PrivateFiles, CreatingADirectoryOverAFileFails) {
  test_support::TempDir dir;
  ASSERT_TRUE(fs_util::atomic_write(dir / "plain", "x"));
  EXPECT_FALSE(fs_util::create_private_dir(dir / "plain"));
  EXPECT_FALSE(fs_util::create_private_dir(dir / "plain" / "sub"));
}

TEST(ReadFile, OnlyAMissingFileIsAbsent) {
  test_support::TempDir dir;
  auto missing = fs_util::read_file_if_exists(dir / "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(fs_util::atomic_write(dir / "yes", "abc"));
  auto present = fs_util::read_file_if_exists(dir / "yes");
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, "abc");

  // A directory cannot be read as a file: that is an error, not "missing".
  auto unreadable = fs_util::read_file_if_exists(dir.path());
  EXPECT_FALSE(unreadable);
  EXPECT_FALSE(fs_util::read_file(dir / "nope"));
}

// A FIFO under a file's name (nobody writing to it) must not hold the reader:
// it is refused at once as not a regular file.
TEST(ReadFile, AFifoIsRefusedAtOnceInsteadOfWaitedFor) {
  test_support::TempDir dir;
  const auto fifo = dir / "note.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return fs_util::read_file(fifo); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked open go, so that the test ends with its failure.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "the read waited for a writer";
  }
  auto result = reading.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot read " + fifo.string() + ": not a regular file");
}

TEST(ReadFile, TextThatIsNotWellFormedUtf8IsAReadError) {
  test_support::TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"plain ascii", true},
      {"\xC3\xA4 \xE6\x9C\x97 \xF0\x9F\x98\x80", true},  // two, three and four bytes
      {"Mikrofon \xE4", false},                          // Latin-1
      {"\xC0\xAF", false},                               // overlong
      {"\xED\xA0\x80", false},                           // surrogate
      {"\xF4\x90\x80\x80", false},                       // past U+10FFFF
      {"\xE6\x9C", false},                               // cut short
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(fs_util::atomic_write(dir / "t.json", text));
    auto read = fs_util::read_text_file_if_exists(dir / "t.json");
    ASSERT_EQ(static_cast<bool>(read), valid);
    if (valid) {
      EXPECT_EQ(**read, text);
    } else {
      EXPECT_TRUE(read.error().ends_with(": stream did not contain valid UTF-8")) << read.error();
    }
  }
  auto missing = fs_util::read_text_file_if_exists(dir / "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(ReadFile, FileOverTheCapIsAClearReadErrorBeforeItIsRead) {
  test_support::TempDir dir;
  ASSERT_TRUE(fs_util::atomic_write(dir / "config.json", std::string(1000, ' ')));
  EXPECT_EQ(fs_util::read_file(dir / "config.json", 1000).value().size(), 1000u);
  auto refused = fs_util::read_text_file_if_exists(dir / "config.json", 999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot read " + (dir / "config.json").string() + ": file too large: 1000 bytes (at most 999)");
  // A file with no size of its own is held to the cap while it is read.
  auto endless = fs_util::read_file("/dev/zero", 100000);
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().starts_with("cannot read /dev/zero: file too large: ")) << endless.error();
}

TEST(ReplaceThroughTemp, WithoutOverwriteNeverReplacesAndCleansUp) {
  test_support::TempDir dir;
  auto target = dir / "note.md";
  ASSERT_TRUE(fs_util::replace_through_temp(dir / ".t1.tmp", target, "first", 0600, false));
  auto second = fs_util::replace_through_temp(dir / ".t2.tmp", target, "second", 0600, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().step, fs_util::ReplaceStep::Rename);
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(test_support::slurp(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
  ASSERT_TRUE(fs_util::replace_through_temp(dir / ".t3.tmp", target, "third", 0600));
  EXPECT_EQ(test_support::slurp(target), "third");
}

TEST(TempFiles, OnlyOurWritersLeftoversAreRemovedAndNoLinkIsFollowed) {
  test_support::TempDir dir;
  test_support::TempDir outside;
  namespace fs = std::filesystem;
  auto put = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(fs_util::write_private_file(path, "x"));
  };
  const char* ours[] = {".transcriptions.Ab3dE9.tmp", ".config.1a2b.tmp", ".config.backup.00ff00ff00ff00ff.tmp",
                        "memory/knowledge/.6f1c2a84-2b1e-4c7e-9a53-1f0b2c3d4e5f.tmp",
                        "skills/skills-state.json.0123456789abcdef.tmp"};
  const char* others[] = {"transcriptions.json", "notes.tmp", "a.0123456789abcdeg.tmp", "a.0123456789abcde.tmp",
                          ".tmp", "webview/.cache.tmp", "models/.tmp_sensevoice-small/part", "recordings/.x.wav.part"};
  for (const char* name : ours) put(dir / name);
  for (const char* name : others) put(dir / name);
  put(outside / ".theirs.tmp");
  fs::create_directory_symlink(outside.path(), dir / "linked");
  fs::create_symlink(outside / ".theirs.tmp", dir / ".link.tmp");

  EXPECT_EQ(fs_util::remove_temp_files(dir.path(), {"webview"}), std::size(ours));
  for (const char* name : ours) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const char* name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(outside / ".theirs.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.tmp"));
}

// Only the system's "no such entry" makes a removal a no-op; any other
// refusal stays a failure with its reason.
TEST(UnlinkBeneath, OnlyAMissingEntryIsAbsent) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  ASSERT_TRUE(fs_util::atomic_write(dir / "a" / "f", "x"));
  ASSERT_TRUE(fs_util::atomic_write(dir / "a" / "g", "x"));
  std::filesystem::create_directories(dir / "a" / "full" / "inside");
  struct Case {
    const char* relative;
    std::optional<bool> removed;  // none: a failure
  };
  const Case cases[] = {{"a/f", true}, {"a/f", false}, {"a/never", false}, {"gone/f", false}, {"a/full", std::nullopt}, {"a/g/x", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto removed = fs_util::unlink_beneath_if_exists(dir.path(), c.relative);
    ASSERT_EQ(removed.has_value(), c.removed.has_value()) << (removed ? "" : removed.error());
    if (removed) EXPECT_EQ(*removed, *c.removed);
  }
  EXPECT_FALSE(fs_util::unlink_beneath(dir.path(), "a/never"));
  EXPECT_TRUE(std::filesystem::exists(dir / "a" / "full" / "inside"));
}

// A rename beneath a folder moves the entry itself within its own folder;
// a link on the way stops it (a folder opened without following one is not
// one), and what the link leads to stays.
TEST(RenameBeneath, RenamesWithinItsFolderAndFollowsNoLinkOnTheWay) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "outside");
  ASSERT_TRUE(fs_util::atomic_write(dir / "a" / "f", "x"));
  ASSERT_TRUE(fs_util::atomic_write(dir / "outside" / "f", "theirs"));
  fs::create_directory_symlink(dir / "outside", dir / "link");
  fs::create_symlink(dir / "outside" / "f", dir / "a" / "named");
  struct Case {
    const char* relative;
    const char* new_name;
    int code;  // 0: renamed
  };
  const Case cases[] = {{"a/f", "f.old", 0},      {"a/f", "f.old", ENOENT},   {"link/f", "f.old", ENOTDIR},
                        {"a/f.old", "../f", EINVAL}, {"a/named", "named.old", 0}, {"gone/f", "f.old", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relative) + " -> " + c.new_name);
    int code = 0;
    auto renamed = fs_util::rename_beneath(dir.path(), c.relative, c.new_name, &code);
    EXPECT_EQ(renamed.has_value(), c.code == 0) << (renamed ? "" : renamed.error());
    EXPECT_EQ(code, c.code);
  }
  EXPECT_EQ(test_support::slurp(dir / "a" / "f.old"), "x");
  EXPECT_TRUE(fs::is_symlink(dir / "a" / "named.old"));
  EXPECT_EQ(test_support::slurp(dir / "outside" / "f"), "theirs");
  EXPECT_FALSE(fs::exists(dir / "outside" / "f.old"));
}

// An unsynced write beneath is the same write: through a temporary file,
// with the mode asked for, refusing a link on the way.
TEST(WriteBeneath, UnsyncedWritesTheSameFileAndRefusesALinkOnTheWay) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", dir / "link");
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync);
    ASSERT_TRUE(fs_util::write_beneath(dir.path(), "a/f", sync ? "synced" : "cache", 0600, true, sync));
    EXPECT_EQ(test_support::slurp(dir / "a" / "f"), sync ? "synced" : "cache");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "a" / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto refused = fs_util::write_beneath(dir.path(), "link/f", "x", 0600, true, sync);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOTDIR);
  }
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a"), fs::directory_iterator()), 1);
}

// A tree is removed through the folders as they are opened: a link met
// inside it or as the entry itself goes, what it leads to stays, and a link
// on the way to it stops the removal.
TEST(RemoveTreeBeneath, RemovesTheTreeButNothingALinkLeadsTo) {
  namespace fs = std::filesystem;
  test_support::TempDir dir;
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "keep");
  ASSERT_TRUE(fs_util::atomic_write(outside / "keep" / "f", "mine"));
  fs::create_directories(dir / "store" / "skill" / "deep" / "deeper");
  ASSERT_TRUE(fs_util::atomic_write(dir / "store" / "skill" / "SKILL.md", "x"));
  ASSERT_TRUE(fs_util::atomic_write(dir / "store" / "skill" / "deep" / "deeper" / "f", "x"));
  fs::create_directory_symlink(outside / "keep", dir / "store" / "skill" / "deep" / "to-outside");
  fs::create_symlink(outside / "keep" / "f", dir / "store" / "skill" / "file-link");
  fs::create_directory_symlink(outside, dir / "store" / "entry-link");
  fs::create_directory_symlink(outside, dir / "way");

  ASSERT_TRUE(fs_util::remove_tree_beneath(dir.path(), "store/skill"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "store" / "skill")));
  ASSERT_TRUE(fs_util::remove_tree_beneath(dir.path(), "store/entry-link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "store" / "entry-link")));
  EXPECT_FALSE(fs_util::remove_tree_beneath(dir.path(), "way/keep"));
  EXPECT_TRUE(fs_util::remove_tree_beneath(dir.path(), "store/never"));
  EXPECT_TRUE(fs_util::remove_tree_beneath(dir.path(), "gone/never"));
  EXPECT_EQ(test_support::slurp(outside / "keep" / "f"), "mine");
  EXPECT_EQ(entries_in(dir / "store"), 0u);
}
