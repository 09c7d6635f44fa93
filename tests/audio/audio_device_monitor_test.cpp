#include "audio/audio_device_monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "base/edition.hpp"
#include "audio/audio_devices.hpp"
#include "audio_test_support.hpp"
#include "base/logging.hpp"
#include "platform/fake/audio.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"

namespace {

using audio_test::EventLog;
using audio_test::kHangBound;
using audio_test::wait_until;
using platform::InputConfig;
using platform::InterfaceKind;
using platform::SampleFormat;
using platform::fake::FakeAudioHost;
using platform::fake::make_device;
using namespace std::chrono_literals;
namespace mon = audio_device_monitor;

class DeviceMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_shared<FakeAudioHost>();
    clock = std::make_shared<rt::ManualClock>();
    runtime = std::make_unique<rt::Runtime>(*clock);
    slot = std::make_shared<mon::AudioThreadSlot>();
    host->add_device(make_device("Built-in", InterfaceKind::BuiltIn, InputConfig{1, 48000, SampleFormat::I16}));
    host->set_default_input("Built-in");
  }
  void TearDown() override {
    mon::stop_device_monitoring(ctx());
    host->set_device_change_listener({});
    // The monitor's and the watchers' looks reach into the fixture.
    runtime.reset();
    drop_thread();
  }

  // Ends the slot's thread and waits for it, so nothing outlives the fixture.
  void drop_thread() {
    auto old = slot->with([](std::shared_ptr<audio_thread::AudioThread>& thread) { return std::move(thread); });
    if (old) {
      (void)old->send(audio_thread::command::Shutdown{});
      EXPECT_TRUE(old->join_for(kHangBound));
    }
  }

  // The configuration and the recording as the device code meets them, the
  // fixture's own.
  struct Devices final : mon::Application {
    DeviceMonitorTest& t;
    explicit Devices(DeviceMonitorTest& test) : t(test) {}
    std::optional<std::string> configured_device() const override {
      std::lock_guard lock(t.config_mutex);
      return t.configured;
    }
    Status store_device(const std::string& d) const override {
      std::lock_guard lock(t.config_mutex);
      if (t.store_error) return fail(*t.store_error);
      t.configured = d;
      return {};
    }
    Result<bool> revert_fixed_device(const std::string& vanished) const override {
      if (t.on_revert) t.on_revert(vanished);
      std::lock_guard lock(t.config_mutex);
      ++t.revert_calls;
      if (t.configured != vanished) return false;
      if (t.store_error) return fail(*t.store_error);
      t.configured = "system";
      return true;
    }
    bool is_recording() const override { return t.recording.load(); }
    Status emit(std::string_view event, const nlohmann::ordered_json& payload) const override {
      return t.events.sink()(event, payload);
    }
    audio_thread::Environment thread_environment() const override {
      audio_thread::Environment e;
      e.host = t.host;
      e.clock = t.clock;
      // The thread's own events (its fallback, its revert) stay apart from
      // what the monitor and the watcher send.
      auto app = std::make_shared<audio_test::ThreadApp>();
      app->sink = t.thread_events.sink();
      e.app = app;
      e.auto_select = t.choice;
      return e;
    }
  };

  mon::Context ctx() {
    mon::Context c;
    c.host = host;
    c.slot = slot;
    c.runtime = runtime.get();
    c.app = std::make_shared<Devices>(*this);
    c.auto_select = choice;
    c.monitor = monitor;
    return c;
  }

  void make_thread(std::optional<std::string> device) {
    auto t = audio_thread::AudioThread::create(device, ctx().app->thread_environment());
    ASSERT_TRUE(t);
    slot->set(std::make_shared<audio_thread::AudioThread>(std::move(*t)));
  }

  std::shared_ptr<audio_thread::SharedFields> fields() {
    return slot->get()->shared();
  }

  std::shared_ptr<FakeAudioHost> host;
  std::shared_ptr<rt::ManualClock> clock;
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<mon::AudioThreadSlot> slot;
  std::shared_ptr<audio_devices::AutoSelect> choice = std::make_shared<audio_devices::AutoSelect>();
  std::shared_ptr<mon::DeviceListMonitor> monitor = std::make_shared<mon::DeviceListMonitor>();
  // Called as the watcher reverts a vanished device, before it is stored.
  std::function<void(const std::string&)> on_revert;
  EventLog events;
  EventLog thread_events;
  std::atomic<bool> recording{false};
  std::mutex config_mutex;
  std::optional<std::string> configured = "system";
  std::optional<std::string> store_error;
  int revert_calls = 0;
};

