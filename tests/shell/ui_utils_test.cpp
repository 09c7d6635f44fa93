// Overlay, notification and agent log windows on the in-memory shell.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/logging.hpp"
#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "shell/app_context.hpp"
#include "shell/ui_utils.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::fake::FakeShell;


// A clock whose sleeps return at once, for the short fixed waits.
class InstantClock final : public rt::Clock {
 public:
  rt::TimePoint now() const override { return rt::TimePoint{}; }
  bool sleep_until(rt::TimePoint, std::stop_token) override { return true; }
};

TEST(Notification, RoutesAndSizesByType) {
  struct Case {
    std::string type;
    std::string event;
    bool payload;
    double height;
  };
  for (const auto& c : std::vector<Case>{
           {"task-busy", "show-task-busy", false, 136},
           {"warning", "show-warning-notification", false, 170},
           {"ended", "show-ended-notification", false, 170},
           {"asr-error", "show-asr-error-notification", true, 220},
           {"device-error", "show-device-error-notification", false, 220},
           {"sound-server-error", "show-sound-server-error-notification", false, 220},
           {"microphone-permission-required", "show-microphone-permission-required-notification", false, 220},
           {"quota-exceeded", "show-quota-exceeded-notification", true, 220},
           {"llm-not-configured", "show-llm-not-configured-notification", false, 310},
           {"agent-notify-error", "show-agent-notify-error-notification", true, 310},
           {"member-login-required", "show-member-login-required-notification", true, 310},
           {"Task-busy", "show-warning-notification", false, 310},
           {"", "show-warning-notification", false, 310},
       }) {
    auto route = ui_utils::notification_route_for_type(c.type);
    EXPECT_EQ(route.event, c.event) << c.type;
    EXPECT_EQ(route.carries_payload, c.payload) << c.type;
    auto size = ui_utils::notification_window_size_for_type(c.type);
    EXPECT_EQ(size.width, 400) << c.type;
    EXPECT_EQ(size.height, c.height) << c.type;
  }
}

TEST(Notification, PlacedAboveOverlayOnAnyScale) {
  for (double scale : {1.0, 2.0}) {
    auto shell = FakeShell::with_startup_windows();
    shell->fake_window("overlay")->arrange([&](auto& st) {
      st.position = {640, 830};
      st.monitor_scale = scale;
    });
    InstantClock clock;
    ASSERT_TRUE(ui_utils::show_notification_window(*shell, "task-busy", std::nullopt, clock).has_value());
    auto card = shell->fake_window("notification")->snapshot();
    EXPECT_EQ(card.position.x, 520);
    EXPECT_EQ(card.position.y, 693);
    EXPECT_EQ(card.size.height, 136);
    EXPECT_TRUE(card.visible);
    EXPECT_TRUE(card.floating);
  }
}

TEST(Notification, PayloadOnlyForTypesThatCarryIt) {
  struct Case {
    std::string type;
    std::optional<std::string> device;
    std::string payload;
    bool membership_stale;
  };
  for (const auto& c : std::vector<Case>{{"device-error", "USB Mic", "null", false},
                                         {"asr-error", std::nullopt, "\"\"", false},
                                         {"asr-error", "timeout", "\"timeout\"", false},
                                         {"member-login-required", "{\"reason\":\"x\"}", "\"{\\\"reason\\\":\\\"x\\\"}\"", true},
                                         {"quota-exceeded", "{}", "\"{}\"", false}}) {
    auto shell = FakeShell::with_startup_windows();
    InstantClock clock;
    ASSERT_TRUE(ui_utils::show_notification_window(*shell, c.type, c.device, clock).has_value());
    auto events = shell->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].target, "notification");
    EXPECT_EQ(events[0].event, ui_utils::notification_route_for_type(c.type).event);
    EXPECT_EQ(events[0].payload_json, c.payload) << c.type;
    auto stale = shell->events_named("membership-stale");
    EXPECT_EQ(!stale.empty(), c.membership_stale) << c.type;
    if (!stale.empty()) {
      EXPECT_EQ(stale[0].target, "main");
    }
  }
}

TEST(Notification, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(FakeShell&)> arrange;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"no overlay", [](FakeShell& s) { s.remove_window("overlay"); }, "Overlay window not found"},
           {"no notification", [](FakeShell& s) { s.remove_window("notification"); }, "Notification window not found"},
           {"no monitor",
            [](FakeShell& s) { s.fake_window("overlay")->arrange([](auto& st) { st.monitor_scale.reset(); }); },
            "No monitor found"},
           {"position unreadable",
            [](FakeShell& s) { s.fake_window("overlay")->arrange([](auto& st) { st.failures["outer_position"] = "gone"; }); },
            "Failed to get overlay position: gone"},
           {"show refused",
            [](FakeShell& s) { s.fake_window("notification")->arrange([](auto& st) { st.failures["show"] = "closing"; }); },
            "Failed to show notification: closing"},
       }) {
    auto shell = FakeShell::with_startup_windows();
    c.arrange(*shell);
    InstantClock clock;
    auto result = ui_utils::show_notification_window(*shell, "warning", std::nullopt, clock);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(shell->events().empty()) << c.name;
  }
}

