// The taps as the observer sees them: key presses, buttons and scrolls
// reported as activity without changing the handlers' verdicts, and Return
// without modifiers turned into one delayed send capture.
#include "app/recall_services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_taps.hpp"
#include "platform/fake/shell.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "support/wait.hpp"
#include "total_recall/observer.hpp"

namespace {

namespace ob = total_recall::observer;
using namespace std::chrono_literals;

// The application's state is not ready: the observer serves nothing.
class NotReady final : public ob::ObserverHost {
 public:
  Result<std::filesystem::path> config_dir() const override { return fail("no configuration directory"); }
  std::optional<ob::ObserverSettings> settings() const override { return std::nullopt; }
};

TEST(RecallTaps, ReportActivityAndReturnBesideTheHandlers) {
  auto key = std::make_shared<platform::fake::FakeKeyTap>();
  auto mouse = std::make_shared<platform::fake::FakeMouseTap>();
  rt::ManualClock clock;  // the runtime's, which the send capture waits on
  rt::Runtime runtime(clock);
  platform::fake::FakeShell shell(platform::fake::FakeShellOptions{.runtime = &runtime});
  platform::Desktop desktop;
  desktop.key_tap = key;
  desktop.mouse_tap = mouse;
  config::FocusInfo chat;
  chat.app_name = "WeChat";
  auto focus = std::make_shared<platform::fake::FakeFocus>();
  focus->set_focus(chat);
  // The observer's own clock never moves: it takes nothing out of the inbox.
  auto recall = std::make_shared<recall_services::Recall>(
      std::make_shared<NotReady>(),
      recall_services::RecallDesktop{focus, nullptr, nullptr, std::make_shared<rt::ManualClock>()});
  recall->observe_taps(desktop);
  recall->start_observer_loop(shell);
  std::stop_source stop;
  auto key_run = rt::spawn("t-key", [&](std::stop_token) {
    (void)desktop.key_tap->run([](const platform::KeyEvent&) { return platform::TapVerdict::Swallow; }, [] {},
                               stop.get_token());
  });
  auto mouse_run = rt::spawn("t-mouse", [&](std::stop_token) {
    (void)desktop.mouse_tap->run([](const platform::MouseEvent&) { return platform::TapVerdict::Pass; }, [] {},
                                 stop.get_token());
  });
  ASSERT_TRUE(key->wait_running(true, test_support::kHangBound));
  ASSERT_TRUE(mouse->wait_running(true, test_support::kHangBound));
  EXPECT_EQ(key->send({platform::KeyEventType::KeyDown, 0, 0}), platform::TapVerdict::Swallow);
  key->send({platform::KeyEventType::KeyUp, 0, 0});
  key->send({platform::KeyEventType::KeyDown, recall_services::kReturnKeycode, platform::key_flags::kShift});
  EXPECT_EQ(mouse->send({platform::MouseEventType::LeftDown, 0}), platform::TapVerdict::Pass);
  mouse->send({platform::MouseEventType::LeftUp, 0});
  mouse->send({platform::MouseEventType::ScrollWheel, 0});
  EXPECT_EQ(recall->inbox()->drain_activity(), (std::vector<std::uint8_t>{0, 0, 2, 3}));
  // Shift+Return queued nothing; a plain Return queues one capture 700 ms later.
  ASSERT_TRUE(runtime.wait_idle(test_support::kHangBound));
  EXPECT_EQ(runtime.pending_timers(), 0u);
  key->send({platform::KeyEventType::KeyDown, recall_services::kReturnKeycode, platform::key_flags::kNonCoalesced});
  ASSERT_TRUE(runtime.wait_for_timers(1, test_support::kHangBound));
  EXPECT_TRUE(recall->inbox()->drain_capture_requests().empty());
  clock.advance(700ms);
  std::vector<ob::CaptureRequest> got;
  ASSERT_TRUE(test_support::wait_until([&] {
    auto more = recall->inbox()->drain_capture_requests();
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trigger, total_recall::CaptureTrigger::EnterSend);
  EXPECT_EQ(got[0].focus->app_name, "WeChat");
  stop.request_stop();
  key_run.join();
  mouse_run.join();
}

// What the keyboard hook and the mouse monitor ask of a tap to decide a long
// press, asked through the observed taps: the work runs only after the
// events already on their way, so a release sent before the long-press
// timer came due still makes the press a short one.
TEST(RecallTaps, WorkAfterPendingEventsWaitsForThemBehindTheObserver) {
  auto key = std::make_shared<platform::fake::FakeKeyTap>();
  auto mouse = std::make_shared<platform::fake::FakeMouseTap>();
  platform::Desktop desktop;
  desktop.key_tap = key;
  desktop.mouse_tap = mouse;
  auto recall = std::make_shared<recall_services::Recall>(
      std::make_shared<NotReady>(),
      recall_services::RecallDesktop{std::make_shared<platform::fake::FakeFocus>(), nullptr, nullptr,
                                     std::make_shared<rt::ManualClock>()});
  recall->observe_taps(desktop);
  ASSERT_NE(desktop.key_tap, key) << "the observer wraps the taps";
  std::mutex mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  std::stop_source stop;
  auto key_run = rt::spawn("t-key", [&](std::stop_token) {
    (void)desktop.key_tap->run(
        [&](const platform::KeyEvent&) {
          note("key up");
          return platform::TapVerdict::Pass;
        },
        [] {}, stop.get_token());
  });
  auto mouse_run = rt::spawn("t-mouse", [&](std::stop_token) {
    (void)desktop.mouse_tap->run(
        [&](const platform::MouseEvent&) {
          note("button up");
          return platform::TapVerdict::Pass;
        },
        [] {}, stop.get_token());
  });
  ASSERT_TRUE(key->wait_running(true, test_support::kHangBound));
  ASSERT_TRUE(mouse->wait_running(true, test_support::kHangBound));
  // A busy machine: the releases wait in line when the timers come due.
  key->hold_up();
  mouse->hold_up();
  auto key_up = key->send_later({platform::KeyEventType::KeyUp, 0, 0});
  auto button_up = mouse->send_later({platform::MouseEventType::OtherUp, 0});
  desktop.key_tap->after_pending([&] { note("key decided"); });
  desktop.mouse_tap->after_pending([&] { note("button decided"); });
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "decided before the release on its way: " << order.front();
  }
  key->let_go();
  mouse->let_go();
  ASSERT_TRUE(key->wait_line_empty(test_support::kHangBound));
  ASSERT_TRUE(mouse->wait_line_empty(test_support::kHangBound));
  {
    std::lock_guard lock(mutex);
    auto at = [&](std::string_view what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    ASSERT_EQ(order.size(), 4u);
    EXPECT_LT(at("key up"), at("key decided"));
    EXPECT_LT(at("button up"), at("button decided"));
  }
  stop.request_stop();
  key_run.join();
  mouse_run.join();
}

}  // namespace