TEST_F(DeviceMonitorTest, MonitorEmitsOnStartAndOnChangesOnly) {
  logging::Capture capture;
  mon::start_device_monitoring(ctx());
  mon::start_device_monitoring(ctx());
  EXPECT_TRUE(capture.contains("[Device Monitor] Already running, skipping"));
  ASSERT_TRUE(wait_until([&] { return events.count("audio-devices-changed") == 1; }));
  auto first = events.payloads("audio-devices-changed")[0];
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["id"], "system");
  EXPECT_EQ(first[1]["id"], "Built-in");

  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  clock->advance(2s);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  EXPECT_EQ(events.count("audio-devices-changed"), 1) << "an unchanged list is not sent again";

  host->add_device(make_device("USB Mic", InterfaceKind::Usb));
  clock->advance(2s);
  ASSERT_TRUE(wait_until([&] { return events.count("audio-devices-changed") == 2; }));

  mon::stop_device_monitoring(ctx());
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  clock->advance(2s);
  ASSERT_TRUE(wait_until([&] { return capture.contains("[Device Monitor] Audio device monitoring stopped"); }));

  // A new monitoring period always starts with a list.
  mon::start_device_monitoring(ctx());
  ASSERT_TRUE(wait_until([&] { return events.count("audio-devices-changed") == 3; }));
}

TEST_F(DeviceMonitorTest, WatcherRebindsAnAutomaticThreadWhenDevicesChange) {
  make_thread(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return fields()->stream_topology_hash.load() != 0; }));
  std::uint64_t last = 0;
  logging::Capture capture;
  mon::topology_watcher_pass(ctx(), last);
  EXPECT_FALSE(capture.contains("[TopologyWatcher]")) << "nothing changed";

  host->add_device(make_device("USB Mic", InterfaceKind::Usb, InputConfig{1, 48000, SampleFormat::I16}));
  mon::topology_watcher_pass(ctx(), last);
  EXPECT_TRUE(capture.contains("[TopologyWatcher] Device topology changed (hash "));
  ASSERT_TRUE(wait_until([&] { return host->open_stream_devices() == std::vector<std::string>{"USB Mic"}; }));
  ASSERT_TRUE(wait_until([&] { return !fields()->needs_rebind.load(); }));
  EXPECT_EQ(fields()->stream_topology_hash.load(), audio_devices::compute_topology_hash(*host));

  // While a rebind is pending, further changes are not reported.
  fields()->needs_rebind = true;
  host->add_device(make_device("Other"));
  logging::Capture later;
  mon::topology_watcher_pass(ctx(), last);
  EXPECT_FALSE(later.contains("[TopologyWatcher]"));
}

TEST_F(DeviceMonitorTest, WatcherRevertsAVanishedFixedDeviceWhileIdle) {
  host->add_device(make_device("USB Mic", InterfaceKind::Usb, InputConfig{1, 48000, SampleFormat::I16}));
  configured = "USB Mic";
  make_thread("USB Mic");
  ASSERT_TRUE(wait_until([&] { return host->open_streams() == 1; }));
  std::uint64_t last = 0;
  mon::topology_watcher_pass(ctx(), last);  // learns the topology; the device is present
  EXPECT_EQ(revert_calls, 0);

  // The thread marks its stream for a rebind as the device goes; the
  // watcher still reverts the choice.
  host->remove_device("USB Mic");
  ASSERT_TRUE(wait_until([&] { return fields()->needs_rebind.load(); }));
  mon::topology_watcher_pass(ctx(), last);
  EXPECT_EQ(configured, "system");
  ASSERT_EQ(events.count("audio-device-auto-reverted"), 1);
  EXPECT_EQ(events.payloads("audio-device-auto-reverted")[0], "USB Mic");
  ASSERT_TRUE(wait_until([&] { return !fields()->device().has_value(); }));
  ASSERT_TRUE(wait_until([&] { return host->open_stream_devices() == std::vector<std::string>{"Built-in"}; }));
}

