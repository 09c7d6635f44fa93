#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/runner.hpp"

namespace {

using nlohmann::json;
namespace runner = agent::runner;
namespace types = agent::types;

types::ToolCall tool_call(std::string name, json args) {
  types::ToolCall c;
  c.id = "id";
  c.name = std::move(name);
  c.arguments = std::move(args);
  return c;
}

TEST(ToolTitles, FollowTheToolAndShortenAtCharacterBoundaries) {
  const std::string cmd61(61, 'a');
  const std::string cmd60(60, 'b');
  std::string multi(59, 'c');
  multi += "\u6c49zz";  // the 60th byte falls inside the character
  const std::pair<types::ToolCall, std::string> cases[] = {
      {tool_call("shell", {{"command", cmd61}}), "$ " + cmd61.substr(0, 60) + "..."},
      {tool_call("shell", {{"command", cmd60}}), "$ " + cmd60},
      {tool_call("shell", {{"command", multi}}), "$ " + std::string(59, 'c') + "..."},
      {tool_call("shell", json::object()), "$ ..."},
      {tool_call("respond", json::object()), "mode: paste_at_cursor"},
      {tool_call("list_files", json::object()), "ls ."},
      {tool_call("http_request", {{"method", 5}}), "GET ..."},
      {tool_call("read_file", {{"path", "notes/a.md"}}), "notes/a.md"},
      {tool_call("keyboard", {{"action", "type"}}), "type"},
      {tool_call("open_url", {{"url", "x"}}), "open_url"},
  };
  for (const auto& [c, title] : cases) EXPECT_EQ(runner::tool_start_title(c), title) << c.name;
}

TEST(ArgumentHash, IgnoresMemberOrderButNotValues) {
  EXPECT_EQ(runner::hash_value(json::parse(R"({"a":1,"b":[true,null]})")),
            runner::hash_value(json::parse(R"({"b":[true,null],"a":1})")));
  EXPECT_NE(runner::hash_value(json{{"a", 1}}), runner::hash_value(json{{"a", 2}}));
  // SipHash-1-3 with zero keys of the bytes "{}" and 0xFF.
  EXPECT_EQ(runner::hash_value(json::object()), runner::hash_value(json::parse("{ }")));
}

TEST(RunawayDetector, StopsAtThreeIdenticalCallsInARow) {
  auto h = [](const char* tool, std::uint64_t hash) { return runner::CallHistoryEntry{tool, hash}; };
  EXPECT_EQ(runner::detect_runaway_loop({h("a", 1), h("a", 1)}), std::nullopt);
  EXPECT_EQ(runner::detect_runaway_loop({h("a", 1), h("a", 1), h("a", 1)}),
            "Runaway loop detected: tool 'a' called 3 times with identical arguments. Aborting.");
  EXPECT_EQ(runner::detect_runaway_loop({h("a", 1), h("a", 1), h("b", 1), h("a", 1)}), std::nullopt);
  EXPECT_EQ(runner::detect_runaway_loop({h("a", 1), h("a", 2), h("a", 3), h("a", 4), h("a", 5)}), std::nullopt);
  EXPECT_EQ(runner::detect_runaway_loop({h("a", 1), h("a", 1), h("a", 1), h("a", 1)}),
            "Runaway loop detected: tool 'a' called 4 times with identical arguments. Aborting.");
}

TEST(FinishNudge, GoesOnlyIntoTheLastToolMessageWhenItsContentCanTakeIt) {
  runner::Messages m = {{{"role", "tool"}, {"content", "first"}}, {{"role", "tool"}, {"content", "last"}}};
  EXPECT_FALSE(runner::append_finish_nudge_to_last_tool_msg(m, "other"));
  ASSERT_TRUE(runner::append_finish_nudge_to_last_tool_msg(m, "tokens"));
  EXPECT_EQ(m[0]["content"], "first");
  EXPECT_TRUE(m[1]["content"].get<std::string>().starts_with("last\n\n[system note: the context window is nearly full."));
  runner::Messages parts = {{{"role", "tool"}, {"content", json::array({{{"type", "text"}, {"text", "x"}}})}}};
  ASSERT_TRUE(runner::append_finish_nudge_to_last_tool_msg(parts, "iterations"));
  EXPECT_EQ(parts[0]["content"].size(), 2u);
  runner::Messages odd = {{{"role", "tool"}, {"content", "s"}}, {{"role", "tool"}, {"content", 5}}};
  EXPECT_FALSE(runner::append_finish_nudge_to_last_tool_msg(odd, "tokens"));
  EXPECT_EQ(odd[0]["content"], "s");
  runner::Messages none = {{{"role", "user"}, {"content", "x"}}};
  EXPECT_FALSE(runner::append_finish_nudge_to_last_tool_msg(none, "tokens"));
}

TEST(UserContent, PlainAndVoiceAssistantForms) {
  const std::vector<types::ContextImage> blank = {{" \n", "x", "/p.jpg"}};
  EXPECT_EQ(runner::build_raw_multimodal_user_content("hi", blank), "hi");
  EXPECT_EQ(runner::build_voice_assistant_user_content("hi", blank), "hi");

  const std::vector<types::ContextImage> one = {{"QUJD", "whatever", std::nullopt}};
  auto plain = runner::build_raw_multimodal_user_content("", one);
  EXPECT_EQ(plain, json::parse(R"([{"type":"text","text":""},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}])"));
  auto voice = runner::build_voice_assistant_user_content("hello", one);
  EXPECT_EQ(voice[0]["text"], "User instruction:\nhello\n\nScreen context:\nImage 1: current screen at the moment the voice key was pressed.");

  const std::vector<types::ContextImage> two = {{"QQ==", "now", std::nullopt}, {"Qg==", "earlier", std::nullopt}};
  auto both = runner::build_voice_assistant_user_content("go", two);
  EXPECT_EQ(both[0]["text"],
            "User instruction:\ngo\n\nScreen context:\nImage 1 is the current screen at the moment the voice key was "
            "pressed.\nIf images conflict, prefer the current screen and the user's voice instruction.\nImage 1: "
            "now\nImage 2: earlier");
  EXPECT_EQ(both.size(), 3u);

  EXPECT_EQ(runner::local_codex_user_message_from_content("raw", json("s")), "s");
  EXPECT_EQ(runner::local_codex_user_message_from_content("raw", both), both[0]["text"]);
  EXPECT_EQ(runner::local_codex_user_message_from_content("raw", json::array({{{"type", "image_url"}}})), "raw");
}

}  // namespace
