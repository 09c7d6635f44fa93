#include "chat/convert.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/json_reader.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace chat::runner;
using namespace chat::types;
using nlohmann::json;

ChatMessage message(ChatRole role, std::vector<ContentBlock> blocks) {
  ChatMessage m;
  m.id = "m";
  m.role = role;
  m.content = std::move(blocks);
  return m;
}

json only(const std::vector<agent::types::JsonValue>& v) {
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? json() : v[0].get();
}

TEST(ChatConvert, UserContentKeepsTextAndAddsPictures) {
  auto a = build_user_content("  hi  ", {});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(std::get<TextBlock>(a[0].value).text, "  hi  ");
  EXPECT_EQ(std::get<TextBlock>(build_user_content("   ", {})[0].value).text, " ");
  auto b = build_user_content("", {{"image/png", "QQ=="}});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(std::get<Base64Image>(std::get<ImageBlock>(b[0].value).source.value), (Base64Image{"image/png", "QQ=="}));
}

TEST(ChatConvert, ToolOutputWithImages) {
  agent::types::ToolResult r;
  r.output = "done";
  r.metadata = agent::types::JsonValue(
      json::parse(R"({"images":[{"image_base64":"AA","mime":""},{"image_base64":"BB"},{"mime":"x"},3]})"));
  auto blocks = tool_result_blocks_from_tool_output("c1", r);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_FALSE(std::get<ToolResultBlock>(blocks[0].value).is_error);
  EXPECT_EQ(std::get<Base64Image>(std::get<ImageBlock>(blocks[1].value).source.value).media_type, "");
  EXPECT_EQ(std::get<Base64Image>(std::get<ImageBlock>(blocks[2].value).source.value).media_type, "image/jpeg");
}

TEST(ChatConvert, AssistantMessages) {
  auto two = only(message_to_openai(message(ChatRole::Assistant, {{TextBlock{"a"}}, {TextBlock{"b"}}}), std::nullopt));
  EXPECT_EQ(two["content"], "ab");
  EXPECT_FALSE(two.contains("tool_calls"));
  ToolUseBlock use{"c1", "read_file", config::json::parse_text(R"({"path":"x"})").root,
                   config::json::parse_text(R"({"gemini":{"thoughtSignature":"sig"}})").root};
  auto call = only(message_to_openai(message(ChatRole::Assistant, {{use}}), std::nullopt));
  EXPECT_TRUE(call["content"].is_null());
  EXPECT_EQ(call["tool_calls"][0]["function"]["arguments"], R"({"path":"x"})");
  EXPECT_EQ(call["tool_calls"][0]["extra_content"], json({{"thought_signature", "sig"}}));
  EXPECT_EQ(call["tool_calls"][0]["provider_metadata"]["gemini"]["thoughtSignature"], "sig");
  use.provider_metadata = config::json::parse_text(R"({"other":1})").root;
  call = only(message_to_openai(message(ChatRole::Assistant, {{use}}), std::nullopt));
  EXPECT_FALSE(call["tool_calls"][0].contains("extra_content"));
}

TEST(ChatConvert, UserMessagesWithToolResultsAndPictures) {
  auto v = message_to_openai(
      message(ChatRole::User, {{ToolResultBlock{"c1", config::json::parse_text(R"({"k":1})").root, true}},
                               {TextBlock{"next"}}}),
      std::nullopt);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].get(), json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "[Error] {\"k\":1}"}}));
  EXPECT_EQ(v[1].get(), json({{"role", "user"}, {"content", "next"}}));
  auto parts = only(message_to_openai(
      message(ChatRole::User, {{TextBlock{"see"}}, {ImageBlock{ImageSource{Base64Image{"image/png", "QQ=="}}}}}),
      std::nullopt));
  ASSERT_TRUE(parts["content"].is_array());
  EXPECT_EQ(parts["content"][1]["image_url"]["url"], "data:image/png;base64,QQ==");
}