TEST_F(DeviceMonitorTest, WatcherLeavesFixedDeviceAloneInTheseCases) {
  struct Case {
    const char* name;
    std::string configured;
    bool recording;
    std::optional<std::string> store_error;
    bool user_changed_meanwhile;
    const char* log;
  };
  const Case cases[] = {
      {"present under a suffixed name", "Built-in (2)", false, std::nullopt, false, nullptr},
      {"during a recording", "Gone", true, std::nullopt, false, nullptr},
      {"user chose another device meanwhile", "Gone", false, std::nullopt, true, nullptr},
      {"write failed", "Gone", false, "disk full", false, "[TopologyWatcher] Failed to persist auto-revert: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop_thread();
    configured = c.configured;
    store_error = c.store_error;
    recording = c.recording;
    make_thread(c.configured);
    ASSERT_TRUE(wait_until([&] { return host->open_streams() == 1; }));
    fields()->needs_rebind = false;
    auto context = ctx();
    on_revert = nullptr;
    if (c.user_changed_meanwhile) {
      on_revert = [this](const std::string&) {
        std::lock_guard lock(config_mutex);
        configured = "Something Else";
      };
    }
    logging::Capture capture;
    std::uint64_t last = 0;
    mon::topology_watcher_pass(context, last);
    EXPECT_EQ(events.count("audio-device-auto-reverted"), 0);
    if (c.log) {
      EXPECT_TRUE(capture.contains(c.log));
    } else {
      EXPECT_FALSE(capture.contains("[TopologyWatcher]"));
    }
    // The same topology is not examined twice.
    int calls = revert_calls;
    recording = false;
    mon::topology_watcher_pass(context, last);
    EXPECT_EQ(revert_calls, calls);
  }
}

TEST_F(DeviceMonitorTest, WatcherThreadWakesOnTicksAndOnDeviceNotifications) {
  make_thread(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return fields()->stream_topology_hash.load() != 0; }));
  ASSERT_TRUE(mon::spawn_auto_topology_watcher(ctx()));
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  logging::Capture capture;
  // The backend's notification wakes the watcher without waiting for the tick.
  host->add_device(make_device("USB Mic", InterfaceKind::Usb, InputConfig{1, 48000, SampleFormat::I16}));
  ASSERT_TRUE(wait_until([&] { return capture.contains("[TopologyWatcher] Device topology changed"); }));
  ASSERT_TRUE(wait_until([&] { return host->open_stream_devices() == std::vector<std::string>{"USB Mic"}; }));
  host->set_device_change_listener({});
}

// The watcher lives by its looks: once its runtime ends, the host it was told
// of changes by is its owner's alone again, with nothing of the watcher kept.
TEST_F(DeviceMonitorTest, AWatcherEndsWithItsRuntimeAndLeavesTheHostToItsOwner) {
  ASSERT_TRUE(mon::spawn_auto_topology_watcher(ctx()));
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  runtime.reset();
  drop_thread();
  EXPECT_EQ(host.use_count(), 1);
}

// The microphone's stream is opened, paused, as the program starts, so that
// the first recording does not wait for the sound server to deliver to a new
// stream; without a microphone nothing is opened.
TEST_F(DeviceMonitorTest, TheWatcherOpensTheMicrophonePausedBeforeTheFirstRecording) {
  ASSERT_TRUE(mon::spawn_auto_topology_watcher(ctx()));
  ASSERT_TRUE(wait_until([&] { return slot->get() != nullptr && host->open_streams() == 1; }));
  EXPECT_EQ(host->playing_streams(), 0);
  EXPECT_EQ(host->open_stream_devices(), std::vector<std::string>{"Built-in"});
  host->set_device_change_listener({});
  drop_thread();

  host->set_default_input(std::nullopt);
  ASSERT_TRUE(mon::spawn_auto_topology_watcher(ctx()));
  // Both watchers asleep: the second has looked and opened nothing.
  ASSERT_TRUE(clock->wait_for_sleepers(2, kHangBound));
  EXPECT_EQ(slot->get(), nullptr);
  host->set_device_change_listener({});
}