TEST(Notification, HideSucceedsOnHiddenWindowAndFailsWithoutWindow) {
  auto shell = FakeShell::with_startup_windows();
  EXPECT_TRUE(ui_utils::hide_notification_window(*shell).has_value());
  shell->remove_window("notification");
  EXPECT_EQ(ui_utils::hide_notification_window(*shell).error(), "Notification window not found");
}

TEST(ScreenUnderPointer, EdgesAndFallback) {
  FakeShell shell;
  platform::Screen left{{0, 0, 1440, 900}, {0, 25, 1440, 875}, 1};
  platform::Screen right{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1040}, 1};
  platform::Screen above{{0, -1080, 1920, 1080}, {0, -1080, 1920, 1050}, 1};
  shell.set_screens({left, right, above});
  struct Case {
    platform::Point pointer;
    double expected_x;
    double expected_y;
  };
  for (const auto& c : std::vector<Case>{{{1440, 10}, 1440, 0},      // left edge belongs to the right screen
                                         {{1439.5, 10}, 0, 25},      // still on the primary
                                         {{100, -5}, 0, -1080},      // a screen above the primary
                                         {{5000, 5000}, 0, 25}}) {   // on no screen: primary
    shell.set_cursor(c.pointer);
    auto frame = ui_utils::cursor_screen_visible_frame(shell);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->x, c.expected_x) << c.pointer.x << "," << c.pointer.y;
    EXPECT_EQ(frame->y, c.expected_y) << c.pointer.x << "," << c.pointer.y;
  }
  shell.set_screens({});
  EXPECT_EQ(ui_utils::cursor_screen_visible_frame(shell).error(), "No screens available");
}

TEST(Overlay, PlacedAtBottomCentreOfVisibleArea) {
  auto shell = FakeShell::with_startup_windows();
  shell->set_screens({platform::Screen{{0, 0, 1440, 900}, {0, 25, 1440, 875}, 1},
                      platform::Screen{{0, -1080, 100, 1080}, {0, -1080, 100, 1080}, 1}});
  shell->set_cursor(platform::Point{10, 10});
  ASSERT_TRUE(ui_utils::position_overlay_on_current_monitor(*shell).has_value());
  auto pos = shell->fake_window("overlay")->snapshot().position;
  EXPECT_EQ(pos.x, 640);
  EXPECT_EQ(pos.y, 830);
  // A narrow screen above the primary: no clamping, negative y.
  shell->set_cursor(platform::Point{10, -10});
  ASSERT_TRUE(ui_utils::position_overlay_on_current_monitor(*shell).has_value());
  pos = shell->fake_window("overlay")->snapshot().position;
  EXPECT_EQ(pos.x, -30);
  EXPECT_EQ(pos.y, -70);

  shell->fake_window("overlay")->arrange([](auto& st) { st.failures["set_position"] = "denied"; });
  EXPECT_EQ(ui_utils::position_overlay_on_current_monitor(*shell).error(), "Failed to set overlay position: denied");
  shell->remove_window("overlay");
  EXPECT_EQ(ui_utils::position_overlay_on_current_monitor(*shell).error(), "Overlay window not found");
}

TEST(Overlay, PassThroughTogglesAndReportsRefusal) {
  auto shell = FakeShell::with_startup_windows();
  auto overlay = shell->fake_window("overlay");
  ASSERT_TRUE(ui_utils::set_overlay_ignore_cursor_events(*overlay, true).has_value());
  EXPECT_TRUE(overlay->snapshot().ignore_cursor);
  ASSERT_TRUE(ui_utils::set_overlay_ignore_cursor_events(*overlay, false).has_value());
  EXPECT_FALSE(overlay->snapshot().ignore_cursor);
  overlay->arrange([](auto& st) { st.failures["set_ignore_cursor_events"] = "no"; });
  EXPECT_EQ(ui_utils::set_overlay_ignore_cursor_events(*overlay, true).error(),
            "Failed to set overlay mouse passthrough: no");
}

TEST(AgentLog, CreatedOnFirstShowAndPlacedAboveOverlay) {
  auto shell = FakeShell::with_startup_windows();
  auto shows = std::make_shared<ui_utils::AgentLogShows>();
  EXPECT_EQ(ui_utils::hide_agent_log_window(*shell).error(), "Agent log window not found");
  ASSERT_TRUE(ui_utils::show_agent_log_window(*shell, *shows).has_value());
  auto log = shell->fake_window("agent-log")->snapshot();
  EXPECT_EQ(log.position.x, 540);
  EXPECT_EQ(log.position.y, 502);
  EXPECT_TRUE(log.visible);
  EXPECT_TRUE(log.hud_panel);
  logging::Capture capture;
  ASSERT_TRUE(ui_utils::hide_agent_log_window(*shell).has_value());
  ASSERT_TRUE(ui_utils::hide_agent_log_window(*shell).has_value());
  EXPECT_TRUE(capture.contains("[AgentLog] Window hidden"));
  EXPECT_FALSE(shell->fake_window("agent-log")->snapshot().visible);
}

