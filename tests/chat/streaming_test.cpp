#include "chat/streaming.hpp"
#include "chat/cache_control.hpp"
#include "chat/model_call.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace chat::streaming;
using nlohmann::json;

TEST(ChatSse, FrameSplitMidEventComesWhole) {
  SseBuffer buffer;
  auto first = parse_sse_bytes(buffer, "data: {\"a\"");
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(buffer.bytes, "data: {\"a\"");
  auto second = parse_sse_bytes(buffer, ":1}\n\nda");
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].data, "{\"a\":1}");
  EXPECT_EQ(buffer.bytes, "da");
}

TEST(ChatSse, LinesCommentsEventsAndSeparatorsInOrder) {
  SseBuffer buffer;
  auto batch = parse_sse_bytes(buffer,
                               ": keep-alive\r\nevent: one\r\ndata: a\r\ndata:\r\ndata:b\r\n\r\n"
                               "event: only\n\n"
                               "id: 7\nevent: x\nevent: two\ndata: c\n\n");
  ASSERT_FALSE(batch.error);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0], (SseEvent{"one", "a\nb"}));
  EXPECT_EQ(batch.events[1], (SseEvent{"two", "c"}));
  EXPECT_TRUE(buffer.bytes.empty());
  SseBuffer one;
  EXPECT_TRUE(parse_sse_bytes(one, "\n").events.empty());
  EXPECT_EQ(one.bytes, "\n");
}

TEST(ChatSse, InvalidUtf8FrameKeepsTheEventsBeforeIt) {
  SseBuffer buffer;
  auto batch = parse_sse_bytes(buffer, "data: ok\n\ndata: \xff\xfe\n\ndata: later\n\n");
  ASSERT_TRUE(batch.error);
  EXPECT_NE(batch.error->find("Chat streaming SSE UTF-8 parse failed"), std::string::npos);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(batch.events[0].data, "ok");
  EXPECT_EQ(buffer.bytes, "data: later\n\n");
  // What is left is searched again from its start.
  auto rest = parse_sse_bytes(buffer, "");
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0].data, "later");
}

TEST(ChatSse, EachPieceIsSearchedOnceHoweverLongTheFrameGrows) {
  // A frame that never ends, as a hostile or broken service sends it: what
  // was searched before is not searched again, so the cost stays linear in
  // the body (a separator may still end in the last three bytes).
  SseBuffer buffer;
  const std::string piece = "data: " + std::string(16 * 1024 - 7, 'x') + "\n";
  for (int i = 0; i < 64; ++i) {
    auto batch = parse_sse_bytes(buffer, piece);
    ASSERT_TRUE(batch.events.empty());
    ASSERT_FALSE(batch.error);
    EXPECT_EQ(buffer.searched, buffer.bytes.size() - 3) << i;
  }
  EXPECT_EQ(buffer.bytes.size(), 64 * piece.size());
  // The separator split across pieces still ends the frame, in either form.
  auto first = parse_sse_bytes(buffer, "\r");
  EXPECT_TRUE(first.events.empty());
  auto ended = parse_sse_bytes(buffer, "\n\r\ndata: b\r\n\r");
  ASSERT_EQ(ended.events.size(), 1u);
  EXPECT_EQ(ended.events[0].data.size(), 64 * (piece.size() - 7) + 63);
  EXPECT_EQ(buffer.bytes, "data: b\r\n\r");
  auto second = parse_sse_bytes(buffer, "\n");
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(second.events[0].data, "b");
  EXPECT_TRUE(buffer.bytes.empty());
  EXPECT_EQ(buffer.searched, 0u);
}

TEST(ChatSse, ManyFramesInOnePieceComeInOrder) {
  // Frames of both separators in one piece: the earlier end always wins.
  std::string body;
  for (int i = 0; i < 2000; ++i) body += "data: " + std::to_string(i) + (i % 3 == 0 ? "\r\n\r\n" : "\n\n");
  SseBuffer buffer;
  auto batch = parse_sse_bytes(buffer, body);
  ASSERT_EQ(batch.events.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(batch.events[i].data, std::to_string(i));
  EXPECT_TRUE(buffer.bytes.empty());
}

TEST(ChatStream, ChatCompletionToolArgumentFragmentsJoin) {
  StreamAccumulator acc;
  EXPECT_FALSE(acc.apply_chat_completion_chunk(json::parse(R"({"id":"c1","choices":[{"delta":{"role":"assistant"}}]})")));
  EXPECT_EQ(acc.apply_chat_completion_chunk(json::parse(R"({"choices":[{"delta":{"content":"Hel"}}]})")), "Hel");
  EXPECT_EQ(acc.apply_chat_completion_chunk(json::parse(R"({"choices":[{"delta":{"content":"lo"}}]})")), "Hello");
  acc.apply_chat_completion_chunk(json::parse(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"t1","function":{"name":"read_file","arguments":"{\"pa"}}]}}]})"));
  acc.apply_chat_completion_chunk(
      json::parse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"th\":\"a\"}"}}]}}]})"));
  acc.apply_chat_completion_chunk(
      json::parse(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"list"}}]}}]})"));
  acc.apply_chat_completion_chunk(json::parse(R"({"choices":[],"usage":{"prompt_tokens":3}})"));
  acc.apply_chat_completion_chunk(json::parse(R"({"choices":[],"usage":null})"));
  auto reply = std::move(acc).into_llm_response(Protocol::ChatCompletions, "openrouter");
  ASSERT_TRUE(reply) << reply.error();
  const json& body = *reply->body;
  EXPECT_EQ(body["id"], "c1");
  EXPECT_EQ(body["usage"]["prompt_tokens"], 3);
  const json& msg = body["choices"][0]["message"];
  EXPECT_EQ(msg["content"], "Hello");
  EXPECT_EQ(body["choices"][0]["finish_reason"], "tool_calls");
  ASSERT_EQ(msg["tool_calls"].size(), 2u);
  EXPECT_EQ(msg["tool_calls"][0]["function"]["arguments"], "{\"path\":\"a\"}");
  // A call streamed without arguments reads as a call with none.
  EXPECT_EQ(msg["tool_calls"][1]["function"]["arguments"], "{}");
  EXPECT_EQ(msg["tool_calls"][1]["id"], "call_stream_fallback");
}

