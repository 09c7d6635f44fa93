// The whole application on the in-memory shell: start-up, "backend-ready",
// a refused second launch that forwards its callback URLs, and Quit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/edition.hpp"
#include "app/lib.hpp"
#include "base/build_info.hpp"
#include "commands/dispatch.hpp"
#include "commands/services.hpp"
#include "config/store/app_state.hpp"
#include "base/logging.hpp"
#include "platform/fake/shell.hpp"
#include "shell/app_context.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "update/update_check.hpp"
#include "fake_parts.hpp"

using lib::RunOptions;
using lib::kBackendReadyEvent;
using lib::kDeepLinkEvent;
using lib::run;
using update_check::PendingUpdate;
using update_check::UpdateCheckSettings;

namespace {

using namespace std::chrono_literals;
using platform::fake::FakeShell;
using platform::fake::FakeShellOptions;

struct Launch {
  FakeShell* shell = nullptr;
  std::future<int> exit_code;
};

class RunTest : public ::testing::Test {
 protected:
  // Starts `run` on its own thread (the "main thread" of that process) with
  // `parts`, which outlive it.
  Launch launch(std::vector<std::string> args, app_test::FakeParts& parts, platform::InvokeHandler invoke_handler = {},
                std::shared_ptr<platform::fake::FakeInstanceBus> bus = nullptr) {
    if (!bus) bus = bus_;
    programs_.push_back(std::make_unique<app_test::FakeProgram>(parts, std::move(invoke_handler)));
    RunOptions options;
    options.args = args;
    options.program = programs_.back().get();
    options.install_logger = false;
    options.config_dir = dir_.path();
    FakeShellOptions o;
    o.args = args;
    o.instance_bus = bus;
    o.identifier = std::string(build_info::bundle_identifier());
    auto shell = std::make_unique<FakeShell>(o);
    Launch l;
    l.shell = shell.get();
    options.shell = std::move(shell);
    l.exit_code = std::async(std::launch::async, [options = std::move(options)]() mutable { return run(std::move(options)); });
    return l;
  }

