// The observer on the in-memory bridge and the manual clock: the state
// machine's triggers and gates, the capture cycle (black, unchanged and
// echoed frames, stored events with real JPEG files, files removed when a
// capture fails part-way), the request queue, the skip counter's batches,
// and the delayed captures after Return and pastes.
#include "total_recall/observer.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/screen_capture.hpp"
#include "platform/fake/shell.hpp"
#include "rt/runtime.hpp"
#include "screenshot/capture.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/send_detection.hpp"

namespace {

namespace fs = std::filesystem;
namespace ob = total_recall::observer;
namespace tl = total_recall::timeline;
using namespace std::chrono_literals;
using screen_capture_bridge::MacShareableContent;
using platform::fake::FakeScreenCapture;
using total_recall::CaptureTrigger;
using total_recall::SkipReason;

constexpr std::int64_t kWall = 1797674400000;  // 2026-12-19 10:00 UTC

config::FocusInfo wechat(std::string title = "Team") {
  config::FocusInfo f;
  f.app_name = "WeChat";
  f.app_pid = 42;
  f.window_id = 7;
  f.window_title = std::move(title);
  return f;
}

config::FocusInfo editor() {
  config::FocusInfo f;
  f.app_name = "Editor";
  f.app_pid = 43;
  f.window_id = 8;
  return f;
}

// Stripes so that a colour change moves well past every threshold.
platform::NativeFrame frame(std::uint8_t shade) { return FakeScreenCapture::solid_frame(320, 200, shade, 80, 40); }

// The running program as the observer asks it: the store below `dir`, the
// settings the test holds, the test's wall clock.
class TestHost final : public ob::ObserverHost {
 public:
  Result<fs::path> config_dir() const override {
    if (broken) return fail("no dir");
    return dir;
  }
  std::optional<ob::ObserverSettings> settings() const override { return settings_of(); }
  std::optional<rt::Subscription> watch_settings(std::function<void()> listener) const override {
    if (!changes) return std::nullopt;
    return changes->listen(std::move(listener));
  }
  std::int64_t now_ms() const override { return wall ? *wall : ob::ObserverHost::now_ms(); }
  std::string random_hex8() const override { return hex8 ? *hex8 : ob::ObserverHost::random_hex8(); }

  fs::path dir;
  bool broken = false;
  std::function<std::optional<ob::ObserverSettings>()> settings_of = [] { return std::nullopt; };
  const rt::ChangeSignal* changes = nullptr;  // none: no settings signal
  const std::int64_t* wall = nullptr;
  std::optional<std::string> hex8;
};

class ObserverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void SetUp() override {
    MacShareableContent content;
    for (auto [id, pid, app] : {std::tuple{7u, 42u, "WeChat"}, std::tuple{8u, 43u, "Editor"}}) {
      screenshot::MacShareableWindow w;
      w.window_id = id;
      w.app_pid = pid;
      w.app_name = app;
      w.width = 320;
      w.height = 200;
      w.on_screen = true;
      content.windows.push_back(w);
    }
    content.displays = {{1, 0, 0, 1440, 900}};
    bridge_->set_shareable_content({config::record::to_compact(content), std::nullopt});
    bridge_->set_window_frame(7, frame(100));
    bridge_->set_window_frame(8, frame(100));
    host_.dir = dir_.path();
    host_.settings_of = [this] { return settings_; };
    host_.wall = &wall_;
    focus_->set_focus(wechat());
    observer_ = make_observer(host_);
  }
  std::unique_ptr<ob::Observer> make_observer(const ob::ObserverHost& host) {
    return std::make_unique<ob::Observer>(host, inbox_, *segments_, desktop());
  }
  ob::ObserverDesktop desktop() { return {focus_, bridge_, &shell_, &clock_}; }
  // The 500 ms sleep and a pass.
  void pass() {
    clock_.advance(500ms);
    wall_ += 500;
    observer_->pass();
  }
  std::vector<total_recall::TotalRecallEvent> events() { return tl::list_events(dir_.path(), 0).value(); }
  std::uint64_t skipped(CaptureTrigger t, SkipReason r) {
    auto it = observer_->skips().totals().find({t, r});
    return it == observer_->skips().totals().end() ? 0 : it->second;
  }
  int emitted(std::string_view name) { return static_cast<int>(shell_.events_named(name).size()); }

