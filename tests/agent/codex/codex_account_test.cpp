#include "agent/codex/account.hpp"

#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/codex/model_test.hpp"
#include "base/child_process.hpp"
#include "base/edition.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

// A user-facing text in the edition the tests are built for.
std::string text(std::string_view zh, std::string_view en) { return std::string(edition::text(zh, en)); }

namespace codex = agent::codex_runtime;
namespace fs = std::filesystem;
using nlohmann::json;

struct Use {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  codex::CodexUse use;
  codex::SignIns sign_ins;
  Use() {
    use.spawn.proxy.mode = "disabled";
    use.spawn.clock = clock;
    use.discovery = {codex_test::env_of({{"QUENLARK_CODEX_BIN", codex_test::fake_codex().string()}}), clock};
  }
};

json with_handshake(std::initializer_list<json> rest) {
  json s = codex_test::handshake();
  for (const auto& r : rest) s.push_back(r);
  return s;
}

TEST(CodexAccount, StatusParsing) {
  struct Case {
    const char* result;
    const char* want;  // the record, its message last
    std::string message;
  } cases[] = {
      {R"({"account":null,"requiresOpenaiAuth":true})",
       R"({"available":true,"signed_in":false,"requires_openai_auth":true,"account_type":null,"email":null,"plan_type":null,)",
       text("Codex 需要授权登录", "Codex needs you to sign in")},
      {R"({"requiresOpenaiAuth":"yes"})",
       R"({"available":true,"signed_in":false,"requires_openai_auth":false,"account_type":null,"email":null,"plan_type":null,)",
       text("Codex 未登录", "Not signed in to Codex")},
      {R"({"account":{"type":"chatgpt","email":"a@b.c"},"requiresOpenaiAuth":true})",
       R"({"available":true,"signed_in":true,"requires_openai_auth":true,"account_type":"chatgpt","email":"a@b.c","plan_type":null,)",
       text("已登录 Codex：a@b.c · unknown", "Signed in to Codex: a@b.c · unknown")},
      {R"({"account":"odd"})",
       R"({"available":true,"signed_in":true,"requires_openai_auth":false,"account_type":null,"email":null,"plan_type":null,)",
       text("Codex 已登录", "Signed in to Codex")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codex::parse_account_status(json::parse(c.result)).to_json().dump(),
              std::string(c.want) + "\"message\":" + json(c.message).dump() + "}");
  }
  EXPECT_FALSE(codex::parse_login_started("system", json{{"type", 3}}));
}

TEST(CodexAccount, ReadLogoutAndRateLimits) {
  Use u;
  {
    codex_test::Scenario s(with_handshake({{{"expect", "account/logout"}, {"result", json::object()}},
                                            {{"expect", "account/read"}, {"result", {{"account", nullptr}}}}}));
    auto r = codex::logout_local_codex(u.use);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(json::parse(*r)["message"], text("Codex 未登录", "Not signed in to Codex"));
  }
  {
    codex_test::Scenario s(with_handshake({{{"expect", "account/rateLimits/read"}, {"result", nullptr}}}));
    auto r = codex::read_local_codex_rate_limits(u.use);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, R"({"available":true,"rate_limits":null,"message":)" +
                      json(text("Codex 配额状态已刷新", "The Codex rate limits were read")).dump() + "}");
  }
}

// An answer nested past the reader's limit is a clear error of the command,
// never a crash (the answer is not copied or written again).
TEST(CodexAccount, ADeeplyNestedRateLimitsAnswerIsAnError) {
  Use u;
  for (std::size_t depth : {std::size_t{20000}, std::size_t{300000}}) {
    codex_test::Scenario s(with_handshake({
        {{"expect", "account/rateLimits/read"}, {"no_reply", true}},
        {{"send_raw", R"({"id":2,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}"}},
    }));
    auto r = codex::read_local_codex_rate_limits(u.use);
    ASSERT_FALSE(r) << depth;
    EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
  }
}

json login_steps(std::initializer_list<json> rest) {
  json s = with_handshake({{{"expect", "account/login/start"},
                            {"result", {{"type", "chatgptDeviceCode"}, {"loginId", "L1"}, {"userCode", "ABCD-1234"},
                                        {"verificationUrl", "https://auth.example/device"}}}}});
  for (const auto& r : rest) s.push_back(r);
  return s;
}

