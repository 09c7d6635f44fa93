#include "input/mouse/platform_impl.hpp"

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "input/keyboard/keyboard_fixture.hpp"
#include "support/wait.hpp"

using trigger_host::TriggerHost;

namespace {

using namespace std::chrono_literals;
using keyboard_test::RecordingHost;
using mouse::MouseButton;
using mouse::MouseMonitorMode;
using mouse::MouseTriggerSettings;
using platform::MouseEvent;
using platform::MouseEventType;
using platform::TapVerdict;
namespace impl = mouse::platform_impl;
using Calls = std::vector<std::string>;

constexpr auto P = TapVerdict::Pass;
constexpr auto S = TapVerdict::Swallow;

struct MouseFixture : ::testing::Test {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  // The long-press checks, on the monitors' clock; it outlives the hooks.
  rt::Runtime runtime{*clock};
  std::shared_ptr<platform::fake::FakeMouseTap> tap = std::make_shared<platform::fake::FakeMouseTap>();
  std::shared_ptr<platform::fake::FakeAccessibility> accessibility =
      std::make_shared<platform::fake::FakeAccessibility>();
  std::shared_ptr<platform::fake::FakeFocus> focus = std::make_shared<platform::fake::FakeFocus>();
  std::shared_ptr<keyboard::keyboard_impl::KeyboardHook> keyboard =
      std::make_shared<keyboard::keyboard_impl::KeyboardHook>(keyboard::keyboard_impl::HookDeps{clock, focus, {}});
  std::shared_ptr<impl::MouseHook> hook = std::make_shared<impl::MouseHook>(impl::HookDeps{clock, keyboard});
  std::unique_ptr<impl::MouseMonitor> monitor = std::make_unique<impl::MouseMonitor>(hook, tap, accessibility);
  RecordingHost rec;

  MouseFixture() {
    rec.jobs = &runtime;
    config::FocusInfo f;
    f.app_name = "Mail";
    focus->set_focus(f);
  }
  ~MouseFixture() override { monitor.reset(); }