  test_support::TempDir dir_;
  std::shared_ptr<FakeScreenCapture> bridge_ = std::make_shared<FakeScreenCapture>();
  std::shared_ptr<platform::fake::FakeFocus> focus_ = std::make_shared<platform::fake::FakeFocus>();
  platform::fake::FakeShell shell_;
  rt::ManualClock clock_;
  std::int64_t wall_ = kWall;
  std::optional<ob::ObserverSettings> settings_ = ob::ObserverSettings{{"wechat"}, {}, true};
  TestHost host_;
  ob::Inbox inbox_;
  std::shared_ptr<total_recall::auto_learning::Segments> segments_ =
      std::make_shared<total_recall::auto_learning::Segments>();
  std::unique_ptr<ob::Observer> observer_;
};

TEST(CaptureStateMachine, TriggersInPrecedenceAfterTheirQuietTimes) {
  ob::CaptureStateMachine m;
  const rt::TimePoint t0{};
  EXPECT_EQ(m.poll(t0, "a"), CaptureTrigger::WindowFocus);
  m.captured(t0);
  EXPECT_EQ(m.poll(t0 + 100ms, "b"), CaptureTrigger::WindowFocus);  // a new key ignores the gap
  m.captured(t0 + 100ms);
  m.activity(ob::ActivityCode::ButtonDown, t0 + 500ms);
  m.activity(ob::ActivityCode::KeyDown, t0 + 500ms);
  m.activity(ob::ActivityCode::Scroll, t0 + 500ms);
  EXPECT_EQ(m.poll(t0 + 500ms, "b"), std::nullopt);  // within 700 ms of the capture
  EXPECT_EQ(m.poll(t0 + 800ms, "b"), CaptureTrigger::Click);
  m.captured(t0 + 800ms);
  EXPECT_EQ(m.poll(t0 + 1400ms, "b"), std::nullopt);
  EXPECT_EQ(m.poll(t0 + 1500ms, "b"), CaptureTrigger::TypingPause);
  m.captured(t0 + 1500ms);
  EXPECT_EQ(m.poll(t0 + 2200ms, "b"), CaptureTrigger::ScrollStop);
  EXPECT_EQ(m.poll(t0 + 5000ms, "b"), std::nullopt);
  m.activity(ob::ActivityCode::KeyDown, t0 + 5000ms);
  m.reset();
  EXPECT_FALSE(m.any_pending());
  EXPECT_EQ(m.poll(t0 + 9000ms, "b"), CaptureTrigger::WindowFocus);
}

// A store folder that is a link (to a folder of the user's) is not followed:
// nothing is written into its target, the target keeps its mode, and the
// capture is refused with the reason in the log.
TEST_F(ObserverTest, AStoreFolderThatIsALinkIsNeitherFollowedNorChanged) {
  test_support::TempDir outside;
  ::chmod(outside.path().c_str(), 0755);
  fs::create_directories(dir_.path() / "memory/.total-recall");
  fs::create_directory_symlink(outside.path(), dir_.path() / "memory/.total-recall/assets");
  logging::Capture capture;
  pass();
  EXPECT_TRUE(fs::is_empty(outside.path())) << "written through the link";
  struct stat st {};
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::is_symlink(dir_.path() / "memory/.total-recall/assets"));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(skipped(CaptureTrigger::WindowFocus, SkipReason::WriteFailed), 1u);
  EXPECT_TRUE(capture.contains("a folder on the way is a link"));
}

