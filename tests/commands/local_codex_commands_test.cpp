// The local Codex commands as the settings page calls them, against the
// scripted fake agent named by the explicit-command variable.
#include <gtest/gtest.h>

#include <future>

#include "agent/codex/account.hpp"
#include "base/edition.hpp"
#include "command_fixture.hpp"
#include "support/fake_codex.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;

class LocalCodexCommands : public commands_test::CommandTest {
 protected:
  LocalCodexCommands() { ::setenv("QUENLARK_CODEX_BIN", codex_test::fake_codex().c_str(), 1); }
  ~LocalCodexCommands() override { ::unsetenv("QUENLARK_CODEX_BIN"); }
};

TEST_F(LocalCodexCommands, ProbeFindsTheAgentAndReportsItsVersion) {
  codex_test::Scenario scenario(codex_test::handshake());
  for (const char* command : {"start_local_codex_runtime_probe", "check_local_codex_runtime"}) {
    json status = ok(command, {{"authMode", nullptr}});
    EXPECT_EQ(status["available"], true) << command;
    EXPECT_EQ(status["command"], codex_test::fake_codex().string());
    EXPECT_EQ(status["version"], "codex-cli 0.0.0-fake");
  }
}

TEST_F(LocalCodexCommands, ManagedModeNeedsTheGrantAndStartsNothing) {
  codex_test::Scenario scenario(codex_test::handshake());
  for (const char* command : {"start_local_codex_runtime_probe", "get_local_codex_account", "start_local_codex_login"}) {
    EXPECT_EQ(error(command, {{"authMode", " Managed "}}), "Codex authorization is not available yet") << command;
  }
  EXPECT_EQ(error("test_local_codex_model", {{"model", "gpt-5.5"}, {"authMode", "managed"}}),
            "Codex authorization is not available yet");
  EXPECT_TRUE(scenario.received().empty());
}

TEST_F(LocalCodexCommands, SignInAnnouncesTheDeviceCode) {
  json steps = codex_test::handshake();
  steps.push_back(json::parse(R"({"expect": "account/login/start",
      "result": {"type": "chatgptDeviceCode", "loginId": "L", "userCode": "WXYZ-0001",
                 "verificationUrl": "https://auth.example/codex/device"}})"));
  steps.push_back(json::parse(R"({"send": {"method": "account/login/completed",
      "params": {"loginId": "L", "success": false, "error": "denied"}}})"));
  codex_test::Scenario scenario(steps);
  json result = ok("start_local_codex_login");
  EXPECT_EQ(result, json::parse(R"({"success":false,"login_id":"L","error":"denied","account":null})"));
  auto announced = events("local-codex-login-started");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(json::parse(announced[0])["user_code"], "WXYZ-0001");
  EXPECT_EQ(ok("cancel_local_codex_login"), 0);
}

// "Cancel sign-in" pressed while the agent has not sent its device code yet:
// the sign-in ends at once, with nothing it started left.
TEST_F(LocalCodexCommands, CancelSignInBeforeTheCodeArrivesEndsTheSignIn) {
  test_support::TempDir dir;
  json steps = codex_test::handshake();
  steps.push_back(codex_test::leave_step("setsid", dir / "pid"));
  steps.push_back({{"expect", "account/login/start"}, {"no_reply", true}});
  codex_test::Scenario scenario(steps);
  auto pending = std::async(std::launch::async, [&] { return call("start_local_codex_login"); });
  const pid_t helper = codex_test::wait_for_pid(dir / "pid");
  ASSERT_GT(helper, 0);
  EXPECT_EQ(ok("cancel_local_codex_login"), 1);
  ASSERT_EQ(pending.wait_for(test_support::kHangBound), std::future_status::ready);
  auto answered = pending.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error(), agent::codex_runtime::kLoginCancelledText);
  EXPECT_TRUE(events("local-codex-login-started").empty());
  EXPECT_FALSE(codex_test::running(helper));
}

TEST_F(LocalCodexCommands, ModelTestFailsWithTheFixedTextWhenNoAgentIsFound) {
  ::setenv("QUENLARK_CODEX_BIN", "/nonexistent/codex", 1);
  EXPECT_EQ(error("test_local_codex_model", {{"model", "gpt-5.5:low"}}),
            edition::text("本机 Codex 模型测试失败，请检查模型 ID、推理强度、网络连接和账号权限后重试",
                          "Local Codex model test failed. Check the model ID, reasoning effort, network connection, "
                          "and account access, then try again"));
}

}  // namespace
