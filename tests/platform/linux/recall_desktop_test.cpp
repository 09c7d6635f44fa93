// Screen recall on a real X server: recall on, a watched GTK window of
// another process receives typing and Return through XTest, the desktop's
// own key tap reports them, and the observer (its passes on the manual
// clock) stores the window's captures as timeline events with real JPEG
// files, grouped into an episode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/recall_services.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/linux/x11_screen_capture.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "screenshot/capture.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/observer.hpp"
#include "total_recall/timeline.hpp"
// X11 last: its macros would rename words of the headers above.
#include "support/x_client.hpp"
#include <X11/keysym.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using test_support::Child;
using total_recall::CaptureTrigger;
namespace ob = total_recall::observer;
namespace tl = total_recall::timeline;

constexpr auto kLimit = test_support::kHangBound;

TEST(RecallDesktop, TypingAndReturnInAWatchedWindowBecomeTimelineEventsWithJpegs) {
  test_support::TempDir dir;
  test_support::DesktopSession session(dir.path(), {});
  if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
  ASSERT_TRUE(session.ok()) << session.error();
  session.enter();
  test_support::XClient x(session.display());
  ASSERT_NE(x.get(), nullptr);
  if (test_support::find_program("openbox")) {
    ASSERT_TRUE(session.start_window_manager([&] { return x.window_manager_running(); }));
  }
  std::optional<std::string> python;
  if (::access("/usr/bin/python3", X_OK) == 0) python = "/usr/bin/python3";
  if (!python) GTEST_SKIP() << "python3 is not installed";
  Child helper({*python, std::string(PLINVA_TEST_FIXTURES_DIR) + "/gtk_entry_helper.py", "Team chat", "plinva-chat",
                "PlinvaChat", "--send"},
               session.env(), Child::Pipes{});
  auto ready = helper.read_line(60s);
  if (!ready || ready->rfind("ready ", 0) != 0) GTEST_SKIP() << "the GTK helper (python3-gi) did not start";
  (void)ob::drain_activity();
  (void)ob::drain_capture_requests();

  auto built = platform::x11::make_desktop(std::make_shared<rt::SystemClock>());
  ASSERT_FALSE(built.unavailable) << *built.unavailable;
  platform::Desktop desktop = built.desktop;
  auto bridge = platform::x11::X11ScreenCapture::create({});
  ASSERT_TRUE(bridge) << bridge.error();
  auto clock = std::make_shared<rt::ManualClock>();
  auto live_focus = [focus = desktop.focus]() -> std::optional<config::FocusInfo> {
    auto f = focus->frontmost_focus();
    return f ? std::optional(*f) : std::nullopt;
  };
  recall_services::observe_taps(desktop, [&] {
    recall_services::RecallDeps deps;
    deps.live_focus = live_focus;
    deps.windows = desktop.windows;
    deps.clock = clock;
    return deps;
  });
  std::jthread tap([&](std::stop_token stop) {
    (void)desktop.key_tap->run([](const platform::KeyEvent&) { return platform::TapVerdict::Pass; }, [] {}, stop);
  });

  const std::filesystem::path config_dir = dir.path() / "config";
  std::int64_t wall = tl::now_ms();
  ob::ObserverEnv env;
  env.config_dir = [&]() -> Result<std::filesystem::path> { return config_dir; };
  // The user picks the chat from the installed applications: its identity
  // is what the desktop tells of the helper's window.
  std::optional<config::FocusInfo> chat_focus;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        chat_focus = live_focus();
        return chat_focus && chat_focus->window_title == "Team chat";
      },
      kLimit))
      << "the helper never held the focus";
  config::ai_correction::MemoryLearningCustomApp chat{"chat", "Team chat"};
  chat.app_name = chat_focus->app_name;
  chat.bundle_id = chat_focus->app_bundle_id;
  env.settings = [chat] { return std::optional(ob::ObserverSettings{{"wechat", "custom:chat"}, {chat}, true}); };
  env.live_focus = live_focus;
  env.capture_window = [b = *bridge](const config::FocusInfo& f) {
    return screenshot::capture_window_image(b, f, true);
  };
  env.clock = clock.get();
  env.wall_ms = [&] { return wall; };
  ob::Observer observer(env);
  auto pass = [&] {
    clock->advance(500ms);
    wall += 500;
    observer.pass();
  };
  auto stored = [&](CaptureTrigger trigger) {
    auto events = tl::list_events(config_dir, 0);
    return events && std::any_of(events->begin(), events->end(), [&](const auto& e) { return e.trigger == trigger; });
  };

  // What the observer saw, for a failure's message.
  auto diagnostics = [&] {
    std::ostringstream out;
    auto f = live_focus();
    auto listed = tl::list_events(config_dir, 0);
    out << "\nevents: " << (listed ? listed->size() : 0u);
    if (f) {
      auto shot = screenshot::capture_window_image(*bridge, *f, true);
      out << "\ncapture: " << (shot ? "ok" : shot.error());
      out << "\ncontent: " << (*bridge)->shareable_content_json().json.value_or("?");
    }
    out << "\nfocus: " << (f ? config::record::to_compact(*f) : std::string("none")) << "\nskips:";
    for (const auto& [k, n] : observer.skips().totals()) {
      out << " " << total_recall::display_name(k.first) << "/" << total_recall::skip_reason_text(k.second) << "=" << n;
    }
    return out.str();
  };

  // The first pass in the watched window captures it (the window manager may
  // hand it the focus a moment after it shows).
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        pass();
        return stored(CaptureTrigger::WindowFocus);
      },
      kLimit))
      << "no capture of the focused window" << diagnostics();

  // Typing: the tap reports the keys, and a pause follows two passes after the last.
  for (KeySym k : {XK_h, XK_e, XK_l, XK_l, XK_o, XK_space, XK_t, XK_h, XK_e, XK_r, XK_e}) x.tap(k);
  // The whole message is on screen before the pause is looked for.
  // The synthetic keys reach the window after they are sent: ask until they all have.
  std::string shown;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        if (!helper.write_line("text")) return false;
        shown = helper.read_line(kLimit).value_or("");
        return shown == "text \"hello there\"";
      },
      kLimit))
      << shown << diagnostics();
  auto attempted_pause = [&] {
    const auto& totals = observer.skips().totals();
    bool skipped = std::any_of(totals.begin(), totals.end(),
                               [](const auto& t) { return t.first.first == CaptureTrigger::TypingPause; });
    return skipped || stored(CaptureTrigger::TypingPause);
  };
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        pass();
        return attempted_pause();
      },
      kLimit))
      << "typing never raised a pause" << diagnostics();

  // Return sends the message (the entry empties) and queues a capture 700 ms
  // later; the observer's next pass serves it, before the Return key's own
  // typing pause could come due.
  const int sleepers = clock->sleepers();
  const std::size_t tasks = rt::live_tasks();
  x.tap(XK_Return);
  ASSERT_TRUE(clock->wait_for_sleepers(sleepers + 1, kLimit)) << "Return was not seen by the tap";
  ASSERT_TRUE(helper.write_line("sent"));
  EXPECT_EQ(helper.read_line(kLimit), "sent [\"hello there\"]");
  clock->advance(700ms);
  ASSERT_TRUE(test_support::wait_until([&] { return rt::live_tasks() == tasks; }, kLimit))
      << "the delayed capture did not queue its request";
  pass();
  ASSERT_TRUE(stored(CaptureTrigger::EnterSend)) << "no capture after the send" << diagnostics();

  auto events = tl::list_events(config_dir, 0);
  ASSERT_TRUE(events) << events.error();
  for (const auto& e : *events) {
    EXPECT_EQ(e.app, chat_focus->app_name);
    EXPECT_EQ(e.window, "Team chat");
    auto jpeg = tl::read_store_image(config_dir, e.screenshot_path);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(e.file_size, jpeg->size());
    EXPECT_GT(e.width, 100u);
    auto thumb = tl::read_store_image(config_dir, e.thumb_path);
    ASSERT_TRUE(thumb) << thumb.error();
    EXPECT_EQ(thumb->substr(0, 3), "\xFF\xD8\xFF");
  }
  auto episodes = total_recall::episodes::list_episodes(config_dir, 0);
  ASSERT_TRUE(episodes) << episodes.error();
  ASSERT_EQ(episodes->size(), 1u);
  EXPECT_EQ(episodes->front().events.size(), events->size());
  EXPECT_EQ(episodes->front().app, chat_focus->app_name);
  tap.request_stop();
}

}  // namespace