TEST_F(ObserverTest, TheFirstPassInAWatchedChatStoresAWindowFocusCaptureWithRealJpegs) {
  pass();
  auto stored = events();
  ASSERT_EQ(stored.size(), 1u);
  const auto& e = stored[0];
  EXPECT_EQ(e.trigger, CaptureTrigger::WindowFocus);
  EXPECT_EQ(e.timestamp_ms, wall_);
  EXPECT_EQ(e.id.rfind("tr_" + std::to_string(wall_) + "_", 0), 0u);
  EXPECT_EQ(e.id.size(), 3 + 13 + 1 + 8u);
  EXPECT_EQ(e.screenshot_path, "memory/.total-recall/assets/2026-12-19/" + e.id + ".jpg");
  EXPECT_EQ(e.conversation_key, "WeChat:Team");
  EXPECT_EQ(e.capture_role, "anchor");
  EXPECT_EQ(e.diff_score, 1.0);
  EXPECT_EQ(e.width, 320u);
  auto jpeg = tl::read_store_image(dir_.path(), e.screenshot_path);
  ASSERT_TRUE(jpeg) << jpeg.error();
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(e.file_size, jpeg->size());
  EXPECT_TRUE(tl::image_exists(dir_.path(), e.thumb_path));
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / e.screenshot_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.path() / e.screenshot_path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(emitted(ob::kEventAdded), 1);
  EXPECT_EQ(emitted(ob::kEpisodeUpdated), 1);
  EXPECT_EQ(emitted(ob::kTimelineUpdated), 1);
  EXPECT_NE(shell_.events().back().payload_json.find("\"total_events\":1"), std::string::npos);
  auto episodes = total_recall::episodes::list_episodes(dir_.path(), 0);
  ASSERT_TRUE(episodes);
  ASSERT_EQ(episodes->size(), 1u);
  EXPECT_EQ(episodes->front().events.size(), 1u);
}


// The settings are judged where the picture would be kept: recall switched
// off, or the application taken off the list, while the pass captured and
// encoded the window keeps nothing.
TEST_F(ObserverTest, WhatTheUserSwitchesOffDuringACaptureIsNotKept) {
  struct Case {
    const char* name;
    ob::ObserverSettings later;
    SkipReason reason;
  };
  const std::vector<Case> cases = {
      {"recall switched off", ob::ObserverSettings{{"wechat"}, {}, false}, SkipReason::Disabled},
      {"the application taken off the list", ob::ObserverSettings{{"editor"}, {}, true}, SkipReason::NonTargetApp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    observer_ = make_observer(host_);
    int reads = 0;
    // The pass's own read sees the settings as they were; every later read sees the change.
    host_.settings_of = [&]() -> std::optional<ob::ObserverSettings> {
      return ++reads == 1 ? settings_ : std::optional<ob::ObserverSettings>(c.later);
    };
    const auto before = skipped(CaptureTrigger::WindowFocus, c.reason);
    pass();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(emitted(ob::kEventAdded), 0);
    EXPECT_EQ(skipped(CaptureTrigger::WindowFocus, c.reason), before + 1);
    EXPECT_TRUE(fs::is_empty(dir_.path()) || !fs::exists(dir_.path() / "memory/.total-recall/assets"));
  }
  host_.settings_of = [this] { return settings_; };
}
TEST_F(ObserverTest, ClicksTypingAndUnchangedFramesFollowTheGates) {
  pass();  // WindowFocus
  inbox_.notify_activity(2);
  pass();  // click seen now; settles in the next pass
  EXPECT_EQ(events().size(), 1u);
  pass();  // Click: the same picture, skipped as a duplicate
  EXPECT_EQ(skipped(CaptureTrigger::Click, SkipReason::DuplicateFrame), 1u);
  inbox_.notify_activity(0);
  pass();
  bridge_->set_window_frame(7, frame(200));
  pass();  // 500 ms since the key: not yet a pause
  EXPECT_EQ(events().size(), 1u);
  pass();
  auto stored = events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].trigger, CaptureTrigger::TypingPause);
  EXPECT_TRUE(stored[0].draft_related);
  // Continuous typing raises no pause.
  for (int i = 0; i < 5; ++i) {
    inbox_.notify_activity(0);
    pass();
  }
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(ObserverTest, SwitchingConversationsCapturesEachAtOnce) {
  pass();
  focus_->set_focus(wechat("Other chat"));
  bridge_->set_window_frame(7, frame(30));
  clock_.advance(100ms);
  observer_->pass();
  focus_->set_focus(wechat("Team"));
  clock_.advance(100ms);
  observer_->pass();  // identical to Team's last frame but a new key: kept
  auto stored = events();
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& e : stored) EXPECT_EQ(e.trigger, CaptureTrigger::WindowFocus);
}

