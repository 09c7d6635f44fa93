#include "chat/transcript_repair.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace {

using namespace chat::types;
namespace repair = chat::transcript_repair;

ChatMessage msg(const char* id, ChatRole role, std::vector<ContentBlock> content) {
  ChatMessage m;
  m.id = id;
  m.role = role;
  m.content = std::move(content);
  return m;
}
ContentBlock use(const char* id) { return {ToolUseBlock{id, "shell", json::Node::object(), std::nullopt}}; }
ContentBlock result(const char* id) { return {ToolResultBlock{id, json::Node::string_value("ok"), std::nullopt}}; }
ContentBlock text(const char* t) { return {TextBlock{t}}; }
const ToolResultBlock& as_result(const ContentBlock& b) { return std::get<ToolResultBlock>(b.value); }

TEST(ChatRepair, AConsistentTranscriptStaysAsItIs) {
  test_support::TempDir dir;
  std::vector<ChatMessage> m{msg("u", ChatRole::User, {text("hi")}), msg("a", ChatRole::Assistant, {use("A")}),
                             msg("u2", ChatRole::User, {result("A")}), msg("a2", ChatRole::Assistant, {text("done")})};
  auto before = m;
  repair::repair(m, dir.path());
  EXPECT_EQ(m, before);
}

TEST(ChatRepair, MissingResultsAreAnsweredWhereTheyBelong) {
  test_support::TempDir dir;
  std::vector<ChatMessage> m{msg("a1", ChatRole::Assistant, {use("A"), use("B")}),
                             msg("u1", ChatRole::User, {result("A")}),
                             msg("a2", ChatRole::Assistant, {use("C")}),
                             msg("a3", ChatRole::Assistant, {use("D")})};
  repair::repair(m, dir.path());
  ASSERT_EQ(m.size(), 6u);
  ASSERT_EQ(m[1].content.size(), 2u);
  EXPECT_EQ(as_result(m[1].content[1]).tool_use_id, "B");
  EXPECT_EQ(as_result(m[1].content[1]).content.text(), "[Tool result lost due to app restart]");
  EXPECT_EQ(as_result(m[1].content[1]).is_error, true);
  EXPECT_EQ(m[3].role, ChatRole::User);
  EXPECT_EQ(as_result(m[3].content[0]).tool_use_id, "C");
  EXPECT_EQ(m[3].id.size(), 36u);
  EXPECT_EQ(m[4].id, "a3");
  EXPECT_EQ(as_result(m[5].content[0]).tool_use_id, "D");
}

TEST(ChatRepair, OrphansAndEmptyMessagesGo) {
  test_support::TempDir dir;
  ChatMessage error_only = msg("e", ChatRole::Assistant, {});
  error_only.error = "failed";
  std::vector<ChatMessage> m{msg("u0", ChatRole::User, {result("gone")}), error_only,
                             msg("u1", ChatRole::User, {result("later"), text("x")}),
                             msg("a", ChatRole::Assistant, {use("later")}), msg("u2", ChatRole::User, {result("later")})};
  repair::repair(m, dir.path());
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].id, "u1");
  EXPECT_EQ(m[0].content.size(), 2u) << "a call later in the transcript still counts";
}

TEST(ChatRepair, MissingPictureBecomesAText) {
  test_support::TempDir dir;
  std::ofstream(dir / "there.jpg") << "x";
  std::vector<ChatMessage> m{msg("u", ChatRole::User,
                                 {{ImageBlock{ImageSource{PathImage{"image/jpeg", "gone.jpg"}}}},
                                  {ImageBlock{ImageSource{PathImage{"image/jpeg", "there.jpg"}}}},
                                  {ImageBlock{ImageSource{Base64Image{"image/jpeg", "AA"}}}}})};
  repair::repair(m, dir.path());
  EXPECT_EQ(std::get<TextBlock>(m[0].content[0].value).text, "[Image attachment missing: gone.jpg]");
  EXPECT_TRUE(std::holds_alternative<ImageBlock>(m[0].content[1].value));
  EXPECT_TRUE(std::holds_alternative<ImageBlock>(m[0].content[2].value));
}

TEST(ChatRepair, PlaceholdersAndEstimates) {
  EXPECT_EQ(as_result(repair::timeout_tool_result("t")).content.text(), "[Tool timed out after 120s]");
  EXPECT_EQ(as_result(repair::cancelled_tool_result("t")).content.text(), "[Tool execution cancelled by user]");
  EXPECT_EQ(repair::estimate_message_tokens({}), 4u);
  EXPECT_EQ(repair::estimate_message_tokens({text("abcd")}), 6u);
  EXPECT_EQ(repair::estimate_message_tokens({text("0123456789")}), 7u);
  EXPECT_EQ(repair::estimate_message_tokens({text(std::string(100, 'a').c_str())}), 35u);
  EXPECT_EQ(repair::estimate_message_tokens({{ImageBlock{ImageSource{Base64Image{"i", "A"}}}}}), 1604u);
}

}  // namespace
