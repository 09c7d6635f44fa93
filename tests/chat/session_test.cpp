#include "chat/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace chat;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

int count_set_aside(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("current.json.unreadable-")) ++n;
  }
  return n;
}

TEST(ChatSession, NoFileGivesAnEmptySessionAndWritesNothing) {
  test_support::TempDir dir;
  auto loaded = session::load(dir.path());
  EXPECT_TRUE(loaded.session.messages.empty());
  EXPECT_EQ(loaded.session.session_id.size(), 36u);
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_FALSE(fs::exists(dir / "chat_sessions"));
}

TEST(ChatSession, SaveIsOwnerOnlyAndReadsBack) {
  test_support::TempDir dir;
  auto s = types::ChatSession::empty(5);
  types::ChatMessage m;
  m.id = "m";
  m.timestamp = 6;
  m.content.push_back({types::TextBlock{"hello"}});
  s.messages.push_back(m);
  ASSERT_TRUE(session::save(dir.path(), s));
  struct stat st{};
  ASSERT_EQ(::stat(session::session_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(session::load_or_empty(dir.path()), s);
  // No temporary file stays behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "chat_sessions")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ChatSession, UnparsableFileIsMovedAsideNotLost) {
  test_support::TempDir dir;
  const auto file = session::session_path(dir.path());
  const std::string broken = R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"type":"video"}]})";
  write(file, broken);
  auto loaded = session::load(dir.path());
  EXPECT_TRUE(loaded.session.messages.empty());
  ASSERT_TRUE(loaded.set_aside);
  ASSERT_TRUE(loaded.problem);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(test_support::slurp(*loaded.set_aside), broken);
  // The next save does not touch the kept file.
  ASSERT_TRUE(session::save(dir.path(), loaded.session));
  EXPECT_EQ(test_support::slurp(*loaded.set_aside), broken);
  EXPECT_EQ(count_set_aside(dir / "chat_sessions"), 1);
}

TEST(ChatSession, NonUtf8FileIsMovedAsideToo) {
  test_support::TempDir dir;
  write(session::session_path(dir.path()), "{\"session_id\":\"\xff\"}");
  auto loaded = session::load(dir.path());
  EXPECT_TRUE(loaded.set_aside);
  EXPECT_EQ(count_set_aside(dir / "chat_sessions"), 1);
}

TEST(ChatSession, ClearRemovesOnlyTheConversation) {
  test_support::TempDir dir;
  EXPECT_TRUE(session::clear(dir.path()));
  ASSERT_TRUE(session::save(dir.path(), types::ChatSession::empty(1)));
  write(dir / "chat_sessions" / "image.jpg", "x");
  EXPECT_TRUE(session::clear(dir.path()));
  EXPECT_TRUE(session::clear(dir.path()));
  EXPECT_FALSE(fs::exists(session::session_path(dir.path())));
  EXPECT_TRUE(fs::exists(dir / "chat_sessions" / "image.jpg"));
}

TEST(ChatSession, SaveWhereTheFolderIsAFileFails) {
  test_support::TempDir dir;
  write(dir / "chat_sessions", "not a folder");
  auto saved = session::save(dir.path(), types::ChatSession::empty(1));
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().find("chat_sessions") != std::string::npos) << saved.error();
}

}  // namespace