TEST_F(ObserverTest, BlackFramesAreSkippedAndStillHoldBackTheNextTrigger) {
  bridge_->set_window_frame(7, FakeScreenCapture::solid_frame(320, 200, 3, 3, 3));
  pass();
  EXPECT_EQ(skipped(CaptureTrigger::WindowFocus, SkipReason::MostlyBlack), 1u);
  EXPECT_TRUE(events().empty());
  ob::RgbaImage img{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int i = 0; i < 32 * 32 * 5 / 100 + 1; ++i) img.pixels[i * 4] = 255;  // just over 5 % light
  EXPECT_FALSE(ob::frame_is_mostly_black(img));
  std::fill(img.pixels.begin(), img.pixels.end(), 0);
  for (int i = 0; i < 32 * 32 * 4 / 100; ++i) img.pixels[i * 4] = 255;  // 4 % light
  EXPECT_TRUE(ob::frame_is_mostly_black(img));
}

TEST_F(ObserverTest, OutsideTheWatchedAppsNothingIsCapturedAndActivityIsForgotten) {
  focus_->set_focus(editor());
  inbox_.notify_activity(2);
  pass();
  focus_->set_focus(wechat());
  pass();  // WindowFocus only
  pass();
  pass();
  auto stored = events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].trigger, CaptureTrigger::WindowFocus);
}

TEST_F(ObserverTest, WhileOffQueuedRequestsCountAsDisabledAndNothingIsCaptured) {
  settings_->enabled = false;
  inbox_.request_capture(CaptureTrigger::EnterSend, wechat(), host_);
  pass();
  EXPECT_EQ(skipped(CaptureTrigger::EnterSend, SkipReason::Disabled), 1u);
  EXPECT_TRUE(events().empty());
  settings_.reset();  // state not ready: requests dropped uncounted
  inbox_.request_capture(CaptureTrigger::EnterSend, wechat(), host_);
  pass();
  EXPECT_EQ(skipped(CaptureTrigger::EnterSend, SkipReason::Disabled), 1u);
}

// The task sleeps while recall is off, so no pass drops what the taps report
// meanwhile; that activity must not raise a click or a typing pause once
// recall is switched on: only the new conversation is captured.
TEST_F(ObserverTest, ActivityFromWhileRecallWasOffRaisesNothingAfterTheSwitch) {
  rt::ChangeSignal settings_changed;
  std::atomic<bool> on{false};
  std::atomic<int> passes{0};
  TestHost host = host_;
  host.settings_of = [&]() -> std::optional<ob::ObserverSettings> {
    ++passes;
    return ob::ObserverSettings{{"wechat"}, {}, on.load()};
  };
  host.changes = &settings_changed;
  focus_->set_focus(wechat());
  ob::Observer observer(host, inbox_, *segments_, desktop());
  std::jthread task([&](std::stop_token stop) { observer.run(stop); });

  ASSERT_TRUE(clock_.wait_for_sleepers(1, test_support::kHangBound));
  clock_.advance(500ms);  // the first pass finds recall off; the task then sleeps
  ASSERT_TRUE(test_support::wait_until([&] { return passes.load() >= 2; }));
  ASSERT_TRUE(clock_.wait_for_sleepers(1, test_support::kHangBound));
  inbox_.notify_activity(2);
  inbox_.notify_activity(0);
  inbox_.notify_activity(3);

  on = true;
  const int before = passes.load();
  settings_changed.notify();
  ASSERT_TRUE(test_support::wait_until([&] { return passes.load() > before; }));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers(1, test_support::kHangBound));
    const int seen = passes.load();
    bridge_->set_window_frame(7, frame(static_cast<std::uint8_t>(30 + 30 * i)));  // every capture would be kept
    clock_.advance(500ms);
    ASSERT_TRUE(test_support::wait_until([&] { return passes.load() > seen; }));
  }
  ASSERT_TRUE(clock_.wait_for_sleepers(1, test_support::kHangBound));
  task.request_stop();
  task.join();

  auto stored = events();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].trigger, CaptureTrigger::WindowFocus);
  for (const auto& [key, count] : observer.skips().totals()) {
    EXPECT_EQ(key.first, CaptureTrigger::WindowFocus) << "skipped " << count;
  }
}