TEST(AgentLog, MadeHiddenWithTheHudWindowsAtStart) {
  auto shell = FakeShell::with_startup_windows();
  auto shows = std::make_shared<ui_utils::AgentLogShows>();
  ui_utils::prepare_hud_windows(*shell);
  // Off the path to ready: made once the ready event has been handled.
  EXPECT_EQ(shell->fake_window("agent-log"), nullptr);
  shell->reach_ready();
  auto log = shell->fake_window("agent-log");
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(log->snapshot().visible);
  EXPECT_TRUE(log->snapshot().hud_panel);
  ASSERT_TRUE(ui_utils::show_agent_log_window(*shell, *shows).has_value());
  EXPECT_TRUE(shell->fake_window("agent-log")->snapshot().visible);
}

// A run that shows the log before start-up has made it makes it then; the
// start-up step finds it there and leaves it as the run left it.
TEST(AgentLog, ShownBeforeReadyIsMadeThenAndKeptByStartUp) {
  auto shell = FakeShell::with_startup_windows();
  auto shows = std::make_shared<ui_utils::AgentLogShows>();
  ui_utils::prepare_hud_windows(*shell);
  ASSERT_TRUE(ui_utils::show_agent_log_window(*shell, *shows).has_value());
  auto log = shell->fake_window("agent-log");
  ASSERT_NE(log, nullptr);
  shell->reach_ready();
  EXPECT_EQ(shell->fake_window("agent-log"), log);
  EXPECT_TRUE(log->snapshot().visible);
  EXPECT_TRUE(log->snapshot().hud_panel);
}

TEST(AgentLog, PositionRefusedLeavesWindowHidden) {
  auto shell = FakeShell::with_startup_windows();
  auto shows = std::make_shared<ui_utils::AgentLogShows>();
  ASSERT_TRUE(ui_utils::show_agent_log_window(*shell, *shows).has_value());
  ASSERT_TRUE(ui_utils::hide_agent_log_window(*shell).has_value());
  shell->fake_window("agent-log")->arrange([](auto& st) { st.failures["set_position"] = "busy"; });
  EXPECT_EQ(ui_utils::show_agent_log_window(*shell, *shows).error(), "Failed to set agent log position: busy");
  EXPECT_FALSE(shell->fake_window("agent-log")->snapshot().visible);
}

TEST(AgentLog, DelayedHideSparesAWindowShownAgain) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  auto shell = FakeShell::with_startup_windows({.runtime = &runtime});
  auto shows = std::make_shared<ui_utils::AgentLogShows>();
  ASSERT_TRUE(ui_utils::show_agent_log_window(*shell, *shows).has_value());

  // The end of a run schedules the hide; it fires after 1.2 s.
  auto hide = ui_utils::hide_agent_log_window_after_delay(*shell, shows);
  clock.advance(1199ms);
  ASSERT_TRUE(runtime.wait_idle(test_support::kHangBound));
  EXPECT_TRUE(shell->fake_window("agent-log")->snapshot().visible);
  clock.advance(1ms);
  ASSERT_TRUE(hide.wait_for(test_support::kHangBound));
  EXPECT_FALSE(shell->fake_window("agent-log")->snapshot().visible);

  // A newer run shows the window before the older hide fires: it stays.
  ASSERT_TRUE(ui_utils::show_agent_log_window(*shell, *shows).has_value());
  auto stale = ui_utils::hide_agent_log_window_after_delay(*shell, shows);
  ASSERT_TRUE(ui_utils::show_agent_log_window(*shell, *shows).has_value());
  clock.advance(2s);
  ASSERT_TRUE(stale.wait_for(test_support::kHangBound));
  EXPECT_TRUE(shell->fake_window("agent-log")->snapshot().visible);
}

// A card's delayed step waits in the runtime's timer queue: a thousand of them
// set at once start no thread each.
TEST(AgentLog, AThousandDelayedHidesSetNoThreadEach) {
  rt::ManualClock clock;
  rt::Runtime runtime(clock);
  auto shell = FakeShell::with_startup_windows({.runtime = &runtime});
  auto shows = std::make_shared<ui_utils::AgentLogShows>();
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  std::vector<rt::JobHandle> hides;
  for (int i = 0; i < 1000; ++i) hides.push_back(ui_utils::hide_agent_log_window_after_delay(*shell, shows));
  EXPECT_EQ(runtime.pending_timers(), 1000u);
  // The one timer thread.
  EXPECT_LE(threads(), before + 1);
  clock.advance(2s);
  for (const auto& hide : hides) ASSERT_TRUE(hide.wait_for(test_support::kHangBound));
}

TEST(Saturation, TruncatesTowardZeroAndSaturates) {
  EXPECT_EQ(ui_utils::to_i32_saturating(12.9), 12);
  EXPECT_EQ(ui_utils::to_i32_saturating(-12.9), -12);
  EXPECT_EQ(ui_utils::to_i32_saturating(1e12), 2147483647);
  EXPECT_EQ(ui_utils::to_i32_saturating(-1e12), -2147483648);
  EXPECT_EQ(ui_utils::to_i32_saturating(std::nan("")), 0);
}

}  // namespace