TEST(ChatStream, BadToolArgumentsFail) {
  StreamAccumulator acc;
  acc.apply_chat_completion_chunk(
      json::parse(R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"x","arguments":"{\"a\""}}]}}]})"));
  auto reply = std::move(acc).into_llm_response(Protocol::ChatCompletions, "p");
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("Chat streaming tool arguments JSON parse failed"), std::string::npos);
}

TEST(ChatStream, ResponsesEventsBuildTheResponsesReply) {
  StreamAccumulator acc;
  acc.apply_responses_event(json::parse(R"({"type":"response.created","response":{"id":"r1"}})"));
  acc.apply_responses_event(json::parse(R"({"type":"response.output_text.delta","delta":"Hi"})"));
  acc.apply_responses_event(json::parse(
      R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc1","call_id":"call_9","name":"web"}})"));
  acc.apply_responses_event(json::parse(R"({"type":"response.function_call_arguments.delta","item_id":"fc1","delta":"{\"q\":"})"));
  acc.apply_responses_event(json::parse(R"({"type":"response.function_call_arguments.delta","delta":"1}"})"));
  EXPECT_EQ(acc.apply_responses_event(json::parse(R"({"type":"response.output_text.done","text":"Hi there"})")),
            "Hi there");
  acc.apply_responses_event(json::parse(R"({"type":"response.completed","response":{"id":"r2","usage":{"input_tokens":5}}})"));
  auto reply = std::move(acc).into_llm_response(Protocol::Responses, "openai");
  ASSERT_TRUE(reply) << reply.error();
  const json& body = *reply->body;
  EXPECT_EQ(body["id"], "r2");
  EXPECT_EQ(body["output_text"], "Hi there");
  ASSERT_EQ(body["output"].size(), 2u);
  EXPECT_EQ(body["output"][1]["call_id"], "call_9");
  EXPECT_EQ(body["output"][1]["id"], "fc1");
  EXPECT_EQ(body["output"][1]["arguments"], "{\"q\":1}");
  EXPECT_EQ(body["usage"]["input_tokens"], 5);
}

TEST(ChatStream, StreamingBodySwitches) {
  const std::vector<json> messages{json{{"role", "user"}, {"content", "hi"}}};
  auto chat = build_streaming_body(messages, {}, "m", "openrouter", Protocol::ChatCompletions, std::nullopt,
                                   std::nullopt);
  EXPECT_EQ(chat["stream"], true);
  EXPECT_EQ(chat["stream_options"]["include_usage"], true);
  auto responses = build_streaming_body(messages, {}, "m", "openai", Protocol::Responses, std::nullopt, std::nullopt);
  EXPECT_EQ(responses["stream"], true);
  EXPECT_FALSE(responses.contains("stream_options"));
}

TEST(ChatStream, ErrorTextIsMadeFitToShow) {
  EXPECT_EQ(sanitize_stream_error_text("a\x01" "b\tc\n\xc2\x85" "d"), "a b\tc\n d");
  EXPECT_EQ(sanitize_stream_error_text(std::string(600, 'x')).size(), 500u);
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "错";
  EXPECT_EQ(sanitize_stream_error_text(wide), wide.substr(0, 1500));
}

// A body written with the conversation's messages put into its text is the
// text of the whole body as the JSON library writes it, byte for byte.
TEST(ChatStream, ABodyWrittenAroundItsMessagesIsTheWholeBodysText) {
  using nlohmann::json;
  const std::vector<json> tools = {{{"type", "function"}, {"function", {{"name", "read_file"}}}}};
  const std::vector<std::vector<json>> conversations = {
      {},
      {{{"role", "system"}, {"content", "sys"}}},
      {{{"role", "system"}, {"content", "sys"}},
       {{"role", "user"}, {"content", "quote \" tab \t 好 \x01 broken \xff end"}},
       {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({{{"id", "c"}, {"type", "function"}}})}},
       {{"role", "tool"}, {"tool_call_id", "c"}, {"content", "{\"a\":1}"}}},
  };
  for (const char* provider : {"deepseek", "openrouter", "volcengine", "qwen"}) {
    for (const auto& messages : conversations) {
      json whole = chat::streaming::build_streaming_body(messages, tools, "m", provider,
                                                         chat::streaming::Protocol::ChatCompletions, "fast", std::nullopt);
      chat::cache_control::apply(provider, "session", whole);
      json around = chat::streaming::build_streaming_body({}, tools, "m", provider,
                                                          chat::streaming::Protocol::ChatCompletions, "fast", std::nullopt);
      chat::cache_control::apply(provider, "session", around);
      EXPECT_EQ(chat::runner::body_text_with_messages(around, messages),
                whole.dump(-1, ' ', false, json::error_handler_t::replace))
          << provider << " " << messages.size();
    }
  }
}

}  // namespace