TEST(CodexAccount, DeviceCodeSignInWaitsForItsOwnCompletion) {
  Use u;
  codex_test::Scenario s(login_steps({
      {{"send", {{"method", "account/login/completed"}, {"params", {{"loginId", "other"}, {"success", true}}}}}},
      {{"send", {{"id", 4}, {"method", "item/tool/requestUserInput"}}}},
      {{"read", true}},
      {{"send", {{"method", "account/login/completed"}, {"params", {{"loginId", "L1"}, {"success", true}}}}}},
      {{"expect", "account/read"}, {"result", {{"account", {{"email", "me@x"}, {"planType", "plus"}}}}}},
  }));
  json announced;
  auto r = codex::login_local_codex(u.use, u.sign_ins, [&](const nlohmann::ordered_json& j) { announced = json::parse(j.dump()); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(announced["user_code"], "ABCD-1234");
  EXPECT_EQ(announced["auth_mode"], "system");
  auto result = json::parse(*r);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["account"]["message"], text("已登录 Codex：me@x · plus", "Signed in to Codex: me@x · plus"));
  bool refreshed = false;
  for (const auto& m : s.received()) refreshed |= m.value("method", "") == "account/read" && m["params"]["refreshToken"] == true;
  EXPECT_TRUE(refreshed);
}

TEST(CodexAccount, AbandonedSignInEndsByCancelOrExpiryWithItsChild) {
  Use u;
  {
    codex_test::Scenario s(login_steps({}));
    std::atomic<bool> announced{false};
    auto pending = std::async(std::launch::async, [&] { return codex::login_local_codex(u.use, u.sign_ins, [&](const auto&) { announced = true; }); });
    ASSERT_TRUE(test_support::wait_until([&] { return announced.load(); }));
    ASSERT_TRUE(u.clock->wait_for_sleepers(2, test_support::kHangBound));  // expiry and silence
    EXPECT_EQ(u.sign_ins.cancel_all(), 1);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codex::kLoginCancelledText);
  }
  {
    // The device code's life ends the wait even while messages keep coming
    // (here: a life shorter than the silence limit).
    u.use.login_limit = std::chrono::seconds(100);
    codex_test::Scenario s(login_steps({}));
    std::atomic<bool> announced{false};
    auto pending = std::async(std::launch::async, [&] { return codex::login_local_codex(u.use, u.sign_ins, [&](const auto&) { announced = true; }); });
    ASSERT_TRUE(test_support::wait_until([&] { return announced.load(); }));
    ASSERT_TRUE(u.clock->wait_for_sleepers(2, test_support::kHangBound));
    u.clock->advance(std::chrono::seconds(100));
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codex::kLoginExpiredText);
  }
  EXPECT_EQ(u.sign_ins.cancel_all(), 0);
}

