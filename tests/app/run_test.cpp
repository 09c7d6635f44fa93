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
  // Starts `run` on its own thread (the "main thread" of that process).
  Launch launch(std::vector<std::string> args, startup::Services services = {},
                platform::InvokeHandler invoke_handler = {},
                std::shared_ptr<platform::fake::FakeInstanceBus> bus = nullptr) {
    if (!bus) bus = bus_;
    auto ready = std::make_shared<std::promise<FakeShell*>>();
    auto cell = std::make_unique<startup::AppHandleCell>();
    RunOptions options;
    options.args = args;
    options.services = std::move(services);
    options.install_logger = false;
    options.invoke_handler = std::move(invoke_handler);
    options.app_handle = cell.get();
    options.config_dir = [this]() -> Result<std::filesystem::path> { return dir_.path(); };
    options.make_shell = [args, bus, ready]() {
      FakeShellOptions o;
      o.args = args;
      o.instance_bus = bus;
      o.identifier = std::string(build_info::bundle_identifier());
      auto shell = std::make_unique<FakeShell>(o);
      ready->set_value(shell.get());
      return shell;
    };
    cells_.push_back(std::move(cell));
    Launch l;
    l.exit_code = std::async(std::launch::async, [options = std::move(options)]() mutable { return run(std::move(options)); });
    l.shell = ready->get_future().get();
    return l;
  }

  test_support::TempDir dir_;
  std::shared_ptr<platform::fake::FakeInstanceBus> bus_ = std::make_shared<platform::fake::FakeInstanceBus>();
  std::vector<std::unique_ptr<startup::AppHandleCell>> cells_;
};

TEST_F(RunTest, StartsSignalsReadyRefusesSecondLaunchAndQuitsWithZero) {
  std::vector<std::string> steps;
  std::mutex steps_mutex;
  auto record = [&](std::string name) {
    std::lock_guard lock(steps_mutex);
    steps.push_back(std::move(name));
  };
  startup::Services services;
  services.create_app_state = [&]() -> Status {
    record("create_app_state");
    return {};
  };
  services.stop_keyboard_monitor = [&](platform::Shell&) { record("stop_keyboard_monitor"); };
  services.spawn_model_warmup = [&](platform::Shell&) { record("model_warmup"); };

  Launch first = launch({"plinva"}, services);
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
  Launch second = launch({"plinva", url1, "--flag", "x" + scheme + "://auth/callback", url2}, services);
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
  std::lock_guard lock(steps_mutex);
  // The second launch handed over before creating any state of its own.
  EXPECT_EQ(steps, (std::vector<std::string>{"create_app_state", "model_warmup", "stop_keyboard_monitor"}));
}

