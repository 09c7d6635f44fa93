#include "agent/codex/app_server.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace codex = agent::codex_runtime;
using nlohmann::json;

json steps(std::initializer_list<json> more) {
  json s = codex_test::handshake();
  for (const auto& m : more) s.push_back(m);
  return s;
}

struct Started {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::unique_ptr<codex::CodexAppServerClient> client;
};

Started start(bool handshake = true) {
  Started s;
  codex::SpawnOptions o;
  o.proxy.mode = "disabled";
  o.clock = s.clock;
  auto c = codex::CodexAppServerClient::spawn(codex_test::fake_codex().string(), o);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  s.client = std::move(*c);
  if (handshake) {
    auto init = s.client->initialize();
    EXPECT_TRUE(init) << (init ? "" : init.error());
  }
  return s;
}

TEST(CodexAppServer, HandshakeIdsAndSetAsideNotifications) {
  codex_test::Scenario scenario(steps({
      {{"send", {{"method", "note/one"}, {"params", {{"n", 1}}}}}},
      {{"send", json::array({1, 2})}},
      {{"send", {{"id", 99}, {"result", "stale"}}}},
      {{"send", {{"id", "7"}, {"result", "text id"}}}},
      {{"send", {{"id", 2.5}, {"result", "fraction"}}}},
      {{"expect", "thread/start"}, {"result", {{"thread", {{"id", "thr"}}}}}},
      {{"send", {{"method", "note/two"}}}},
      {{"expect", "account/read"}},
  }));
  auto s = start();
  auto r = s.client->request("thread/start", json{{"x", 1}}, codex::kRequestTimeout);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["thread"]["id"], "thr");
  EXPECT_EQ(s.client->pending_lines(), 1u);
  // No "result" and no "error": null.
  auto empty = s.client->request("account/read", json::object(), codex::kRequestTimeout);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
  auto first = s.client->next_message_line(codex::kRequestTimeout);
  ASSERT_TRUE(first);
  EXPECT_EQ(codex::parse_rpc_line(*first)->at("method"), "note/one");
  auto second = s.client->next_message_line(codex::kRequestTimeout);
  EXPECT_EQ(codex::parse_rpc_line(*second)->at("method"), "note/two");
  s.client->close();
  auto got = scenario.received();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["params"]["clientInfo"]["name"], "quenlark");
  EXPECT_EQ(got[0]["params"]["capabilities"]["experimentalApi"], true);
  EXPECT_EQ(got[1], json({{"method", "initialized"}}));
  EXPECT_EQ(got[2]["id"], 2);
  EXPECT_EQ(got[3]["id"], 3);
}

TEST(CodexAppServer, ServerRequestsAreRefusedUnderTheirOwnIds) {
  codex_test::Scenario scenario(steps({
      {{"expect", "thread/start"}, {"no_reply", true}},
      {{"send", {{"id", "req-a"}, {"method", "item/commandExecution/requestApproval"}, {"params", json::object()}}}},
      {{"read", true}},
      {{"send", {{"id", 5}, {"method", "item/permissions/requestApproval"}}}},
      {{"read", true}},
      {{"send", {{"id", 6}, {"method", "item/tool/call"}}}},
      {{"read", true}},
      {{"send", {{"id", 7}, {"method", "mcpServer/elicitation/request"}}}},
      {{"read", true}},
      {{"send", {{"id", 8}, {"method", "odd/thing"}}}},
      {{"read", true}},
      {{"send", {{"id", 2}, {"error", {{"code", -1}}}}}},
  }));
  auto s = start();
  auto r = s.client->request("thread/start", json::object(), codex::kRequestTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("thread/start: ") +
                           std::string(edition::text("Codex app-server 请求失败", "The Codex app-server request failed")));
  s.client->close();
  auto got = scenario.received();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[3], json({{"id", "req-a"}, {"result", {{"decision", "decline"}}}}));
  EXPECT_EQ(got[4], json({{"id", 5}, {"result", {{"permissions", json::object()}, {"scope", "turn"}}}}));
  EXPECT_EQ(got[5]["result"]["contentItems"][0]["text"],
            "Codex tool call arrived before the Quenlark tool bridge was ready.");
  EXPECT_EQ(got[5]["result"]["success"], false);
  EXPECT_EQ(got[6]["result"], json({{"action", "decline"}}));
  EXPECT_EQ(got[7]["result"]["contentItems"][0]["text"], "Unsupported Codex app-server request: odd/thing");
}