TEST_F(ObserverTest, SettingsNeedTheSwitchTheApprovalAndASignIn) {
  config::AppConfig c;
  EXPECT_FALSE(ob::settings_from_config(c).enabled);
  EXPECT_EQ(ob::settings_from_config(c).enabled_apps, std::vector<std::string>{"wechat"});
  config::ai_correction::MemoryLearningSettings ml;
  ml.total_recall_enabled = true;
  ml.application_status = "approved";
  ml.enabled_apps = std::vector<std::string>{"feishu"};
  c.ai.emplace();
  c.ai->memory_learning = ml;
  EXPECT_FALSE(ob::settings_from_config(c).enabled);  // no sign-in
  c.auth.emplace();
  EXPECT_TRUE(ob::settings_from_config(c).enabled);
  EXPECT_EQ(ob::settings_from_config(c).enabled_apps, std::vector<std::string>{"feishu"});
  c.ai->memory_learning->application_status = "pending";
  EXPECT_FALSE(ob::settings_from_config(c).enabled);
  c.ai->memory_learning->application_status = "approved";
  c.ai->memory_learning->recall_homepage_visible = false;
  EXPECT_FALSE(ob::settings_from_config(c).enabled);
}

TEST_F(ObserverTest, RequestsAreServedAtOnceAndAnEnterRightAfterAPasteIsItsEcho) {
  pass();  // WindowFocus
  bridge_->set_window_frame(7, frame(160));
  inbox_.request_capture(CaptureTrigger::VoiceInputPaste, wechat(), host_);
  inbox_.request_capture(CaptureTrigger::VoiceAssistantPaste, std::nullopt, host_);
  inbox_.request_capture(CaptureTrigger::EnterSend, wechat(), host_);
  inbox_.request_capture(CaptureTrigger::Idle, wechat(), host_);  // refused, uncounted
  pass();
  auto stored = events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].trigger, CaptureTrigger::VoiceInputPaste);
  EXPECT_EQ(skipped(CaptureTrigger::VoiceAssistantPaste, SkipReason::FocusUnavailable), 1u);
  EXPECT_EQ(skipped(CaptureTrigger::EnterSend, SkipReason::DuplicateFrame), 1u);
  EXPECT_EQ(skipped(CaptureTrigger::Idle, SkipReason::Disabled), 0u);
  // Three seconds later the same picture is no echo, but it did not change either.
  clock_.advance(3001ms);
  bridge_->set_window_frame(7, frame(220));
  inbox_.request_capture(CaptureTrigger::EnterSend, editor(), host_);
  inbox_.request_capture(CaptureTrigger::EnterSend, wechat(), host_);
  pass();
  EXPECT_EQ(skipped(CaptureTrigger::EnterSend, SkipReason::NonTargetApp), 1u);
  EXPECT_EQ(events().size(), 3u);
}

// On a busy desktop the Return's request can come after the typing pause
// that Return raised: that capture sees the sent message first, a small
// change it drops, and the Return's own capture still keeps it.
TEST_F(ObserverTest, AReturnWhosePictureATypingPauseDroppedFirstIsStillKept) {
  pass();  // WindowFocus
  inbox_.notify_activity(0);  // the Return, as a key press
  pass();
  bridge_->set_window_frame(7, frame(103));  // the message shows in the chat: a small change
  pass();
  pass();  // the typing pause looks at it: below its threshold
  EXPECT_EQ(skipped(CaptureTrigger::TypingPause, SkipReason::LowDiff), 1u);
  ASSERT_EQ(events().size(), 1u);
  inbox_.request_capture(CaptureTrigger::EnterSend, wechat(), host_);
  pass();
  auto stored = events();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].trigger, CaptureTrigger::EnterSend);
  EXPECT_EQ(skipped(CaptureTrigger::EnterSend, SkipReason::DuplicateFrame), 0u);
  // A second Return with nothing new on screen repeats the kept picture.
  inbox_.request_capture(CaptureTrigger::EnterSend, wechat(), host_);
  pass();
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(skipped(CaptureTrigger::EnterSend, SkipReason::DuplicateFrame), 1u);
}