TEST_F(RunTest, SilentAutostartSendsNoBackendReadyAndKeepsWindowsHidden) {
  startup::Services services;
  services.shell_settings = [] {
    startup::ShellSettings s;
    s.silent_start = true;
    s.show_in_dock = false;
    return s;
  };
  bool keyboard_started = false;
  services.start_keyboard_monitoring = [&](platform::Shell&) -> Status {
    keyboard_started = true;
    return {};
  };
  Launch app = launch({"plinva", "--autostart"}, services);
  ASSERT_TRUE(app.shell->wait_until_running(test_support::kHangBound));
  app.shell->run_on_main([] {});
  EXPECT_TRUE(app.shell->events_named(kBackendReadyEvent).empty());
  EXPECT_TRUE(keyboard_started);
  EXPECT_EQ(app.shell->dock_requests(), std::vector<bool>{false});
  for (const auto& w : app.shell->windows()) EXPECT_FALSE(*w->is_visible()) << w->label();

  // A later launch at login forwards nothing and brings nothing to the front.
  Launch again = launch({"plinva", "--autostart"}, services);
  ASSERT_EQ(again.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  app.shell->run_on_main([] {});
  EXPECT_FALSE(app.shell->fake_window("main")->snapshot().visible);
  EXPECT_TRUE(app.shell->events_named(kDeepLinkEvent).empty());

  app.shell->click_tray_item("quit");
  EXPECT_EQ(app.exit_code.get(), 0);
}

TEST_F(RunTest, WhatTheProgramCreatesIsTheOwnersAlone) {
  const mode_t before = ::umask(022);
  startup::Services services;
  services.create_app_state = []() -> Status { return fail("stop here"); };
  Launch app = launch({"plinva"}, services);
  ASSERT_EQ(app.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  const mode_t during = ::umask(before);
  EXPECT_EQ(during, 077u);
}

TEST_F(RunTest, ASecondProgramOnTheSameDataFolderEndsWithAClearMessage) {
  std::atomic<int> states{0};
  startup::Services services;
  services.create_app_state = [&]() -> Status {
    ++states;
    return {};
  };
  Launch first = launch({"plinva"}, services);
  ASSERT_TRUE(first.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));

  // A launch that did not reach the running program (its hand-over found nobody).
  logging::Capture capture;
  Launch second = launch({"plinva"}, services, {}, std::make_shared<platform::fake::FakeInstanceBus>());
  ASSERT_EQ(second.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(second.exit_code.get(), 1);
  EXPECT_TRUE(capture.contains("is already using the data folder " + dir_.path().string()) ||
              capture.contains("正在使用数据文件夹 " + dir_.path().string()));
  EXPECT_EQ(states.load(), 1) << "the second program made no state of its own";

  first.shell->click_tray_item("quit");
  ASSERT_EQ(first.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(first.exit_code.get(), 0);
  // Once the first has ended, the folder is free again.
  Launch third = launch({"plinva"}, services, {}, std::make_shared<platform::fake::FakeInstanceBus>());
  ASSERT_TRUE(third.shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));
  third.shell->click_tray_item("quit");
  ASSERT_EQ(third.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(third.exit_code.get(), 0);
}

TEST_F(RunTest, FailedSetupEndsWithErrorStatus) {
  startup::Services services;
  services.create_app_state = []() -> Status { return fail("no model manager"); };
  logging::Capture capture;
  Launch app = launch({"plinva"}, services);
  ASSERT_EQ(app.exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(app.exit_code.get(), 1);
  EXPECT_TRUE(capture.contains("Failed to setup app: Failed to initialize app state: no model manager"));
}

TEST_F(RunTest, ContextThatCannotBeBuiltEndsWith101BeforeAnySetup) {
  bool setup_ran = false;
  RunOptions options;
  options.args = {"plinva"};
  options.install_logger = false;
  options.services.create_app_state = [&]() -> Status {
    setup_ran = true;
    return {};
  };
  options.make_shell = [] { return std::make_unique<FakeShell>(); };
  options.build_context = []() -> Result<app_context::ApplicationContext> { return fail("bad dev URL"); };
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(std::move(options)), 101);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed during creation: bad dev URL"), std::string::npos);
  EXPECT_FALSE(setup_ran);
}

TEST_F(RunTest, PagesReachProgramCommandsButOnlyGrantedModuleCommands) {
  Launch app = launch({"plinva"});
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
  startup::Services services;
  bool keyboard_stopped = false;
  services.stop_keyboard_monitor = [&](platform::Shell&) { keyboard_stopped = true; };
  auto state = std::make_shared<config::AppState>(config::AppState::create());
  auto shell = std::make_shared<platform::Shell*>(nullptr);
  services.manage_app_state = [state, shell](platform::Shell& s) {
    s.manage(state);
    *shell = &s;
  };
  auto command_services = std::make_shared<commands::Services>();
  command_services->update_settings =
      UpdateCheckSettings{feed.base_url(), std::string(build_info::update_public_key()), "0.7.6"};
  command_services->before_quit = [&services](platform::Shell& s) {
    startup::stop_keyboard_monitor_before_quit(s, services);
  };
  Launch app = launch({"plinva"}, services,
                      [shell, command_services](const platform::InvokeRequest& request, platform::InvokeReply reply) {
                        commands::invoke(*shell, request, command_services, std::move(reply));
                      });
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
  EXPECT_TRUE(keyboard_stopped);
}

}  // namespace
