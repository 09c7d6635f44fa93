#include "platform/bridge_message.hpp"

#include <gtest/gtest.h>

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
       "show_notification_window", R"({"deviceName":null,"notificationType":"asr-error"})"},
      {R"({"id":7,"cmd":"window|show"})", 7, "window|show", "{}"},
      {R"({"id":8,"cmd":"quit_app","args":null})", 8, "quit_app", "{}"},
      {R"({"cmd":"x","args":{"a":[1,2]},"id":18446744073709551615})", 18446744073709551615ull, "x", R"({"a":[1,2]})"},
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
  };
  for (const auto& [message, expected] : cases) {
    auto request = parse_request(message);
    ASSERT_FALSE(request.has_value()) << message;
    EXPECT_NE(request.error().find(expected), std::string::npos) << message << " -> " << request.error();
  }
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
  for (const char* hostile : {"1); alert(1); (", "null, alert(1)", "'x'", "{\"a\":1} // rest"}) {
    EXPECT_FALSE(resolve_ok_script(1, hostile).has_value()) << hostile;
    EXPECT_FALSE(emit_script("e", hostile).has_value()) << hostile;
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
  auto error = resolve_error_script(1, std::string("bad \xff byte"));
  EXPECT_EQ(error.find('\xff'), std::string::npos);
  EXPECT_NE(error.find("\xEF\xBF\xBD"), std::string::npos) << "replacement character";
}

}  // namespace
}  // namespace platform::bridge_message