TEST_F(ObserverTest, TheQueueKeepsTheNewest512Requests) {
  for (int i = 0; i < 513; ++i) {
    auto f = wechat(std::to_string(i));
    inbox_.request_capture(CaptureTrigger::EnterSend, f, host_);
  }
  auto drained = inbox_.drain_capture_requests();
  ASSERT_EQ(drained.size(), 512u);
  EXPECT_EQ(drained.front().focus->window_title, "1");
}

TEST_F(ObserverTest, ACaptureThatFailsPartWayLeavesNoFiles) {
  host_.hex8 = "deadbeef";
  observer_ = make_observer(host_);
  const std::string id = "tr_" + std::to_string(kWall + 500) + "_deadbeef";
  const fs::path root = total_recall::total_recall_root(dir_.path());
  fs::create_directories(root / "thumbs" / "2026-12-19" / (id + ".jpg"));  // the thumbnail cannot be written
  pass();
  EXPECT_EQ(skipped(CaptureTrigger::WindowFocus, SkipReason::WriteFailed), 1u);
  EXPECT_FALSE(fs::exists(root / "assets" / "2026-12-19" / (id + ".jpg")));
  fs::remove_all(root / "thumbs");
  // The timeline cannot be appended to: both images go again.
  fs::create_directories(root);
  std::ofstream(root / "events") << "a file";
  focus_->set_focus(wechat("Elsewhere"));
  pass();
  EXPECT_EQ(skipped(CaptureTrigger::WindowFocus, SkipReason::TimelineFailed), 1u);
  EXPECT_TRUE(fs::is_empty(root / "assets" / "2026-12-19"));
  EXPECT_TRUE(fs::is_empty(root / "thumbs" / "2026-12-19"));
}

TEST_F(ObserverTest, SkipsReachTheStoreInBatchesOf25OrOncePerMinute) {
  ob::SkipCounter counter(host_, clock_);
  const fs::path day = tl::skip_stats_path(dir_.path(), "2026-12-19");
  counter.record_capture_skip(CaptureTrigger::Click, SkipReason::LowDiff);
  EXPECT_FALSE(fs::exists(day));
  for (int i = 0; i < 23; ++i) counter.record_capture_skip(CaptureTrigger::Click, SkipReason::LowDiff);
  EXPECT_FALSE(fs::exists(day));
  counter.record_capture_skip(CaptureTrigger::Click, SkipReason::DuplicateFrame);  // the 25th
  auto stats = tl::read_skip_stats_for_date(dir_.path(), "2026-12-19");
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->entries.size(), 2u);
  EXPECT_EQ(stats->entries[1].count, 24u);
  EXPECT_TRUE(counter.pending().empty());
  clock_.advance(60s);
  counter.record_capture_skip(CaptureTrigger::Idle, SkipReason::Disabled);  // a minute later: flushed alone
  EXPECT_EQ(tl::read_skip_stats_for_date(dir_.path(), "2026-12-19")->entries.size(), 3u);
  EXPECT_EQ(counter.totals().at({CaptureTrigger::Click, SkipReason::LowDiff}), 24u);
}

TEST_F(ObserverTest, AFailedSkipWriteKeepsTheCountsAndRetries) {
  host_.broken = true;
  ob::SkipCounter counter(host_, clock_);
  for (int i = 0; i < 25; ++i) counter.record_capture_skip(CaptureTrigger::Click, SkipReason::LowDiff);
  EXPECT_EQ(counter.pending().at({CaptureTrigger::Click, SkipReason::LowDiff}), 25u);
  host_.broken = false;
  counter.record_capture_skip(CaptureTrigger::Click, SkipReason::LowDiff);  // retried at once
  EXPECT_TRUE(counter.pending().empty());
  EXPECT_EQ(tl::read_skip_stats_for_date(dir_.path(), "2026-12-19")->entries.at(0).count, 26u);
  counter.restore_unflushed_skips({{CaptureTrigger::Click, "not_a_reason", 5}});
  EXPECT_TRUE(counter.pending().empty());
}

