// A save of the settings brings the running program's keyboard monitor in line.
#include "app/input_monitors.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "config/dir.hpp"
#include "config/record.hpp"
#include "config/store/read_state.hpp"
#include "config/store/migration.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/fake/fake_taps.hpp"
#include "rt/clock.hpp"

using namespace std::chrono_literals;

namespace {

using hotkey::HotkeyCombo;
using K = hotkey::KeySpec;

class SaveSideEffects : public ::testing::Test {
 protected:
  SaveSideEffects() {
    platform::Desktop desktop = fake_.desktop();
    desktop.clock = clock_;  // the monitors' heartbeat waits on it
    desktop.key_tap = key_tap_;
    desktop.mouse_tap = std::make_shared<platform::fake::FakeMouseTap>();
    monitors_ = std::make_shared<input_monitors::InputMonitors>(desktop);
    // A first start on a fresh configuration directory.
    std::filesystem::remove_all(*config::get_config_dir());
    config::load_config_at_startup(state_, nullptr);
  }

  // Saves a new unified hotkey; the new monitor starts after the old tap's pause.
  Status save_new_hotkey() {
    config::AppConfig c = state_.config_snapshot();
    c.hotkeys.unified_hotkey = HotkeyCombo{{K::F9}, true};
    config::NoProxyEffects effects(&monitors_->save_side_effects());
    auto saving = std::async(std::launch::async, [&] {
      return config::save_config(state_, config::record::to_value(c), std::nullopt, effects);
    });
    EXPECT_TRUE(clock_->wait_for_sleepers(1, 30s));
    clock_->advance(100ms);
    return saving.get();
  }

  // The same over a running monitor, whose heartbeat sleeps on the clock too:
  // the clock moves on in pause-sized steps until the save is done.
  Status save_new_hotkey_over_running_monitor() {
    config::AppConfig c = state_.config_snapshot();
    c.hotkeys.unified_hotkey = HotkeyCombo{{K::F9}, true};
    config::NoProxyEffects effects(&monitors_->save_side_effects());
    auto saving = std::async(std::launch::async, [&] {
      return config::save_config(state_, config::record::to_value(c), std::nullopt, effects);
    });
    for (int step = 0; step < 1000 && saving.wait_for(1ms) != std::future_status::ready; ++step) {
      if (clock_->wait_for_sleepers(1, 30s)) clock_->advance(100ms);
    }
    return saving.get();
  }

  platform::fake::FakeDesktop fake_;
  std::shared_ptr<platform::fake::FakeKeyTap> key_tap_ = std::make_shared<platform::fake::FakeKeyTap>();
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<input_monitors::InputMonitors> monitors_;
  config::AppState state_ = config::AppState::create();
};

TEST_F(SaveSideEffects, ANewHotkeyRestartsTheKeyboardMonitorWithIt) {
  ASSERT_TRUE(save_new_hotkey());
  auto monitor = monitors_->keyboard_monitor();
  ASSERT_TRUE(monitor && monitor->is_running());
  EXPECT_EQ(monitors_->keyboard_hook()->state().unified_keys, std::vector<K>{K::F9});
  monitor->stop();
}

TEST_F(SaveSideEffects, ASavedHotkeyStopsTheOldMonitorAndKeepsTheNewOneInItsPlace) {
  ASSERT_TRUE(monitors_->start_keyboard_monitoring(state_));
  auto old_monitor = monitors_->keyboard_monitor();
  ASSERT_TRUE(old_monitor && old_monitor->is_running());
  ASSERT_TRUE(save_new_hotkey_over_running_monitor());
  auto monitor = monitors_->keyboard_monitor();
  ASSERT_TRUE(monitor && monitor->is_running());
  EXPECT_NE(monitor, old_monitor);
  EXPECT_FALSE(old_monitor->is_running());
  monitor->stop();
}

TEST_F(SaveSideEffects, AMonitorThatCannotStartStopsTheOldOneAndKeepsItInItsSlot) {
  ASSERT_TRUE(monitors_->start_keyboard_monitoring(state_));
  auto running = monitors_->keyboard_monitor();
  ASSERT_TRUE(running && running->is_running());
  key_tap_->fail_install("event tap refused");
  auto saved = save_new_hotkey_over_running_monitor();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to start keyboard monitor: ")) << saved.error();
  // Both the old monitor and the one that failed to start are stopped; the
  // old one stays in its slot.
  EXPECT_FALSE(running->is_running());
  EXPECT_TRUE(key_tap_->wait_running(false, 5s));
  EXPECT_EQ(monitors_->keyboard_monitor(), running);
}

TEST_F(SaveSideEffects, AMonitorThatCannotStartLeavesNoneRunning) {
  fake_.accessibility->set_trusted(false);
  auto saved = save_new_hotkey();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to start keyboard monitor: Accessibility permissions required");
  EXPECT_FALSE(monitors_->keyboard_monitor());
  EXPECT_EQ(state_.config_snapshot().hotkeys.unified_hotkey, (HotkeyCombo{{K::F9}, true}));
}

}  // namespace