TEST(ChatConvert, StoredPicturesOnlyFromBelowTheDataFolder) {
  test_support::TempDir root;
  const auto config_dir = root / "config";
  std::filesystem::create_directories(config_dir / "pics");
  std::ofstream(config_dir / "pics" / "a.jpg") << "AB";
  std::ofstream(root / "outside.jpg") << "XY";
  std::filesystem::create_symlink(root / "outside.jpg", config_dir / "pics" / "link.jpg");
  auto with = [&](std::string path) {
    return message_to_openai(message(ChatRole::User, {{ImageBlock{ImageSource{PathImage{"image/jpeg", path}}}}}),
                             config_dir);
  };
  auto inside = only(with("pics/a.jpg"));
  EXPECT_EQ(inside["content"][0]["image_url"]["url"], "data:image/jpeg;base64,QUI=");
  EXPECT_EQ(only(with((config_dir / "pics" / "a.jpg").string()))["content"][0]["image_url"]["url"],
            "data:image/jpeg;base64,QUI=");
  EXPECT_TRUE(with("missing.jpg").empty());
  EXPECT_TRUE(with("../outside.jpg").empty());
  EXPECT_TRUE(with((root / "outside.jpg").string()).empty());
  EXPECT_TRUE(with("pics/link.jpg").empty());
  // Nor the program's keys, which lie below it too.
  std::ofstream(config_dir / "config.json") << R"({"api_key":"sk-secret"})";
  std::filesystem::create_directories(config_dir / ".backups");
  std::ofstream(config_dir / ".backups" / "config.v1.backup.json") << "{}";
  std::filesystem::create_directories(config_dir / "codex" / "managed-home");
  std::ofstream(config_dir / "codex" / "managed-home" / "auth.json") << "{}";
  for (const char* keys : {"config.json", ".backups/config.v1.backup.json", "codex/managed-home/auth.json"}) {
    EXPECT_TRUE(with(keys).empty()) << keys;
  }
  // Nor another name of them, or of any file outside, placed among the pictures.
  std::filesystem::create_hard_link(config_dir / "config.json", config_dir / "pics" / "settings.jpg");
  std::filesystem::create_hard_link(root / "outside.jpg", config_dir / "pics" / "twin.jpg");
  for (const char* other : {"pics/settings.jpg", "pics/twin.jpg"}) EXPECT_TRUE(with(other).empty()) << other;
}

TEST(ChatConvert, CodexHistoryKeepsTheTwentyNewest) {
  ChatSession s = ChatSession::empty(1);
  for (int i = 0; i < 22; ++i) {
    s.messages.push_back(message(i % 2 ? ChatRole::Assistant : ChatRole::User, {{TextBlock{"t" + std::to_string(i)}}}));
  }
  const std::string text = build_local_codex_chat_user_message(s, "now");
  EXPECT_NE(text.find("（已省略更早的 1 条消息）\n"), std::string::npos);
  EXPECT_EQ(text.find("t0\n"), std::string::npos);
  EXPECT_NE(text.find("助手: t1\n"), std::string::npos);
  EXPECT_NE(text.find("用户: t20\n"), std::string::npos);
  // The last message is the new one: it comes only as the current text.
  EXPECT_EQ(text.find("t21"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n# 当前用户消息\nnow"));
  s.messages.resize(1);
  EXPECT_EQ(build_local_codex_chat_user_message(s, "now"), "now");
  EXPECT_EQ(build_local_codex_chat_user_message(s, " "), "用户发送了图片附件，请根据附件继续。");
}

TEST(ChatConvert, CodexHistoryCutsLongPieces) {
  ChatSession s = ChatSession::empty(1);
  s.messages.push_back(message(ChatRole::User, {{TextBlock{std::string(2500, 'a')}}}));
  s.messages.push_back(message(ChatRole::Assistant, {{ToolResultBlock{"c", config::json::Node::string_value(std::string(501, 'b')), std::nullopt}}}));
  s.messages.push_back(message(ChatRole::User, {{TextBlock{"q"}}}));
  const std::string text = build_local_codex_chat_user_message(s, "q");
  EXPECT_NE(text.find("用户: " + std::string(2000, 'a') + "...\n"), std::string::npos);
  EXPECT_NE(text.find("[工具结果: " + std::string(500, 'b') + "...]"), std::string::npos);
}

}  // namespace