TEST_F(ObserverTest, ReturnAndPastesQueueTheirCaptureAfter700Ms) {
  rt::Runtime runtime(clock_);
  auto send = std::make_shared<total_recall::send_detection::SendDetection>(
      std::shared_ptr<const ob::ObserverHost>(&host_, [](const ob::ObserverHost*) {}),
      std::shared_ptr<ob::Inbox>(&inbox_, [](ob::Inbox*) {}), focus_, nullptr, runtime);
  send->notify_enter_send_key_down();
  ASSERT_TRUE(runtime.wait_for_timers(1, test_support::kHangBound));
  focus_->set_focus(editor());  // the focus at the key press counts
  EXPECT_TRUE(inbox_.drain_capture_requests().empty());
  clock_.advance(700ms);
  std::vector<ob::CaptureRequest> got;
  ASSERT_TRUE(test_support::wait_until([&] {
    auto more = inbox_.drain_capture_requests();
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }));
  EXPECT_EQ(got[0].trigger, CaptureTrigger::EnterSend);
  EXPECT_EQ(got[0].focus->app_name, "WeChat");
  send->spawn_paste_capture_event(std::nullopt, "something_else");
  send->spawn_paste_capture_event(std::nullopt, "voice_input_paste");
  ASSERT_TRUE(runtime.wait_for_timers(1, test_support::kHangBound));
  clock_.advance(700ms);
  got.clear();
  ASSERT_TRUE(test_support::wait_until([&] {
    auto more = inbox_.drain_capture_requests();
    got.insert(got.end(), more.begin(), more.end());
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].trigger, CaptureTrigger::VoiceInputPaste);
  EXPECT_FALSE(got[0].focus);
  ASSERT_TRUE(runtime.wait_idle(test_support::kHangBound));
}

}  // namespace

// With recall off the observer's task sleeps until the settings change or a
// request is queued: no pass on the clock, and each of those reaches it with
// no clock movement at all.
TEST(ObserverIdle, WithRecallOffOnlyASettingsChangeOrARequestWakesTheTask) {
  rt::ManualClock clock;
  rt::ChangeSignal settings_changed;
  std::atomic<bool> on{false};
  std::atomic<int> passes{0};
  TestHost host;
  host.settings_of = [&]() -> std::optional<ob::ObserverSettings> {
    ++passes;
    return ob::ObserverSettings{{"wechat"}, {}, on.load()};
  };
  host.changes = &settings_changed;
  ob::Inbox inbox;
  auto segments = std::make_shared<total_recall::auto_learning::Segments>();
  ob::Observer observer(host, inbox, *segments, {nullptr, nullptr, nullptr, &clock});
  std::jthread task([&](std::stop_token stop) { observer.run(stop); });

  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  clock.advance(500ms);  // the first pass finds recall off
  ASSERT_TRUE(test_support::wait_until([&] { return passes.load() >= 2; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  const int idle = passes.load();
  for (int i = 0; i < 10; ++i) clock.advance(500ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  EXPECT_EQ(passes.load(), idle) << "looked again with recall off";

  on = true;
  settings_changed.notify();
  ASSERT_TRUE(test_support::wait_until([&] { return passes.load() > idle; }));
  // On again: back to a pass every 500 ms.
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  const int polling = passes.load();
  on = false;
  clock.advance(500ms);
  ASSERT_TRUE(test_support::wait_until([&] { return passes.load() > polling; }));
  // That pass found recall off: the next sleep is the one without a pass interval.
  ASSERT_TRUE(clock.wait_for_sleepers(1, test_support::kHangBound));
  const int off_again = passes.load();
  inbox.request_capture(CaptureTrigger::EnterSend, wechat(), host);
  ASSERT_TRUE(test_support::wait_until([&] { return passes.load() > off_again; }))
      << "the request waited for the clock";
  EXPECT_TRUE(inbox.drain_capture_requests().empty());
}
