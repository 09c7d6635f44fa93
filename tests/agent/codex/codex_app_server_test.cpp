#include "agent/codex/app_server.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "support/fake_codex.hpp"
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
