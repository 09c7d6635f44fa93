// Main-window close, application ready and reopen, a second launch, and the tray.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "app/lib.hpp"
#include "base/build_info.hpp"
#include "base/logging.hpp"
#include "platform/fake/shell.hpp"
#include "shell/app_context.hpp"
#include "shell/tray.hpp"
#include "support/wait.hpp"

using lib::extract_auth_callback_urls;
using lib::kBackendReadyEvent;
using lib::kDeepLinkEvent;
using lib::on_main_window_event;
using lib::on_run_event;
using lib::on_second_instance;

namespace {

using namespace std::chrono_literals;
using platform::fake::FakeShell;


TEST(MainWindowClose, LeavesFullScreenFirstThenHidesToTray) {
  auto shell = FakeShell::with_startup_windows();
  auto main = shell->fake_window("main");
  main->arrange([](auto& st) {
    st.visible = true;
    st.fullscreen = true;
  });
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested, false};
  on_main_window_event(*main, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(main->snapshot().fullscreen);
  EXPECT_TRUE(main->snapshot().visible);

  platform::WindowEvent again{platform::WindowEventKind::CloseRequested, false};
  on_main_window_event(*main, again);
  EXPECT_TRUE(again.prevent_close);
  EXPECT_FALSE(main->snapshot().visible);

  // Unreadable full-screen state: hidden as well.
  main->arrange([](auto& st) {
    st.visible = true;
    st.failures["is_fullscreen"] = "gone";
  });
  platform::WindowEvent third{platform::WindowEventKind::CloseRequested, false};
  on_main_window_event(*main, third);
  EXPECT_FALSE(main->snapshot().visible);
}

TEST(MainWindowClose, OtherWindowsAndEventsKeepDefaultHandling) {
  auto shell = FakeShell::with_startup_windows();
  auto overlay = shell->fake_window("overlay");
  platform::WindowEvent close{platform::WindowEventKind::CloseRequested, false};
  on_main_window_event(*overlay, close);
  EXPECT_FALSE(close.prevent_close);
  platform::WindowEvent focus{platform::WindowEventKind::Focused, false};
  on_main_window_event(*shell->fake_window("main"), focus);
  EXPECT_FALSE(focus.prevent_close);
}

TEST(ReadyEvent, DockAndBackendReadyFollowSettings) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> silent, dock;
    bool ready_sent;
    std::vector<bool> dock_requests;
  };
  for (const auto& c : std::vector<Case>{{{"plinva"}, std::nullopt, std::nullopt, true, {}},
                                         {{"plinva"}, true, true, true, {}},
                                         {{"plinva"}, std::nullopt, false, true, {false}},
                                         {{"plinva", "--autostart"}, true, false, false, {false}},
                                         {{"plinva", "--autostart"}, false, std::nullopt, true, {}}}) {
    auto shell = FakeShell::with_startup_windows();
    startup::ShellSettings settings;
    settings.silent_start = c.silent;
    settings.show_in_dock = c.dock;
    platform::RunEvent ready{platform::RunEventKind::Ready, false};
    on_run_event(*shell, ready, settings, c.args);
    EXPECT_EQ(shell->events_named(kBackendReadyEvent).size(), c.ready_sent ? 1u : 0u);
    EXPECT_EQ(shell->dock_requests(), c.dock_requests);
    EXPECT_FALSE(shell->fake_window("main")->snapshot().visible);
  }
}

TEST(ReadyEvent, DockFailureIsLoggedAndReadyStillSent) {
  auto shell = FakeShell::with_startup_windows();
  shell->fail_next("dock", "no dock");
  startup::ShellSettings settings;
  settings.show_in_dock = false;
  logging::Capture capture;
  platform::RunEvent ready{platform::RunEventKind::Ready, false};
  on_run_event(*shell, ready, settings, {"plinva"});
  EXPECT_TRUE(capture.contains("Failed to apply dock visibility on startup: Failed to set dock visibility: no dock"));
  EXPECT_EQ(shell->events_named(kBackendReadyEvent).size(), 1u);
}

TEST(ReopenEvent, ShowsMainOnlyWhenNothingIsVisible) {
  auto shell = FakeShell::with_startup_windows();
  platform::RunEvent visible{platform::RunEventKind::Reopen, true};
  on_run_event(*shell, visible, {}, {"plinva"});
  EXPECT_FALSE(shell->fake_window("main")->snapshot().visible);
  EXPECT_EQ(shell->activations(), 0);

  shell->fake_window("main")->arrange([](auto& st) { st.minimized = true; });
  platform::RunEvent hidden{platform::RunEventKind::Reopen, false};
  on_run_event(*shell, hidden, {}, {"plinva"});
  auto main = shell->fake_window("main")->snapshot();
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_TRUE(main.focused);
  EXPECT_EQ(shell->activations(), 1);
}

TEST(SecondLaunch, ExtractsOnlyArgumentsThatBeginWithTheCallbackPrefix) {
  std::vector<std::string> args = {"plinva", "app://auth/callback?a=1", "x-app://auth/callback",
                                   "see app://auth/callback", "app://auth/callbackb", "app://auth/call",
                                   "app://auth/callback"};
  EXPECT_EQ(extract_auth_callback_urls(args, "app"),
            (std::vector<std::string>{"app://auth/callback?a=1", "app://auth/callbackb", "app://auth/callback"}));
  EXPECT_TRUE(extract_auth_callback_urls({"plinva"}, "app").empty());
}