TEST(CodexAppServer, SilenceTimesOutOnTheClockAndHeavyStderrDoesNotBlock) {
  codex_test::Scenario scenario(steps({
      {{"stderr_bytes", 1 << 20}},
      {{"expect", "thread/start"}, {"no_reply", true}},
  }));
  auto s = start();
  auto pending = std::async(std::launch::async, [&] {
    return s.client->request("thread/start", json::object(), codex::kRequestTimeout);
  });
  ASSERT_TRUE(s.clock->wait_for_sleepers(1, test_support::kHangBound));
  s.clock->advance(codex::kRequestTimeout - std::chrono::seconds(1));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  s.clock->advance(std::chrono::seconds(1));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), codex::kTimeoutText);
  EXPECT_EQ(s.client->next_id(), 3u);
}

TEST(CodexAppServer, ExitMidRequestFailsAtOnceAndCloseIsQuiet) {
  codex_test::Scenario scenario(steps({{{"expect", "thread/start"}, {"no_reply", true}}, {{"exit", 0}}}));
  auto s = start();
  auto r = s.client->request("thread/start", json::object(), codex::kRequestTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), codex::kExitedText);
  s.client->close();
  s.client->close();
  auto write = s.client->write_rpc_line(json::object());
  EXPECT_FALSE(write);
}

TEST(CodexAppServer, BlankLineFailsTheRequestWithTheParseText) {
  codex_test::Scenario scenario(steps({{{"expect", "thread/start"}, {"no_reply", true}}, {{"send_raw", "   "}}}));
  auto s = start();
  auto r = s.client->request("thread/start", json::object(), codex::kRequestTimeout);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with(edition::text("解析 Codex app-server 响应失败: ", "Could not parse the Codex app-server reply: ")))
      << r.error();
}

TEST(CodexAppServer, InterruptEndsAWaitAndKillsTheChild) {
  codex_test::Scenario scenario(steps({{{"expect", "thread/start"}, {"no_reply", true}}}));
  auto s = start();
  auto pending = std::async(std::launch::async, [&] {
    return s.client->request("thread/start", json::object(), codex::kRequestTimeout);
  });
  ASSERT_TRUE(s.clock->wait_for_sleepers(1, test_support::kHangBound));
  s.client->interrupt(std::string(codex::kCancelledText));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), codex::kCancelledText);
}