  std::shared_ptr<const TriggerHost> host() { return rec.host(); }
  void start(MouseTriggerSettings settings, MouseMonitorMode mode = MouseMonitorMode::TriggerAndObserve) {
    ASSERT_TRUE(monitor->start(host(), settings, mode));
  }
  static MouseEvent down_event(MouseButton b) {
    switch (b) {
      case MouseButton::Left: return {MouseEventType::LeftDown, 0};
      case MouseButton::Right: return {MouseEventType::RightDown, 1};
      default: return {MouseEventType::OtherDown, static_cast<std::int64_t>(b)};
    }
  }
  static MouseEvent up_event(MouseButton b) {
    auto e = down_event(b);
    e.type = e.type == MouseEventType::LeftDown    ? MouseEventType::LeftUp
             : e.type == MouseEventType::RightDown ? MouseEventType::RightUp
                                                   : MouseEventType::OtherUp;
    return e;
  }
  // A click held `ms`: the verdicts of press and release.
  std::pair<TapVerdict, TapVerdict> click(MouseButton b, int ms) {
    auto press = tap->send(down_event(b));
    advance(std::chrono::milliseconds(ms));
    auto release = tap->send(up_event(b));
    return {press, release};
  }
  // A timer that came due asks the tap to catch up before it decides.
  void advance(std::chrono::milliseconds ms) {
    clock->advance(ms);
    hook->wait_for_due_timers();
    EXPECT_TRUE(tap->wait_line_empty(std::chrono::seconds(5)));
  }
};

const MouseTriggerSettings kDualMiddle{false, MouseButton::Middle, MouseButton::Middle};

struct ClickCase {
  const char* name;
  MouseTriggerSettings settings;
  std::optional<keyboard::PressAction> short_action;
  bool accept;
  struct Click {
    MouseButton button;
    int ms;
    TapVerdict press, release;
    Calls calls;
  };
  std::vector<Click> clicks;
};

void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

class MouseClicks : public MouseFixture, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(MouseClicks, StartStopAndSwallowWholeClicks) {
  const auto& c = GetParam();
  rec.hotkeys.short_press_action = c.short_action;
  rec.accept = c.accept;
  start(c.settings);
  int i = 0;
  for (const auto& k : c.clicks) {
    SCOPED_TRACE(::testing::Message() << "click " << i++);
    auto [press, release] = click(k.button, k.ms);
    EXPECT_EQ(press, k.press);
    EXPECT_EQ(release, k.release);
    EXPECT_EQ(rec.take_calls(), k.calls);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mouse, MouseClicks,
    ::testing::Values(
        ClickCase{"DualShortClickToggles", kDualMiddle, std::nullopt, true,
                  {{MouseButton::Middle, 250, S, S, {"start Toggle mouse_toggle"}},
                   {MouseButton::Middle, 100, S, S, {"stop"}}}},
        ClickCase{"DualHoldRecordsUntilRelease", kDualMiddle, std::nullopt, true,
                  {{MouseButton::Middle, 400, S, S, {"start PressHold mouse_presshold_assistant", "stop"}}}},
        ClickCase{"DualShortActionAssistant", kDualMiddle, keyboard::PressAction::VoiceAssistant, true,
                  {{MouseButton::Middle, 299, S, S, {"start Toggle mouse_toggle_assistant"}}}},
        ClickCase{"DualShortActionNoneStillSwallows", kDualMiddle, keyboard::PressAction::None, true,
                  {{MouseButton::Middle, 100, S, S, {}}}},
        ClickCase{"PressHoldButton", {false, MouseButton::Button4, std::nullopt}, std::nullopt, true,
                  {{MouseButton::Button4, 800, S, S, {"start PressHold mouse_presshold", "stop"}}}},
        ClickCase{"RefusedPressHoldPassesTheWholeClick", {false, MouseButton::Middle, std::nullopt}, std::nullopt,
                  false, {{MouseButton::Middle, 800, P, P, {"start PressHold mouse_presshold refused"}}}},
        ClickCase{"FreemodeButtonClicksToggle", {false, std::nullopt, MouseButton::Middle}, std::nullopt, true,
                  {{MouseButton::Middle, 100, S, S, {"start Toggle mouse"}},
                   {MouseButton::Middle, 499, S, S, {"stop"}},
                   {MouseButton::Middle, 600, S, S, {}}}},
        ClickCase{"LeftButtonTriggersButIsNeverSwallowed", {false, MouseButton::Left, std::nullopt}, std::nullopt,
                  true, {{MouseButton::Left, 500, P, P, {"start PressHold mouse_presshold", "stop"}}}},
        ClickCase{"UnconfiguredButtonPasses", kDualMiddle, std::nullopt, true,
                  {{MouseButton::Button5, 100, P, P, {}}, {MouseButton::Right, 100, P, P, {}}}}),
    [](const ::testing::TestParamInfo<ClickCase>& info) { return std::string(info.param.name); });

// As the keyboard's: a tap held up after a short click still makes it a
// click, by the mouse's own times, and the long-press timer waits for the
// release already on its way.
TEST_F(MouseFixture, AShortClickStaysAClickWhileTheTapIsHeldUp) {
  start(kDualMiddle);
  auto press = down_event(MouseButton::Middle);
  press.time = platform::DeviceTime(5'000);
  EXPECT_EQ(tap->send(press), S);
  tap->hold_up();
  auto release = up_event(MouseButton::Middle);
  release.time = platform::DeviceTime(5'060);
  auto released = tap->send_later(release);
  clock->advance(400ms);
  ASSERT_TRUE(tap->wait_step_in_line(std::chrono::seconds(5)));
  tap->let_go();
  hook->wait_for_due_timers();
  EXPECT_EQ(released.get(), S);
  ASSERT_TRUE(tap->wait_line_empty(std::chrono::seconds(5)));
  EXPECT_EQ(rec.take_calls(), (Calls{"start Toggle mouse_toggle"}));
}

TEST_F(MouseFixture, LongPressStoresTheFocusForTheRecording) {
  start(kDualMiddle);
  tap->send(down_event(MouseButton::Middle));
  advance(300ms);
  ASSERT_TRUE(keyboard->get_captured_focus_info());
  EXPECT_EQ(keyboard->get_captured_focus_info()->app_name, "Mail");
  tap->send(up_event(MouseButton::Middle));
}

TEST_F(MouseFixture, ActivityAndObserveOnly) {
  start(kDualMiddle, MouseMonitorMode::ObserveOnly);
  EXPECT_EQ(click(MouseButton::Middle, 100), std::make_pair(P, P));
  EXPECT_EQ(tap->send({MouseEventType::ScrollWheel, 0}), P);
  EXPECT_EQ(click(MouseButton::Left, 10), std::make_pair(P, P));
  EXPECT_EQ(tap->send({MouseEventType::OtherDown, 5}), P);
  EXPECT_EQ(rec.take_calls(true), (Calls{"activity 2", "activity 3", "activity 2"}));
}

TEST_F(MouseFixture, GatewayResettingTheStateDoesNotWaitForTheCallback) {
  start(kDualMiddle);
  rec.during_start = [&] { hook->reset_state(); };  // the stop and cancel gateways do this
  EXPECT_EQ(click(MouseButton::Middle, 100), std::make_pair(S, S));
  EXPECT_EQ(hook->state().active_kind, impl::ActiveKind::Freemode);  // the reset was skipped
  rec.during_start = nullptr;
  hook->reset_state();
  EXPECT_EQ(hook->state().active_kind, impl::ActiveKind::None);
}

TEST_F(MouseFixture, MonitorLifecycle) {
  logging::Capture capture;
  start(kDualMiddle);
  start({true, MouseButton::Middle, MouseButton::Middle});  // legacy_enabled alone keeps it
  EXPECT_EQ(tap->runs(), 1);
  EXPECT_TRUE(capture.contains("Monitor already running with config"));
  start({false, MouseButton::Middle, std::nullopt});  // another button restarts it
  EXPECT_EQ(tap->runs(), 2);
  EXPECT_TRUE(capture.contains("Mouse config changed, restarting monitor"));
  start({false, MouseButton::Middle, std::nullopt}, MouseMonitorMode::ObserveOnly);
  EXPECT_EQ(tap->runs(), 3);
  EXPECT_TRUE(monitor->is_running());

  ASSERT_TRUE(monitor->apply(host(), std::nullopt));
  // apply stops only what it started itself.
  EXPECT_TRUE(monitor->is_running());
  monitor->stop_global();
  EXPECT_FALSE(monitor->is_running());
  EXPECT_FALSE(tap->running());

  ASSERT_TRUE(monitor->apply(host(), mouse::MouseMonitorDesiredState{MouseMonitorMode::TriggerAndObserve, kDualMiddle}));
  EXPECT_TRUE(monitor->is_running());
  ASSERT_TRUE(monitor->apply(host(), std::nullopt));
  EXPECT_FALSE(monitor->is_running());

  tap->fail_install("Failed to create event tap");
  auto r = monitor->start(host(), kDualMiddle, MouseMonitorMode::TriggerAndObserve);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create event tap");
  tap->fail_install(std::nullopt);
  accessibility->set_trusted(false);
  r = monitor->start(host(), kDualMiddle, MouseMonitorMode::TriggerAndObserve);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Accessibility permissions required");

  accessibility->set_trusted(true);
  start(kDualMiddle);
  tap->die("tap invalidated");
  ASSERT_TRUE(tap->wait_running(false, test_support::kHangBound));
  // The monitor stops running before the tap thread reports why.
  EXPECT_TRUE(test_support::wait_until([&] { return !monitor->is_running() && !rec.reported_failures().empty(); }));
  EXPECT_FALSE(monitor->is_running());
  EXPECT_EQ(rec.reported_failures(), std::vector<std::string>{"tap invalidated"});
  // The log speaks of this desktop, not of another system's facilities.
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("macOS"), std::string::npos) << line;
    EXPECT_EQ(line.find("System Preferences"), std::string::npos) << line;
  }
}

TEST_F(MouseFixture, TapReenableIsLoggedAtMostEveryTenSeconds) {
  start(kDualMiddle);
  logging::Capture capture;
  tap->send({MouseEventType::TapDisabledByTimeout, 0});
  tap->send({MouseEventType::TapDisabledByTimeout, 0});
  clock->advance(10s);
  tap->send({MouseEventType::TapDisabledByTimeout, 0});
  EXPECT_EQ(tap->reenables(), 3);
  int logged = 0;
  for (const auto& m : capture.messages()) {
    logged += m.find("disabled by timeout, re-enabling") != std::string::npos;
    EXPECT_EQ(m.find("CGEventTap"), std::string::npos) << m;
  }
  EXPECT_EQ(logged, 2);
}

TEST(DesiredMouseMonitorState, FromTheSettings) {
  mouse::MouseMonitorInputs observing;
  observing.ai_present = observing.memory_learning_present = observing.total_recall_enabled = true;
  observing.signed_in = true;
  observing.application_status = "approved";

  auto d = mouse::desired_mouse_monitor_state(observing);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, MouseMonitorMode::ObserveOnly);
  EXPECT_EQ(d->settings.recording_button, MouseButton::Middle);
  EXPECT_EQ(d->settings.freemode_button, MouseButton::Middle);

  auto hidden = observing;
  hidden.recall_homepage_visible = false;
  EXPECT_FALSE(mouse::desired_mouse_monitor_state(hidden));
  auto pending = observing;
  pending.application_status = "pending";
  EXPECT_FALSE(mouse::desired_mouse_monitor_state(pending));
  auto signed_out = observing;
  signed_out.signed_in = false;
  EXPECT_FALSE(mouse::desired_mouse_monitor_state(signed_out));

  mouse::MouseMonitorInputs trigger;
  trigger.enable_mouse_trigger = true;
  trigger.mouse_trigger = MouseTriggerSettings{std::nullopt, MouseButton::Button5, std::nullopt};
  d = mouse::desired_mouse_monitor_state(trigger);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, MouseMonitorMode::TriggerAndObserve);
  EXPECT_EQ(d->settings.recording_button, MouseButton::Button5);
  EXPECT_FALSE(d->settings.freemode_button);
  EXPECT_FALSE(mouse::desired_mouse_monitor_state({}));
}

}  // namespace