TEST(SecondLaunch, ForwardsUrlsAndFocusesUnlessSilentAutostart) {
  std::string url = std::string(build_info::bundle_identifier()) + "://auth/callback?code=9";
  struct Case {
    std::vector<std::string> args;
    bool silent;
    bool forwarded;
    bool focused;
  };
  for (const auto& c : std::vector<Case>{{{"plinva"}, false, false, true},
                                         {{"plinva", url}, false, true, true},
                                         {{"plinva", "--autostart", url}, true, true, false},
                                         {{"plinva", "--autostart"}, false, false, true}}) {
    auto shell = FakeShell::with_startup_windows();
    startup::ShellSettings settings;
    settings.silent_start = c.silent;
    on_second_instance(*shell, c.args, "/", settings);
    auto links = shell->events_named(kDeepLinkEvent);
    EXPECT_EQ(links.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_EQ(links[0].target, std::nullopt);
      EXPECT_EQ(nlohmann::json::parse(links[0].payload_json), nlohmann::json({url}));
    }
    auto main = shell->fake_window("main")->snapshot();
    EXPECT_EQ(main.visible, c.focused);
    EXPECT_EQ(main.focused, c.focused);
    EXPECT_EQ(shell->activations(), 0);
  }
}

TEST(SecondLaunch, FailedForwardIsLoggedAndWindowStillFocused) {
  auto shell = FakeShell::with_startup_windows();
  shell->fail_next("emit", "no listener");
  logging::Capture capture;
  on_second_instance(*shell, {"plinva", std::string(build_info::bundle_identifier()) + "://auth/callback"}, "/", {});
  EXPECT_TRUE(capture.contains("[DeepLink] Failed to forward OAuth callback URL: no listener"));
  EXPECT_TRUE(shell->fake_window("main")->snapshot().focused);
}

TEST(Events, JsonTextPayloadIsCheckedBeforeSending) {
  FakeShell shell;
  ASSERT_TRUE(platform::emit_json_text(shell, "model-download-status", R"({"progress":0.5})").has_value());
  EXPECT_FALSE(platform::emit_json_text(shell, "model-download-status", "{oops").has_value());
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json, R"({"progress":0.5})");
}

TEST(Tray, IconMenuAndTooltip) {
  FakeShell shell;
  ASSERT_TRUE(tray::setup_tray(shell).has_value());
  auto def = shell.tray();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->id, "main");
  EXPECT_EQ(def->icon_width, 64);
  EXPECT_EQ(def->icon_height, 64);
  EXPECT_EQ(def->icon_rgba.size(), 64u * 64u * 4u);
  EXPECT_TRUE(def->icon_is_template);
  EXPECT_TRUE(def->menu_on_left_click);
  ASSERT_EQ(def->menu.size(), 2u);
  EXPECT_EQ(def->menu[0].id, "show");
  EXPECT_EQ(def->menu[0].label, edition::text(" 主页 ", " Home "));
  EXPECT_EQ(def->menu[1].id, "quit");
  EXPECT_EQ(def->menu[1].label, edition::text(" 退出 ", " Quit "));
  EXPECT_EQ(def->tooltip, edition::kProductName);
}

TEST(Tray, CorruptIconFailsBeforeAnyTrayExists) {
  FakeShell shell;
  const std::uint8_t junk[] = {0x89, 'P', 'N', 'G', 0, 1, 2};
  auto result = tray::setup_tray(shell, {}, junk);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to load tray icon: "));
  EXPECT_FALSE(shell.tray().has_value());
}

TEST(Tray, HomeBringsMainBackAndQuitRunsHookThenExitsWithZero) {
  auto shell = FakeShell::with_startup_windows();
  std::vector<std::string> order;
  ASSERT_TRUE(tray::setup_tray(*shell, [&](platform::Shell&) { order.push_back("hook"); }).has_value());
  auto context = std::make_shared<app_context::ApplicationContext>();
  std::promise<Result<int>> done;
  std::thread loop([&] { done.set_value(shell->run(context, {})); });
  ASSERT_TRUE(shell->wait_until_running(test_support::kHangBound));

  shell->fake_window("main")->arrange([](auto& st) { st.minimized = true; });
  shell->click_tray_item("show");
  shell->click_tray_item("other");
  shell->run_on_main([] {});
  auto main = shell->fake_window("main")->snapshot();
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  EXPECT_EQ(shell->activations(), 1);
  EXPECT_TRUE(order.empty());

  shell->click_tray_item("quit");
  auto code = done.get_future().get();
  loop.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(order, std::vector<std::string>{"hook"});
}

// Quit goes through the end hook, which lets the program go once what it
// keeps is kept; a second Quit meanwhile joins the same end.
TEST(Tray, QuitEndsOnlyOnceTheEndHookLetsTheProgramGo) {
  auto shell = FakeShell::with_startup_windows();
  std::promise<std::function<void()>> handed;
  std::atomic<int> hooked{0};
  shell->set_end_hook([&](std::function<void()> end) {
    if (++hooked == 1) handed.set_value(std::move(end));
  });
  std::vector<std::string> order;
  ASSERT_TRUE(tray::setup_tray(*shell, [&](platform::Shell&) { order.push_back("hook"); }).has_value());
  auto context = std::make_shared<app_context::ApplicationContext>();
  std::promise<Result<int>> done;
  auto code = done.get_future();
  std::thread loop([&] { done.set_value(shell->run(context, {})); });
  ASSERT_TRUE(shell->wait_until_running(test_support::kHangBound));

  shell->click_tray_item("quit");
  auto end = handed.get_future();
  ASSERT_EQ(end.wait_for(test_support::kHangBound), std::future_status::ready);
  shell->click_tray_item("quit");
  shell->run_on_main([] {});
  EXPECT_EQ(code.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still settling";
  EXPECT_EQ(hooked, 1);
  end.get()();
  ASSERT_EQ(code.wait_for(test_support::kHangBound), std::future_status::ready);
  loop.join();
  auto ended = code.get();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

}  // namespace
