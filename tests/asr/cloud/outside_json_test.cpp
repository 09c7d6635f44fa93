// Service messages and reply bodies of the cloud speech services are read
// within the shared limits: a message nested past the limit or over the size
// cap is an error, never a crash or a tree the size of the text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/json_record.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/quenlark_member_asr.hpp"
#include "asr/cloud/service_request.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "base/json_input.hpp"
#include "net/http_client.hpp"

namespace {

using namespace asr::cloud;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CloudOutsideJson, MessagesNestedPastTheLimitAreRefusedWhileReading) {
  constexpr std::string_view kFields[] = {"text"};
  const json_record::Shape shape{"struct Message", kFields};
  // A message deep enough to overflow the stack of anything recursive.
  std::string deep = "{\"text\":" + nested(200000) + "}";
  auto read = json_record::parse(deep, {&shape, 1});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "recursion limit exceeded at line 1 column 135");
  EXPECT_TRUE(json_record::parse("{\"text\":" + nested(126) + "}", {&shape, 1}));
  // Each service's message reader fails on it without crashing.
  EXPECT_FALSE(soniox_asr::SonioxResponse::parse(deep));
  EXPECT_FALSE(elevenlabs_asr::parse_server_event(deep));
  EXPECT_FALSE(openai_realtime_asr::parse_server_event(deep));
}

TEST(CloudOutsideJson, TheLenientReadersAndTheLogSummariesStopAtTheLimitToo) {
  // Past the strict reader's limit the lenient one used to copy the item,
  // one call per level.
  std::string deep = "{\"type\":\"conversation.item.created\",\"item\":" + nested(300000) + "}";
  auto event = aliyun_qwen_asr::parse_server_event(deep);
  ASSERT_FALSE(event);
  EXPECT_TRUE(event.error().starts_with("Failed to parse server event: ")) << event.error();
  auto item = aliyun_qwen_asr::parse_server_event("{\"type\":\"x\",\"item\":" + nested(120) + ",\"extra\":1}");
  ASSERT_TRUE(item) << item.error();
  EXPECT_TRUE(item->item);
  EXPECT_EQ(aliyun_qwen_asr::summarize_server_event_for_log(deep), "type=unparseable bytes=" + std::to_string(deep.size()));
  EXPECT_EQ(aliyun_fun_asr::summarize_fun_asr_event_for_log(deep),
            "event=unparseable bytes=" + std::to_string(deep.size()));
  EXPECT_EQ(quenlark_member_asr::format_token_http_error(403, deep),
            quenlark_member_asr::format_token_http_error(403, "{}"));
}

TEST(CloudOutsideJson, RepeatedKnownFieldsAreStillFoundAfterTheLimitCheck) {
  constexpr std::string_view kFields[] = {"text"};
  const json_record::Shape shape{"struct Message", kFields};
  EXPECT_EQ(json_record::parse(R"({"a":{"text":1,"text":2}})", {&shape, 1}).error(), "duplicate field `text`");
  EXPECT_TRUE(json_record::parse(R"({"other":1,"other":2,"text":"x"})", {&shape, 1}));
  // A syntax fault after a repeat is reported as the fault.
  EXPECT_TRUE(json_record::parse(R"({"text":1,"text":2)", {&shape, 1}).error().starts_with("[json.exception.parse_error"));
}

TEST(CloudOutsideJson, ReplyBodiesHaveTheLimitsOfServiceReplies) {
  net::HttpResponse reply;
  reply.status = 200;
  reply.body = nested(100000);
  EXPECT_EQ(service_request::json_body(reply).error(),
            "error decoding response body: recursion limit exceeded at line 1 column 128");
  reply.body = std::string(json_input::kServiceReply.max_bytes + 1, ' ');
  EXPECT_TRUE(service_request::json_body(reply).error().starts_with("error decoding response body: too large: "));
  reply.body = R"({"text":"ok"})";
  EXPECT_EQ(service_request::json_body(reply).value().at("text"), "ok");
}

}  // namespace