// A line is exactly one value: nothing but white space may follow it, a NUL
// byte (where the JSON library would stop reading) included.
TEST(CodexAppServer, ALineIsExactlyOneValue) {
  EXPECT_TRUE(codex::parse_rpc_line(" {\"id\":1}\t"));
  for (std::string line : {std::string("{\"id\":1} x"), std::string("{\"id\":1}\0\xff\xfe", 11),
                           std::string("\0{\"id\":1}", 9), std::string("")}) {
    EXPECT_FALSE(codex::parse_rpc_line(line)) << line;
  }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// What the agent sends is read within the limits of a line: nesting of 128
// levels is refused, and no depth can end the program.
TEST(CodexAppServer, DeepNestingIsAClearErrorNeverACrash) {
  EXPECT_TRUE(codex::parse_rpc_line(nested(127)));
  for (std::size_t depth : {std::size_t{128}, std::size_t{20000}, std::size_t{300000}}) {
    auto r = codex::parse_rpc_line(nested(depth));
    ASSERT_FALSE(r) << depth;
    EXPECT_TRUE(r.error().starts_with(
        edition::text("解析 Codex app-server 响应失败: ", "Could not parse the Codex app-server reply: ")))
        << r.error();
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
  }
  for (std::size_t depth : {std::size_t{20000}, std::size_t{300000}}) {
    const std::string line = R"({"method":"deep/note","params":{"v":)" + nested(depth) + "}}";
    codex_test::Scenario scenario(steps({{{"expect", "thread/start"}, {"no_reply", true}}, {{"send_raw", line}}}));
    auto s = start();
    auto r = s.client->request("thread/start", json::object(), codex::kRequestTimeout);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
  }
}

// The agent's output past a gigabyte: read line by line, what is held never
// passes the bounds, because the reader waits while its lines are unread.
TEST(CodexAppServer, AFloodOfLinesIsHeldWithinItsBounds) {
  const std::string line = R"({"method":"flood/note","params":{"pad":")" + std::string(1 << 20, 'p') + R"("}})";
  const std::size_t total = std::size_t{1200} << 20;
  codex_test::Scenario scenario(steps({
      {{"flood", {{"bytes", total}, {"line", line}}}},
      {{"send", {{"method", "flood/done"}}}},
  }));
  auto s = start();
  std::size_t bytes = 0;
  while (true) {
    auto next = s.client->next_message_line(codex::kTurnSilenceTimeout);
    ASSERT_TRUE(next) << next.error();
    if (next->find("flood/done") != std::string::npos) break;
    ASSERT_EQ(*next, line);
    bytes += next->size() + 1;
  }
  EXPECT_GE(bytes, total);
  EXPECT_LE(s.client->buffered_peak(), codex::kMaxQueuedBytes + codex::kMaxLineBytes);
}

// One endless line, or notifications set aside past their bound while a
// request waits: the use ends with the flood's text, the program goes on.
TEST(CodexAppServer, AnEndlessLineOrTooManySetAsideNotificationsEndTheUse) {
  {
    codex_test::Scenario scenario(steps({{{"flood", {{"bytes", std::size_t{200} << 20}}}}}));
    auto s = start();
    auto r = s.client->next_message_line(codex::kTurnSilenceTimeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codex::kFloodText);
    EXPECT_LE(s.client->buffered_peak(), codex::kMaxQueuedBytes + codex::kMaxLineBytes);
  }
  {
    const std::string note = R"({"method":"flood/note","params":{"pad":")" + std::string(1 << 20, 'p') + R"("}})";
    codex_test::Scenario scenario(steps({
        {{"expect", "thread/start"}, {"no_reply", true}},
        {{"flood", {{"bytes", std::size_t{200} << 20}, {"line", note}}}},
    }));
    auto s = start();
    auto r = s.client->request("thread/start", json::object(), codex::kRequestTimeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codex::kFloodText);
    EXPECT_LE(s.client->buffered_peak(), codex::kMaxQueuedBytes + codex::kMaxPendingBytes + codex::kMaxLineBytes);
  }
}

// A helper that left the agent's group holds its output: the agent's exit
// still ends the wait at once, and the close ends the helper, without waiting
// for it.
TEST(CodexAppServer, TheAgentsEndEndsTheWaitWhileAHelperHoldsItsOutput) {
  for (const std::string& how : codex_test::kLeaveWays) {
    SCOPED_TRACE(how);
    test_support::TempDir dir;
    codex_test::Scenario scenario(steps({
        codex_test::leave_step(how, dir / "pid"),
        {{"expect", "thread/start"}, {"no_reply", true}},
        {{"send", {{"method", "last/words"}}}},
        {{"exit", 0}},
    }));
    auto s = start();
    const pid_t helper = codex_test::wait_for_pid(dir / "pid");
    auto r = s.client->request("thread/start", json::object(), codex::kRequestTimeout);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codex::kExitedText);
    EXPECT_EQ(s.client->pending_lines(), 1u) << "what it said before its end is kept";
    EXPECT_TRUE(codex_test::running(helper));
    s.client->close();
    EXPECT_FALSE(codex_test::running(helper));
    EXPECT_TRUE(s.client->members().empty());
  }
}

TEST(CodexAppServer, StartFailures) {
  codex::SpawnOptions o;
  o.proxy.mode = "disabled";
  auto missing = codex::CodexAppServerClient::spawn("/nonexistent/codex", o);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with(edition::text("启动 Codex app-server 失败: ", "Could not start the Codex app-server: ")))
      << missing.error();
  o.auth_mode = "managed";
  auto no_base = codex::CodexAppServerClient::spawn(codex_test::fake_codex().string(), o);
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error(), codex::kNoSignInFolderText);
}

}  // namespace
