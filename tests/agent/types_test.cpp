#include "agent/types.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using agent::types::OutputMode;
using nlohmann::json;
namespace record = config::record;
namespace types = agent::types;
namespace ev = agent::types::event;

const char* kExpected =
    "expected one of `paste_at_cursor`, `reply_bundle`, `notify`, `notify_warning`, `notify_error`";

TEST(OutputMode, NamesReadBackToTheirVariants) {
  const std::pair<OutputMode, const char*> all[] = {
      {OutputMode::PasteAtCursor, "\"paste_at_cursor\""}, {OutputMode::ReplyBundle, "\"reply_bundle\""},
      {OutputMode::Notify, "\"notify\""},                 {OutputMode::NotifyWarning, "\"notify_warning\""},
      {OutputMode::NotifyError, "\"notify_error\""},
  };
  for (const auto& [mode, json] : all) {
    EXPECT_EQ(record::to_compact(mode), json);
    auto back = record::from_text<OutputMode>(json);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, mode);
  }
  EXPECT_EQ(*record::from_text<OutputMode>(R"("n\u006ftify")"), OutputMode::Notify);
  EXPECT_EQ(*record::from_text<OutputMode>(R"( {"reply_bundle" : null} )"), OutputMode::ReplyBundle);
  EXPECT_EQ(*record::from_text<std::optional<OutputMode>>("null"), std::nullopt);
  EXPECT_STREQ(agent::types::output_mode_debug_name(OutputMode::NotifyWarning), "NotifyWarning");
}

TEST(OutputMode, RefusesNamesThatAreNotExactlyAVariant) {
  const std::pair<const char*, std::string> cases[] = {
      {R"("Notify")", std::string("unknown variant `Notify`, ") + kExpected + " at line 1 column 8"},
      {R"(" notify")", std::string("unknown variant ` notify`, ") + kExpected + " at line 1 column 9"},
      {R"("notify_warn")", std::string("unknown variant `notify_warn`, ") + kExpected + " at line 1 column 13"},
      {R"({"reply_bundle":1})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"reply_bundle":null,"notify":null})", "expected value at line 1 column 20"},
      // From text, anything but a string or an object is the reader's syntax fault.
      {"2", "expected value at line 1 column 1"},
      {" true", "expected value at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
  };
  for (const auto& [json, error] : cases) {
    auto r = record::from_text<OutputMode>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error(), error);
  }
}

TEST(AgentEventPayload, AddsTheProfileAndTheRunIdOnlyWhenGiven) {
  auto with = types::agent_event_payload(ev::TaskStart{"reply to Ann"}, types::AgentRunProfile::AssistantChat,
                                         std::string("run_1_0000abcd"));
  EXPECT_EQ(with.dump(), R"({"profile":"assistant_chat","run_id":"run_1_0000abcd","task":"reply to Ann","type":"task_start"})");
  auto without = types::agent_event_payload(ev::StatusChange{types::SessionStatus::ToolRunning},
                                            types::AgentRunProfile::VoiceAssistant, std::nullopt);
  EXPECT_EQ(without.dump(), R"({"profile":"voice_assistant","status":"tool_running","type":"status_change"})");
}

TEST(AgentEventPayload, PlanWithoutExplanationAndUsageWithoutCreditsLeaveTheKeysOut) {
  ev::PlanUpdate plan;
  plan.steps = {{"read the mail", "completed"}};
  auto p = types::agent_event_payload(plan, types::AgentRunProfile::VoiceAssistant, std::nullopt);
  EXPECT_EQ(p.dump(),
            R"({"profile":"voice_assistant","steps":[{"status":"completed","step":"read the mail"}],"type":"plan_update"})");

  types::SessionUsage usage;
  usage.input_tokens = 12;
  auto u = types::agent_event_payload(ev::UsageUpdate{usage}, types::AgentRunProfile::VoiceAssistant, std::nullopt);
  EXPECT_FALSE(u["usage"].contains("credits"));
  usage.credits = 0.25;
  u = types::agent_event_payload(ev::UsageUpdate{usage}, types::AgentRunProfile::VoiceAssistant, std::nullopt);
  EXPECT_TRUE(u["usage"]["credits"].is_number_float());
  EXPECT_EQ(u["usage"]["credits"].get<double>(), 0.25);
}

