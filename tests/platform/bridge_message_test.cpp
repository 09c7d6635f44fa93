#include "platform/bridge_message.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/json_input.hpp"

namespace platform::bridge_message {
namespace {

TEST(BridgeMessage, ParsesWellFormedRequests) {
  struct Case {
    std::string message;
    std::uint64_t id;
    std::string cmd;
    std::string args;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"get_config","args":{}})", 1, "get_config", "{}"},
      {R"({"id":42,"cmd":"show_notification_window","args":{"notificationType":"asr-error","deviceName":null}})", 42,
       "show_notification_window", R"({"notificationType":"asr-error","deviceName":null})"},
      {R"({"id":7,"cmd":"window|show"})", 7, "window|show", "{}"},
      {R"({"id":8,"cmd":"quit_app","args":null})", 8, "quit_app", "{}"},
      {R"({"cmd":"x","args":{"a":[1,2]},"id":18446744073709551615})", 18446744073709551615ull, "x", R"({"a":[1,2]})"},
      // Other members are skipped; repeated ones keep the last value.
      {R"({"id":3,"extra":{"deep":[[{}]]},"cmd":"a","cmd":"b","args":{"x":1},"args":{"y":[2.50]}})", 3, "b",
       R"({"y":[2.50]})"},
      {" {\n \"id\" : 9 ,\"cmd\":\"c\" , \"args\" : { \"s\" : \"\\u00e9\\n\" } } ", 9, "c", "{\"s\":\"\u00e9\\n\"}"},
  };
  for (const auto& c : cases) {
    auto request = parse_request(c.message);
    ASSERT_TRUE(request.has_value()) << c.message << ": " << request.error();
    EXPECT_EQ(request->id, c.id);
    EXPECT_EQ(request->cmd, c.cmd);
    EXPECT_EQ(request->args_json, c.args);
  }
}

TEST(BridgeMessage, RefusesMalformedRequests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Invalid bridge message"},
      {"get_config", "Invalid bridge message"},
      {"[1]", "not an object"},
      {R"({"cmd":"x"})", "\"id\""},
      {R"({"id":0,"cmd":"x"})", "\"id\""},
      {R"({"id":-3,"cmd":"x"})", "\"id\""},
      {R"({"id":1.5,"cmd":"x"})", "\"id\""},
      {R"({"id":"1","cmd":"x"})", "\"id\""},
      {R"({"id":1})", "\"cmd\""},
      {R"({"id":1,"cmd":""})", "\"cmd\""},
      {R"({"id":1,"cmd":["x"]})", "\"cmd\""},
      {R"({"id":1,"cmd":"x","args":[1]})", "\"args\" must be an object"},
      {R"({"id":1,"cmd":"x","args":"a=b"})", "\"args\" must be an object"},
      {R"({"id":1,"cmd":"x","args":{}} {})", "parse error"},
      {R"({"id":1,"cmd":"x","args":{"a":[}})", "parse error"},
  };
  for (const auto& [message, expected] : cases) {
    auto request = parse_request(message);
    ASSERT_FALSE(request.has_value()) << message;
    EXPECT_NE(request.error().find(expected), std::string::npos) << message << " -> " << request.error();
  }
}

// A page message whose arguments nest about 58,000 levels deep used to
// overflow the stack when the arguments were written back.
TEST(BridgeMessage, DeeplyNestedArgumentsAreRefusedAndTheCallAnswered) {
  std::string message = R"({"id":77,"cmd":"save_config","args":{"config":)" + std::string(58000, '[') +
                        std::string(58000, ']') + "}}";
  auto request = parse_request(message);
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error(), "Invalid bridge message: recursion limit exceeded at line 1 column 172");
  EXPECT_EQ(refused_request_id(message), 77u);

  // 127 levels in all are still a message.
  std::string deepest = R"({"id":1,"cmd":"x","args":{"a":)" + std::string(125, '[') + std::string(125, ']') + "}}";
  auto read = parse_request(deepest);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->args_json, R"({"a":)" + std::string(125, '[') + std::string(125, ']') + "}");
}

TEST(BridgeMessage, SizeCapLeavesRoomForAnUploadChunkAndRefusesMore) {
  // The largest chunk of a knowledge-asset upload: 4 MiB in base64.
  std::string chunk(5592412, 'A');
  std::string upload = R"({"id":5,"cmd":"append_knowledge_asset_upload_chunk","args":{"uploadId":"u","chunkBase64":")" +
                       chunk + R"(","offset":0}})";
  auto request = parse_request(upload);
  ASSERT_TRUE(request.has_value()) << request.error().substr(0, 200);
  EXPECT_EQ(request->args_json.size(), chunk.size() + 44);

  std::string flood = R"({"id":6,"cmd":"x","args":{"a":")" + std::string(json_input::kPageMessage.max_bytes, 'x') + "\"}}";
  auto refused = parse_request(flood);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), fmt::format("Invalid bridge message: too large: {} bytes (at most {})", flood.size(),
                                         json_input::kPageMessage.max_bytes));
  EXPECT_EQ(refused_request_id(flood), 6u);
}