// "Cancel sign-in" is kept from the moment it is pressed: before the device
// code arrives (while the agent is being found, while it starts, while it
// does not answer) the sign-in ends at once, and nothing it started is left,
// also not a helper that left the agent's group.
TEST(CodexAccount, ASignInCancelledBeforeItsCodeEndsAtOnceWithNoChildLeft) {
  test_support::TempDir dir;
  const fs::path pidfile = dir / "helper.pid";
  // A launcher that starts a helper and then does not answer "--version".
  const fs::path slow = codex_test::write_script(dir / "bin", "codex",
                                                 codex_test::leave_command("setsid", pidfile) + "; exec sleep 1000");
  const struct {
    const char* name;
    json steps;
    bool slow_launcher = false;
  } cases[] = {
      {"while the agent is searched", json::array(), true},
      {"while it shakes hands", json::array({codex_test::leave_step("double_fork", pidfile),
                                             json{{"expect", "initialize"}, {"no_reply", true}}})},
      {"before the code arrives", with_handshake({codex_test::leave_step("setpgid", pidfile),
                                                  {{"expect", "account/login/start"}, {"no_reply", true}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pidfile);
    Use u;
    if (c.slow_launcher) u.use.discovery.env = codex_test::env_of({{"QUENLARK_CODEX_BIN", slow.string()}});
    codex_test::Scenario s(c.steps);
    std::atomic<bool> announced{false};
    auto pending = std::async(std::launch::async, [&] {
      return codex::login_local_codex(u.use, u.sign_ins, [&](const auto&) { announced = true; });
    });
    const pid_t helper = codex_test::wait_for_pid(pidfile);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(u.sign_ins.cancel_all(), 1);
    ASSERT_EQ(pending.wait_for(test_support::kHangBound), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codex::kLoginCancelledText);
    EXPECT_FALSE(announced.load());
    EXPECT_FALSE(codex_test::running(helper));
    EXPECT_TRUE(child_process::all_members().empty());
    EXPECT_EQ(u.clock->now(), rt::ManualClock().now()) << "no limit ended it";
    EXPECT_EQ(u.sign_ins.cancel_all(), 0);
  }
}

TEST(CodexModelTest, CompletedTurnPassesAndOtherStatusesFail) {
  Use u;
  auto steps = [](const std::string& status) {
    return with_handshake({
        {{"expect", "thread/start"}, {"result", {{"thread", {{"id", "t"}}}}}},
        {{"expect", "turn/start"}, {"result", {{"turn", {{"id", "u"}}}}}},
        {{"send", {{"id", "a"}, {"method", "item/commandExecution/requestApproval"}}}},
        {{"read", true}},
        {{"send", {{"method", "turn/completed"}, {"params", {{"threadId", "other"}, {"turn", {{"id", "u"}, {"status", "failed"}}}}}}}},
        {{"send", {{"method", "turn/completed"}, {"params", {{"threadId", "t"}, {"turn", {{"id", "u"}, {"status", status}}}}}}}},
    });
  };
  {
    codex_test::Scenario s(steps("completed"));
    auto r = codex::test_local_codex_model(u.use, "gpt-5.4:high", std::string(" "));
    ASSERT_TRUE(r) << r.error();
    auto got = s.received();
    EXPECT_EQ(got[2]["params"]["dynamicTools"], json::array());
    EXPECT_EQ(got[3]["params"]["effort"], "high");
    EXPECT_EQ(got[4], json({{"id", "a"}, {"result", {{"decision", "decline"}}}}));
  }
  {
    codex_test::Scenario s(steps("interrupted"));
    auto r = codex::test_local_codex_model(u.use, "gpt-5.4", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), codex::kModelTestFailureText);
  }
  EXPECT_EQ(codex::validate_local_codex_model_test_completion(json::object()).error(),
            "Codex app-server model test returned no status");
}

// An agent that never answers ends the test at its limit, saying so rather
// than pointing at the model's settings.
TEST(CodexModelTest, NoAnswerInTimeSaysSo) {
  const struct {
    const char* name;
    json steps;
    const char* last;  // the last request the agent reads
    rt::Duration limit;
  } cases[] = {
      {"no thread", with_handshake({{{"expect", "thread/start"}, {"no_reply", true}}}), "thread/start",
       codex::kRequestTimeout},
      {"no turn end",
       with_handshake({{{"expect", "thread/start"}, {"result", {{"thread", {{"id", "t"}}}}}},
                       {{"expect", "turn/start"}, {"result", {{"turn", {{"id", "u"}}}}}}}),
       "turn/start", codex::kTurnSilenceTimeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use u;
    codex_test::Scenario s(c.steps);
    auto pending = std::async(std::launch::async, [&] { return codex::test_local_codex_model(u.use, "gpt-5.4", std::nullopt); });
    // The agent's search has its own limits on the clock: the wait is for the last request.
    ASSERT_TRUE(test_support::wait_until([&] {
      auto got = s.received();
      return !got.empty() && got.back().value("method", "") == c.last;
    }));
    // The limit itself: the request before it may still be waiting on its own.
    ASSERT_TRUE(u.clock->wait_for_sleepers_due_at(1, c.limit, test_support::kHangBound));
    u.clock->advance(c.limit);
    ASSERT_EQ(pending.wait_for(test_support::kHangBound), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text("本机 Codex 模型测试未在限定时间内收到回复，请检查网络连接和账号权限后重试",
                              "Local Codex model test got no answer in time. Check the network connection and "
                              "account access, then try again"));
    EXPECT_TRUE(child_process::all_members().empty());
  }
}

}  // namespace