TEST(PlanStep, ReadsTheObjectAndTheTwoElementArrayAlike) {
  auto object = record::from_text<types::PlanStep>(R"({"step":"a","status":"done"})");
  auto array = record::from_text<types::PlanStep>(R"(["a","done"])");
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  auto short_array = record::from_text<types::PlanStep>(R"(["a"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error(), "invalid length 1, expected struct PlanStep with 2 elements at line 1 column 5");
  EXPECT_FALSE(record::from_text<types::PlanStep>(R"("a")"));
}

TEST(ToolParameterSchema, WritesOnlyWhatItHolds) {
  types::ToolParameterSchema bare;
  bare.type = "object";
  EXPECT_EQ(bare.to_json().dump(), R"({"type":"object"})");

  auto schema = types::ToolParameterSchema::object(
      "the call",
      {{"mode", types::ToolParameterSchema::string_enum("how", {"paste", "notify"})},
       {"refs", types::ToolParameterSchema::array("refs", types::ToolParameterSchema::string("one ref"))}},
      {"mode"});
  EXPECT_EQ(schema.to_json().dump(),
            R"({"description":"the call","properties":{"mode":{"description":"how","enum":["paste","notify"],"type":"string"},)"
            R"("refs":{"description":"refs","items":{"description":"one ref","type":"string"},"type":"array"}},)"
            R"("required":["mode"],"type":"object"})");
}

types::ToolCall call(std::string id, std::string name, json arguments) {
  types::ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.arguments = std::move(arguments);
  return c;
}

TEST(ToolCallsJson, WritesArgumentsAsSortedCompactTextAndCarriesTheGeminiSignature) {
  auto a = call("c1", "read_file", json::parse(R"({"path":"x","offset":2})"));
  auto b = call("c2", "plan", "just text");
  b.provider_metadata = json::parse(R"({"gemini":{"thoughtSignature":"sig"}})");
  auto c = call("c3", "plan", json::object());
  c.provider_metadata = json::parse(R"({"gemini":{"thoughtSignature":7}})");
  json out = agent::runner::build_tool_calls_json({a, b, c});
  EXPECT_EQ(out[0].dump(), R"({"function":{"arguments":"{\"offset\":2,\"path\":\"x\"}","name":"read_file"},"id":"c1","type":"function"})");
  EXPECT_EQ(out[1]["function"]["arguments"], "\"just text\"");
  EXPECT_EQ(out[1]["extra_content"], json::parse(R"({"thought_signature":"sig"})"));
  EXPECT_TRUE(out[2].contains("provider_metadata"));
  EXPECT_FALSE(out[2].contains("extra_content"));
}

TEST(ToolResultContent, TurnsImagesOfTheMetadataIntoParts) {
  struct Case {
    const char* name;
    std::optional<json> metadata;
    json expected;
  };
  const json text = {{"type", "text"}, {"text", "out"}};
  auto image = [](const char* mime, const char* data) {
    return json{{"type", "image_url"}, {"image_url", {{"url", std::string("data:") + mime + ";base64," + data}}}};
  };
  const Case cases[] = {
      {"no metadata", std::nullopt, "out"},
      {"empty images, no single image", json::parse(R"({"images":[]})"), "out"},
      {"images without data fall back to the single image",
       json::parse(R"({"images":[{"mime":"image/png"}],"image_base64":"AAA","mime":"image/gif"})"),
       json::array({text, image("image/gif", "AAA")})},
      {"a mime that is no text is jpeg", json::parse(R"({"images":[{"image_base64":"B","mime":5}]})"),
       json::array({text, image("image/jpeg", "B")})},
      {"two images in order", json::parse(R"({"images":[{"image_base64":"1"},{"image_base64":"2","mime":"image/png"}]})"),
       json::array({text, image("image/jpeg", "1"), image("image/png", "2")})},
  };
  for (const auto& c : cases) {
    types::ToolResult r;
    r.output = "out";
    if (c.metadata) r.metadata = *c.metadata;
    EXPECT_EQ(agent::runner::tool_result_content(r), c.expected) << c.name;
  }
}

TEST(ToolMessage, CopiesProviderMetadataWhateverItIs) {
  auto c = call("c1", "shell", json::object());
  EXPECT_EQ(agent::runner::build_tool_message(c, "Error: boom").dump(),
            R"({"content":"Error: boom","role":"tool","tool_call_id":"c1","tool_name":"shell"})");
  c.provider_metadata = json(nullptr);
  EXPECT_TRUE(agent::runner::build_tool_message(c, "ok").contains("provider_metadata"));
}

TEST(ScreenshotPaths, CollectsAllThreePlacesInOrder) {
  types::ToolResult r;
  EXPECT_TRUE(agent::runner::screenshot_paths_from_tool_result(r).empty());
  r.metadata = json::parse(R"({"screenshot_path":"a","screenshot_paths":["a",1,"b"],"images":[{"screenshot_path":"c"},{}]})");
  EXPECT_EQ(agent::runner::screenshot_paths_from_tool_result(r), (std::vector<std::string>{"a", "a", "b", "c"}));
  r.metadata = json::array({1});
  EXPECT_TRUE(agent::runner::screenshot_paths_from_tool_result(r).empty());
}

TEST(CreatedAt, ShowsTheFewestSubSecondDigits) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / 3 / 9} + hours{7} + minutes{5} + seconds{4};
  const std::pair<system_clock::duration, const char*> cases[] = {
      {system_clock::duration::zero(), "2024-03-09T07:05:04+00:00"},
      {duration_cast<system_clock::duration>(milliseconds{250}), "2024-03-09T07:05:04.250+00:00"},
      {duration_cast<system_clock::duration>(microseconds{250}), "2024-03-09T07:05:04.000250+00:00"},
      {duration_cast<system_clock::duration>(nanoseconds{1}), "2024-03-09T07:05:04.000000001+00:00"},
  };
  for (const auto& [offset, text] : cases) {
    EXPECT_EQ(types::format_created_at(system_clock::time_point(base.time_since_epoch()) + offset), text);
  }
}

TEST(JsonValue, IsNullWhenEmptyAndCopiesDeep) {
  types::JsonValue v;
  EXPECT_TRUE(v->is_null());
  types::JsonValue a = json{{"b", 1}};
  types::JsonValue copy = a;
  (*copy)["b"] = 2;
  EXPECT_EQ((*a)["b"], 1);
  types::JsonValue moved = std::move(a);
  EXPECT_EQ((*moved)["b"], 1);
}

}  // namespace