  test_support::TempDir dir_;
  std::shared_ptr<platform::fake::FakeInstanceBus> bus_ = std::make_shared<platform::fake::FakeInstanceBus>();
  std::vector<std::unique_ptr<app_test::FakeProgram>> programs_;
  app_test::FakeParts parts_;
};

TEST_F(RunTest, StartsSignalsReadyRefusesSecondLaunchAndQuitsWithZero) {
  Launch first = launch({"plinva"}, parts_);
  ASSERT_TRUE(first.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  EXPECT_EQ(first.shell->events_named(kBackendReadyEvent).front().payload_json, "null");
  EXPECT_EQ(first.shell->plugins(),
            (std::vector<std::string>{"clipboard-manager", "deep-link", "opener", "os", "shell", "autostart",
                                      "updater", "process", "prevent-default"}));
  ASSERT_NE(first.shell->state<PendingUpdate>(), nullptr);
  ASSERT_TRUE(first.shell->tray().has_value());

  std::string scheme(build_info::bundle_identifier());
  std::string url1 = scheme + "://auth/callback?code=1";
  std::string url2 = scheme + "://auth/callback?code=2";
  Launch second = launch({"plinva", url1, "--flag", "x" + scheme + "://auth/callback", url2}, parts_);
  ASSERT_EQ(second.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(second.exit_code.get(), 0);

  ASSERT_TRUE(first.shell->wait_for_event(kDeepLinkEvent, test_support::kHangBound));
  auto forwarded = first.shell->events_named(kDeepLinkEvent);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(forwarded[0].payload_json), nlohmann::json({url1, url2}));
  first.shell->run_on_main([] {});
  EXPECT_TRUE(first.shell->fake_window("main")->snapshot().visible);

  first.shell->click_tray_item("quit");
  ASSERT_EQ(first.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(first.exit_code.get(), 0);
  // The second launch handed over before creating any state of its own.
  EXPECT_EQ(parts_.calls_of({"create_app_state", "model_warmup", "stop_keyboard_monitor"}),
            (std::vector<std::string>{"create_app_state", "model_warmup", "stop_keyboard_monitor"}));
}

TEST_F(RunTest, SilentAutostartSendsNoBackendReadyAndKeepsWindowsHidden) {
  parts_.settings.silent_start = true;
  parts_.settings.show_in_dock = false;
  Launch app = launch({"plinva", "--autostart"}, parts_);
  ASSERT_TRUE(app.shell->wait_until_running(test_support::kHangBound));
  app.shell->run_on_main([] {});
  EXPECT_TRUE(app.shell->events_named(kBackendReadyEvent).empty());
  EXPECT_EQ(parts_.count("keyboard"), 1u);
  EXPECT_EQ(app.shell->dock_requests(), std::vector<bool>{false});
  for (const auto& w : app.shell->windows()) EXPECT_FALSE(*w->is_visible()) << w->label();

  // A later launch at login forwards nothing and brings nothing to the front.
  Launch again = launch({"plinva", "--autostart"}, parts_);
  ASSERT_EQ(again.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  app.shell->run_on_main([] {});
  EXPECT_FALSE(app.shell->fake_window("main")->snapshot().visible);
  EXPECT_TRUE(app.shell->events_named(kDeepLinkEvent).empty());

  app.shell->click_tray_item("quit");
  EXPECT_EQ(app.exit_code.get(), 0);
}

TEST_F(RunTest, WhatTheProgramCreatesIsTheOwnersAlone) {
  const mode_t before = ::umask(022);
  parts_.failures = {{"create_app_state", "stop here"}};
  Launch app = launch({"plinva"}, parts_);
  ASSERT_EQ(app.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  const mode_t during = ::umask(before);
  EXPECT_EQ(during, 077u);
}

TEST_F(RunTest, ASecondProgramOnTheSameDataFolderEndsWithAClearMessage) {
  Launch first = launch({"plinva"}, parts_);
  ASSERT_TRUE(first.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));

  // A launch that did not reach the running program (its hand-over found nobody).
  logging::Capture capture;
  Launch second = launch({"plinva"}, parts_, {}, std::make_shared<platform::fake::FakeInstanceBus>());
  ASSERT_EQ(second.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(second.exit_code.get(), 1);
  EXPECT_TRUE(capture.contains("is already using the data folder " + dir_.path().string()) ||
              capture.contains("正在使用数据文件夹 " + dir_.path().string()));
  EXPECT_EQ(parts_.count("create_app_state"), 1u) << "the second program made no state of its own";

  first.shell->click_tray_item("quit");
  ASSERT_EQ(first.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(first.exit_code.get(), 0);
  // Once the first has ended, the folder is free again.
  Launch third = launch({"plinva"}, parts_, {}, std::make_shared<platform::fake::FakeInstanceBus>());
  ASSERT_TRUE(third.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  third.shell->click_tray_item("quit");
  ASSERT_EQ(third.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(third.exit_code.get(), 0);
}

TEST_F(RunTest, FailedSetupEndsWithErrorStatus) {
  parts_.failures = {{"create_app_state", "no model manager"}};
  logging::Capture capture;
  Launch app = launch({"plinva"}, parts_);
  ASSERT_EQ(app.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(app.exit_code.get(), 1);
  EXPECT_TRUE(capture.contains("Failed to setup app: Failed to initialize app state: no model manager"));
}

TEST_F(RunTest, ContextThatCannotBeBuiltEndsWith101BeforeAnySetup) {
  app_test::FakeProgram program(parts_);
  RunOptions options;
  options.args = {"plinva"};
  options.install_logger = false;
  options.program = &program;
  options.shell = std::make_unique<FakeShell>();
  options.build_context = []() -> Result<app_context::ApplicationContext> { return fail("bad dev URL"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(std::move(options)), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed during creation: bad dev URL"), std::string::npos);
  EXPECT_EQ(parts_.count("create_app_state"), 0u);
}

TEST_F(RunTest, PagesReachProgramCommandsButOnlyGrantedModuleCommands) {
  Launch app = launch({"plinva"}, parts_);
  ASSERT_TRUE(app.shell->wait_until_running(test_support::kHangBound));
  platform::InvokeRequest request;
  request.window_label = "overlay";
  request.command = "get_config";
  EXPECT_EQ(app.shell->invoke(request).error(), "Command get_config not found");
  request.command = "window|show";
  EXPECT_EQ(app.shell->invoke(request).error(), "Command window|show not allowed by ACL");
  request.command = "window|is_visible";
  EXPECT_TRUE(app.shell->invoke(request).has_value());
  EXPECT_EQ(app.shell->module_calls(), std::vector<std::string>{"overlay:window|is_visible"});
  app.shell->click_tray_item("quit");
  EXPECT_EQ(app.exit_code.get(), 0);
}

TEST_F(RunTest, ShellCommandsAnswerThroughTheInvokePath) {
  test_support::HttpServer feed;
  feed.answer("/linux/latest.json", 200, R"({"version":"0.7.6"})");
  parts_.managed = std::make_shared<config::AppState>(config::AppState::create());
  auto command_services = std::make_shared<commands::Services>();
  command_services->update_settings =
      UpdateCheckSettings{feed.base_url(), std::string(build_info::update_public_key()), "0.7.6"};
  // The program's monitors are the ones the tray stops before a quit.
  command_services->monitors = std::shared_ptr<commands::Monitors>(std::shared_ptr<void>(), &parts_);
  auto shell = std::make_shared<platform::Shell*>(nullptr);
  Launch app = launch({"plinva"}, parts_,
                      [shell, command_services](const platform::InvokeRequest& request, platform::InvokeReply reply) {
                        commands::invoke(*shell, request, command_services, std::move(reply));
                      });
  *shell = app.shell;
  ASSERT_TRUE(app.shell->wait_until_running(test_support::kHangBound));
  auto call = [&](std::string command, std::string args = "{}", std::string window = "main") {
    platform::InvokeRequest request;
    request.command = std::move(command);
    request.args_json = std::move(args);
    request.window_label = std::move(window);
    return app.shell->invoke(request);
  };
  EXPECT_EQ(*call("show_notification_window", R"({"notificationType":"asr-error","deviceName":null})", "overlay"), "null");
  EXPECT_TRUE(app.shell->fake_window("notification")->snapshot().visible);
  EXPECT_EQ(call("show_notification_window", R"({"deviceName":"x"})").error(),
            "invalid args `notificationType` for command `show_notification_window`: command show_notification_window "
            "missing required key notificationType");
  EXPECT_EQ(*call("hide_notification_window"), "null");
  EXPECT_FALSE(app.shell->fake_window("notification")->snapshot().visible);
  // The agent log window is made hidden at start.
  ASSERT_NE(app.shell->fake_window("agent-log"), nullptr);
  EXPECT_FALSE(app.shell->fake_window("agent-log")->snapshot().visible);
  EXPECT_EQ(*call("hide_agent_log_window"), "null");
  EXPECT_EQ(*call("is_autostart"), "false");
  EXPECT_EQ(*call("check_for_update"), "null");
  EXPECT_EQ(feed.requests().size(), 1u);
  EXPECT_EQ(call("download_and_install_update").error(), command_services->update_unavailable);
  EXPECT_EQ(*call("set_dock_visibility", R"({"show":false})"), "null");
  EXPECT_EQ(app.shell->dock_requests(), std::vector<bool>{false});
  EXPECT_EQ(nlohmann::json::parse(*call("get_edition_info"))["app_name"], edition::kProductName);
  EXPECT_EQ(*call("quit_app"), "null");
  EXPECT_EQ(app.exit_code.get(), 0);
  EXPECT_EQ(parts_.count("stop_keyboard_monitor"), 1u);
}

}  // namespace