TEST_F(DeviceMonitorTest, TheWatcherLooksOnATimerOnlyWhileTheServerIsGone) {
  make_thread(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return fields()->stream_topology_hash.load() != 0; }));
  ASSERT_TRUE(mon::spawn_auto_topology_watcher(ctx()));
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  // A host that tells every change: time alone brings no look at the devices.
  const int looks = host->enumerations();
  for (int i = 0; i < 5; ++i) {
    clock->advance(2s);
    ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  }
  EXPECT_EQ(host->enumerations(), looks);
  EXPECT_EQ(host->reachability_checks(), 0);

  // Losing the server is told; from then on every tick asks it back.
  host->set_server_reachable(false);
  ASSERT_TRUE(wait_until([&] { return host->reachability_checks() == 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  clock->advance(2s);
  ASSERT_TRUE(wait_until([&] { return host->reachability_checks() == 2; }));

  // Once it is back the watcher sleeps again: the tick that finds it is the last.
  host->set_server_reachable(true);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  clock->advance(2s);
  ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  const int back = host->enumerations();
  for (int i = 0; i < 3; ++i) {
    clock->advance(2s);
    ASSERT_TRUE(clock->wait_for_sleepers(1, kHangBound));
  }
  EXPECT_EQ(host->reachability_checks(), 2);
  EXPECT_EQ(host->enumerations(), back);

  // A change is still seen at once, with no clock movement.
  host->add_device(make_device("USB Mic", InterfaceKind::Usb, InputConfig{1, 48000, SampleFormat::I16}));
  ASSERT_TRUE(wait_until([&] { return host->open_stream_devices() == std::vector<std::string>{"USB Mic"}; }));
  host->set_device_change_listener({});
}

TEST_F(DeviceMonitorTest, SetAudioDeviceSwitchesTheThreadAndStoresTheChoice) {
  host->add_device(make_device("USB Mic", InterfaceKind::Usb, InputConfig{1, 48000, SampleFormat::I16}));
  make_thread(std::nullopt);
  ASSERT_TRUE(mon::set_audio_device(ctx(), "USB Mic"));
  EXPECT_EQ(configured, "USB Mic");
  ASSERT_TRUE(wait_until([&] { return fields()->device() == "USB Mic"; }));

  ASSERT_TRUE(mon::set_audio_device(ctx(), "system"));
  EXPECT_EQ(configured, "system");
  ASSERT_TRUE(wait_until([&] { return !fields()->device().has_value(); }));

  // A failed write fails the command although the thread has switched.
  store_error = "disk full";
  auto r = mon::set_audio_device(ctx(), "Built-in");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk full");
  ASSERT_TRUE(wait_until([&] { return fields()->device() == "Built-in"; }));
}

TEST_F(DeviceMonitorTest, SetAudioDeviceClearsADeadThread) {
  auto e = ctx().app->thread_environment();
  host->remove_device("Built-in", false);
  auto dead = audio_thread::AudioThread::create("Nope", e);
  ASSERT_TRUE(dead);
  ASSERT_TRUE(wait_until([&] { return !dead->is_alive(); }));
  slot->set(std::make_shared<audio_thread::AudioThread>(std::move(*dead)));
  logging::Capture capture;
  ASSERT_TRUE(mon::set_audio_device(ctx(), "Anything"));
  EXPECT_TRUE(capture.contains("[SetDevice] AudioThread dead, clearing"));
  EXPECT_FALSE(slot->get());
}

TEST_F(DeviceMonitorTest, VolumeMonitoringCreatesTheThreadAndSwitchesOnlyWhenNeeded) {
  logging::Capture capture;
  ASSERT_TRUE(mon::start_volume_monitoring(ctx(), "default"));
  // A new stream runs until the thread pauses it, so "playing" alone does not
  // say the command was served.
  ASSERT_TRUE(wait_until([&] { return capture.contains("[Audio] Volume monitoring started"); }));
  ASSERT_TRUE(host->is_playing("Built-in"));
  EXPECT_FALSE(capture.contains("[Audio] Switching device")) << "already automatic: no switch";
  EXPECT_FALSE(capture.contains("System device unchanged"));
  clock->advance(50ms);
  host->deliver_i16("Built-in", std::vector<std::int16_t>(480, 8192));
  ASSERT_EQ(events.count("real-time-volume"), 1);
  EXPECT_EQ(events.payloads("real-time-volume")[0]["device_id"], "system");

  ASSERT_TRUE(mon::stop_volume_monitoring(ctx()));
  ASSERT_TRUE(wait_until([&] { return !host->is_playing("Built-in"); }));

  // During a recording only the monitoring starts.
  host->add_device(make_device("USB Mic", InterfaceKind::Usb, InputConfig{1, 48000, SampleFormat::I16}));
  recording = true;
  ASSERT_TRUE(mon::start_volume_monitoring(ctx(), "USB Mic"));
  ASSERT_TRUE(wait_until([&] { return capture.contains("[Audio] Volume monitoring started"); }));
  EXPECT_FALSE(capture.contains("[Audio] Switching device"));

  recording = false;
  ASSERT_TRUE(mon::start_volume_monitoring(ctx(), "USB Mic"));
  ASSERT_TRUE(wait_until([&] { return fields()->device() == "USB Mic"; }));
  ASSERT_TRUE(wait_until([&] { return host->is_playing("USB Mic"); }));
}

TEST_F(DeviceMonitorTest, VolumeMonitoringReportsAThreadThatCannotBeMade) {
  host->remove_device("Built-in", false);
  auto r = mon::start_volume_monitoring(ctx(), "system");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), edition::text("无法打开麦克风：没有可用的输入设备", "Failed to create AudioThread: No input device available"));
}

}  // namespace
