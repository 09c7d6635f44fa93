#include "chat/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/json_reader.hpp"

namespace {

using namespace chat::types;

const char* kFullSession = R"({
  "session_id": "3f2b8c1e-0000-4000-8000-000000000001",
  "created_at": 1700000000000,
  "updated_at": 1700000005000,
  "messages": [
    {
      "id": "m1",
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "看一下这张图"
        },
        {
          "type": "image",
          "source": {
            "type": "base64",
            "media_type": "image/jpeg",
            "data": "AAAA"
          }
        }
      ],
      "timestamp": 1700000001000
    },
    {
      "id": "m2",
      "role": "assistant",
      "content": [
        {
          "type": "tool_use",
          "id": "call_1",
          "name": "read_file",
          "input": {
            "a": 1,
            "b": [
              true,
              null
            ]
          },
          "provider_metadata": {
            "gemini": {
              "thoughtSignature": "sig"
            }
          }
        },
        {
          "type": "tool_result",
          "tool_use_id": "call_1",
          "content": "ok",
          "is_error": false
        }
      ],
      "provider": "openrouter",
      "model": "m",
      "timestamp": 1700000002000,
      "usage": {
        "input": 10,
        "output": 5,
        "cache_read": 2,
        "cost": 0.1,
        "elapsed_ms": 1200
      },
      "error": "interrupted"
    }
  ]
})";

TEST(ChatTypes, StoredFormRoundTripsByteForByte) {
  auto session = read_session(kFullSession);
  ASSERT_TRUE(session) << session.error();
  ASSERT_EQ(session->messages.size(), 2u);
  EXPECT_EQ(session->messages[1].role, ChatRole::Assistant);
  EXPECT_EQ(write_session_pretty(*session), kFullSession);
  auto again = read_session(write_session_compact(*session));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *session);
}

TEST(ChatTypes, TagMayComeLastAndUnknownKeysAreSkipped) {
  auto a = read_session(R"({"session_id":"s","created_at":1,"updated_at":2,"extra":{"x":[1]},"messages":[
    {"id":"m","role":"user","timestamp":3,"content":[{"text":"hi","type":"text","junk":1}]}]})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(std::get<TextBlock>(a->messages[0].content[0].value).text, "hi");
}

TEST(ChatTypes, ArrayFormIsRead) {
  auto a = read_session(R"(["s",1,2,[["m","assistant",[["text","hi"],["tool_result","c",{"k":1}]],null,null,4]]])");
  ASSERT_TRUE(a) << a.error();
  const auto& m = a->messages[0];
  EXPECT_EQ(m.timestamp, 4);
  EXPECT_FALSE(m.provider);
  EXPECT_FALSE(m.usage);
  ASSERT_EQ(m.content.size(), 2u);
  EXPECT_FALSE(std::get<ToolResultBlock>(m.content[1].value).is_error);
}

struct BadCase {
  const char* name;
  const char* text;
  const char* error_part;
};

class ChatTypesRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(ChatTypesRefuses, WithItsReason) {
  auto a = read_session(GetParam().text);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().find(GetParam().error_part), std::string::npos) << a.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChatTypesRefuses,
    ::testing::Values(
        BadCase{"UnknownBlock",
                R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user","timestamp":3,"content":[{"type":"video"}]}]})",
                "unknown variant `video`, expected one of `text`, `image`, `tool_use`, `tool_result`"},
        BadCase{"UnknownImage",
                R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user","timestamp":3,"content":[{"type":"image","source":{"type":"url"}}]}]})",
                "unknown variant `url`, expected `base64` or `path`"},
        BadCase{"TagCase", R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user","timestamp":3,"content":[{"type":"Text","text":"x"}]}]})",
                "unknown variant `Text`"},
        BadCase{"UnknownRole", R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"system","timestamp":3,"content":[]}]})",
                "unknown variant `system`, expected `user` or `assistant`"},
        BadCase{"MissingTimestamp", R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user","content":[]}]})",
                "missing field `timestamp`"},
        BadCase{"MissingTag", R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user","timestamp":3,"content":[{"text":"x"}]}]})",
                "missing field `type`"},
        BadCase{"DuplicateKey", R"({"session_id":"s","session_id":"t","created_at":1,"updated_at":2,"messages":[]})",
                "duplicate field `session_id`"},
        BadCase{"DuplicateTag", R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user","timestamp":3,"content":[{"type":"text","type":"text","text":"x"}]}]})",
                "duplicate field `type`"},
        BadCase{"ShortMessageArray", R"(["s",1,2,[["m","user",[]]]])", "struct ChatMessage with 8 elements"},
        BadCase{"ShortToolUseArray", R"(["s",1,2,[["m","user",[["tool_use","id"]],null,null,1]]])",
                "struct variant ContentBlock::ToolUse with 4 elements"},
        BadCase{"FractionTimestamp", R"({"session_id":"s","created_at":1.5,"updated_at":2,"messages":[]})", "expected i64"},
        BadCase{"NegativeUsage", R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"user","timestamp":3,"content":[],"usage":{"input":-1,"output":0}}]})",
                "invalid"},
        BadCase{"TrailingText", R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[]} x)", "trailing"},
        BadCase{"NotAnObject", R"("session")", "invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChatTypes, OptionalAbsencesWriteNothing) {
  ChatSession s{"s", 1, 2, {}};
  ChatMessage m;
  m.id = "m";
  m.timestamp = 3;
  m.content.push_back({ToolResultBlock{"c", json::Node::string_value("x"), std::nullopt}});
  m.content.push_back({ToolUseBlock{"c", "t", json::Node::object(), std::nullopt}});
  TokenUsage u;
  u.cost = std::numeric_limits<double>::quiet_NaN();
  u.credits = std::numeric_limits<double>::infinity();
  m.usage = u;
  s.messages.push_back(m);
  const std::string text = write_session_compact(s);
  EXPECT_EQ(text.find("is_error"), std::string::npos);
  EXPECT_EQ(text.find("provider_metadata"), std::string::npos);
  EXPECT_NE(text.find(R"("input":{})"), std::string::npos) << text;
  // A cost that is not a number is written as null and reads back as absent.
  auto back = read_session(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(back->messages[0].usage);
  EXPECT_FALSE(back->messages[0].usage->cost);
  EXPECT_FALSE(back->messages[0].usage->credits);
}

TEST(ChatTypes, NullMetadataReadsAsAbsentAndFreeValuesKeepTheirShape) {
  auto a = read_session(R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"assistant","timestamp":3,"content":[
    {"type":"tool_use","id":"c","name":"t","input":{"z":1,"a":{"y":2,"b":3}},"provider_metadata":null},
    {"type":"tool_result","tool_use_id":"c","content":[1,"two",{"k":null}]},
    {"type":"tool_result","tool_use_id":"d","content":42}]}]})");
  ASSERT_TRUE(a) << a.error();
  const std::string text = write_session_compact(*a);
  EXPECT_NE(text.find(R"("input":{"a":{"b":3,"y":2},"z":1})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("content":[1,"two",{"k":null}])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("content":42)"), std::string::npos) << text;
  EXPECT_EQ(text.find("provider_metadata"), std::string::npos);
}

TEST(ChatTypes, ToolArgumentsAsDeepAsTheReaderTakesAreStoredAndReadBack) {
  // A model's arguments may nest 127 levels; a conversation holds them five
  // levels in, in the pretty form it is saved in as in the compact one.
  const std::string arguments = R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}";
  auto a = read_session(R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m","role":"assistant",)"
                        R"("timestamp":3,"content":[{"type":"tool_use","id":"c","name":"t","input":)" +
                        arguments + "}]}]}");
  ASSERT_TRUE(a) << a.error();
  for (const std::string& text : {write_session_pretty(*a), write_session_compact(*a)}) {
    auto back = read_session(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *a);
  }
  // One level more is still refused.
  const std::string deeper = R"({"a":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_FALSE(read_session(R"({"session_id":"s","created_at":1,"updated_at":2,"messages":[{"id":"m",)"
                            R"("role":"assistant","timestamp":3,"content":[{"type":"tool_use","id":"c","name":"t",)"
                            R"("input":)" + deeper + "}]}]}"));
}

TEST(ChatTypes, EmptySessionHasAFreshUuidAndEqualTimes) {
  auto a = ChatSession::empty();
  auto b = ChatSession::empty();
  EXPECT_EQ(a.session_id.size(), 36u);
  EXPECT_EQ(a.session_id[14], '4');
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_TRUE(a.messages.empty());
}

TEST(ChatTypes, AttachmentsAndEvents) {
  auto list = read_attachments(json::parse_text(R"([{"media_type":"image/png","data_base64":"QQ=="}])").root);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(write_attachment((*list)[0]), R"({"media_type":"image/png","data_base64":"QQ=="})");
  EXPECT_FALSE(read_attachments(json::parse_text(R"([{"media_type":"image/png"}])").root));

  EXPECT_EQ(write_event({AssistantDelta{"你好"}}), R"({"type":"assistant_delta","text":"你好"})");
  TokenUsage usage;
  usage.input = 3;
  usage.output = 4;
  EXPECT_EQ(write_event({Done{"m", usage}}),
            R"({"type":"done","message_id":"m","usage":{"input":3,"output":4}})");
  EXPECT_EQ(write_event({PlanUpdate{{{"read", "completed"}}, std::nullopt}}),
            R"({"type":"plan_update","steps":[{"step":"read","status":"completed"}]})");
  EXPECT_EQ(write_event({ErrorEvent{"boom", std::nullopt}}), R"({"type":"error","message":"boom"})");
}

}  // namespace