TEST(BridgeMessage, RefusedMessagesGiveAnIdOnlyWhenThePageGaveOne) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {R"({"id":12,"cmd":""})", 12},
      {R"({"cmd":"x","id":13,"args":[})", 13},
      {R"({"cmd":"x","args":[}, "id":14})", std::nullopt},
      {R"({"id":0,"cmd":"x"})", std::nullopt},
      {R"({"id":"15"})", std::nullopt},
      {"[15]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [message, id] : cases) EXPECT_EQ(refused_request_id(message), id) << message;
  // Cut short, a number could lose digits: without the comma that ends it, no id.
  std::string oversized = R"({"id":123456)" + std::string(json_input::kPageMessage.max_bytes, ' ') + "}";
  EXPECT_EQ(refused_request_id(oversized), std::nullopt);
}

TEST(BridgeMessage, ScriptsCarryOnlyJson) {
  EXPECT_EQ(resolve_ok_script(3, R"({"a": 1})").value(), R"(window.__plinva_resolve(3, true, {"a":1});)");
  EXPECT_EQ(resolve_ok_script(4, "").value(), "window.__plinva_resolve(4, true, null);");
  EXPECT_EQ(resolve_error_script(5, "Command x not found"),
            R"(window.__plinva_resolve(5, false, "Command x not found");)");
  EXPECT_EQ(emit_script("recording-status-changed", R"("recording")").value(),
            R"(window.__plinva_emit("recording-status-changed", "recording");)");
  EXPECT_EQ(emit_script("backend-ready", "").value(), R"(window.__plinva_emit("backend-ready", null);)");

  // Anything that is not JSON never reaches the page as script.
  const std::string too_deep = std::string(200000, '[') + std::string(200000, ']');
  for (std::string hostile : {std::string("1); alert(1); ("), std::string("null, alert(1)"), std::string("'x'"),
                              std::string("{\"a\":1} // rest"), too_deep}) {
    EXPECT_FALSE(resolve_ok_script(1, hostile).has_value()) << hostile.substr(0, 40);
    EXPECT_FALSE(emit_script("e", hostile).has_value()) << hostile.substr(0, 40);
  }
}

TEST(BridgeMessage, HostileTextsStayInsideTheirStrings) {
  // Error texts and event names are encoded, quotes and script tags included.
  auto script = resolve_error_script(9, "\"); alert(1); (\"</script>");
  EXPECT_EQ(script, R"(window.__plinva_resolve(9, false, "\"); alert(1); (\"</script>");)");
  auto named = emit_script("x\"); alert(1); (\"", "null").value();
  EXPECT_EQ(named, R"(window.__plinva_emit("x\"); alert(1); (\"", null);)");
}

TEST(BridgeMessage, LineSeparatorsAreEscapedAndBadUtf8Replaced) {
  auto literal = script_literal("\"a\u2028b\u2029c\"").value();
  EXPECT_EQ(literal, R"("a\u2028b\u2029c")");
  EXPECT_EQ(script_literal(R"({"k":["\u2028"]})").value(), R"({"k":["\u2028"]})");
  auto error = resolve_error_script(1, std::string("bad \xff byte"));
  EXPECT_EQ(error.find('\xff'), std::string::npos);
  EXPECT_NE(error.find("\xEF\xBF\xBD"), std::string::npos) << "replacement character";
}

// Our own writers' payloads go to the page as they are, with only the two
// line separators escaped: the script is the one the checked path builds.
TEST(BridgeMessage, OwnWritersPayloadsMakeTheScriptTheCheckedPathMakes) {
  for (std::string payload :
       {std::string(R"({"type":"assistant_delta","text":"plain"})"), std::string("{\"t\":\"a\u2028b\u2029c\"}"),
        std::string("[\"\u2028\u2028\",\"\u2029\"]"), std::string("\"\u2028\""),
        std::string(R"({"t":"quote \" back \\ nl \n tab \t 好 — “”"})"), std::string("null")}) {
    const PageJson own = PageJson::from_own_writer(payload);
    EXPECT_EQ(own.text().find("\u2028"), std::string::npos) << payload;
    EXPECT_EQ(own.text().find("\u2029"), std::string::npos) << payload;
    EXPECT_EQ(emit_script("chat-event", own), emit_script("chat-event", payload).value()) << payload;
  }
  EXPECT_EQ(emit_script("e", PageJson::from_own_writer("")), R"(window.__plinva_emit("e", null);)");
}

}  // namespace
}  // namespace platform::bridge_message
