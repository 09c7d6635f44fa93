#include "config/store/commands.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/logging.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/migration.hpp"
#include "config/store/provider_accessors.hpp"
#include "config/store/transactions.hpp"
#include "config/store/writer.hpp"
#include "store_fixture.hpp"

using config::get_provider_api_key;

namespace {

using config::AppConfig;
using config::AppState;
namespace record = config::record;
using hotkey::HotkeyCombo;
using K = hotkey::KeySpec;

// Records what a save asked of the running subsystems. (How the running
// program's keyboard monitor is replaced is the input monitors' own test.)
struct Effects final : config::ConfigSideEffects, config::MonitorSideEffects {
  int keyboard_starts = 0;
  std::optional<config::hotkey_config::HotkeyConfig> started_with;
  int proxy_checks = 0;
  int proxy_applies = 0;
  std::vector<config::DesiredMouseMonitorState> mouse_states;
  bool recording_mode = false;
  bool proxy_valid = true;
  bool proxy_applies_ok = true;
  bool keyboard_starts_ok = true;

  Status validate_proxy_settings(const AppConfig&) override {
    ++proxy_checks;
    return proxy_valid ? Status{} : fail("bad proxy url");
  }
  Status apply_proxy_settings(const AppConfig&) override {
    ++proxy_applies;
    return proxy_applies_ok ? Status{} : fail("client build failed");
  }
  config::MonitorSideEffects* monitors() override { return this; }
  bool is_hotkey_recording_mode() override { return recording_mode; }
  Status restart_keyboard_monitor(AppState& state) override {
    ++keyboard_starts;
    started_with = state.config_snapshot().hotkeys;
    if (!keyboard_starts_ok) return fail("event tap refused");
    return {};
  }
  Status apply_desired_mouse_monitor_state(AppState&, const config::DesiredMouseMonitorState& s) override {
    mouse_states.push_back(s);
    return {};
  }
};

class CommandsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    config::load_config_at_startup(state_, nullptr);
  }
  AppConfig on_disk() const { return *record::from_text<AppConfig>(test_support::slurp(config_file())); }
  Status save(const AppConfig& c, std::optional<std::string> source = std::nullopt) {
    return config::save_config(state_, record::to_value(c), source, effects_);
  }
  AppState state_ = AppState::create();
  Effects effects_;
};

TEST_F(CommandsTest, GetConfigAnswersMissingFromMemoryAndRefusesBrokenFiles) {
  std::filesystem::remove(config_file());
  logging::Capture capture;
  auto missing = config::get_config(state_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, config::merge_with_defaults(config::default_config()));
  EXPECT_TRUE(capture.contains("[ConfigFile] source=get_config file=config.json exists=false action=return_memory_defaults"));
  EXPECT_FALSE(std::filesystem::exists(config_file()));

  write(config_file(), "{");
  auto broken = config::get_config(state_);
  ASSERT_FALSE(broken);
  // The pages are told why in the edition's words, with the place, never
  // the parser's English.
  EXPECT_EQ(broken.error(), edition::text("config.json 不是有效的 JSON（第 1 行第 1 列）",
                                          "config.json is not valid JSON (line 1, column 1)"));
  EXPECT_EQ(state_.file->read_state().reason, "invalid_json");
  auto blocked = save(state_.config_snapshot());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::string(edition::text("配置文件异常，已阻止覆盖现有配置: ",
                                                       "Configuration file is invalid, blocked overwrite of existing settings: ")) +
                                 broken.error());
  EXPECT_EQ(test_support::slurp(config_file()), "{");

  AppConfig fixed = config::default_config();
  fixed.theme = "dark";
  write(config_file(), record::to_pretty(fixed));
  auto read = config::get_config(state_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->theme, "dark");
  EXPECT_EQ(state_.config_snapshot().theme, "dark");
  EXPECT_TRUE(capture.contains("[ConfigFile] source=get_config file=config.json action=read_ok previous=invalid"));
  ASSERT_TRUE(save(*read));
}

TEST_F(CommandsTest, SaveKeepsHotkeysAgainstStaleOrEmptyCopies) {
  AppConfig stale = state_.config_snapshot();
  stale.hotkeys.unified_hotkey_mode.reset();
  stale.hotkeys.recording_hotkey = HotkeyCombo{{K::F7}, true};
  stale.theme = "dark";
  logging::Capture capture;
  ASSERT_TRUE(save(stale));
  EXPECT_TRUE(capture.contains("[Config] Ignoring stale hotkey snapshot that would revert unified hotkey onboarding"));
  AppConfig saved = on_disk();
  EXPECT_EQ(saved.hotkeys.unified_hotkey_mode, config::hotkey_config::UnifiedHotkeyMode::ShortPressRecord);
  EXPECT_FALSE(saved.hotkeys.recording_hotkey);
  EXPECT_EQ(saved.theme, "dark");
  EXPECT_EQ(effects_.keyboard_starts, 0);

  // Stored dual layout with a recording hotkey; the copy has none.
  ASSERT_TRUE(config::update_config_transaction(state_, "test", [](AppConfig& c) -> Status {
    c.hotkeys.unified_hotkey_mode.reset();
    c.hotkeys.recording_hotkey = HotkeyCombo{{K::F8}, true};
    return {};
  }));
  AppConfig empty = state_.config_snapshot();
  empty.hotkeys.recording_hotkey.reset();
  empty.hotkeys.freemode_hotkey = HotkeyCombo{{}, true};
  ASSERT_TRUE(save(empty));
  EXPECT_EQ(on_disk().hotkeys.recording_hotkey, (HotkeyCombo{{K::F8}, true}));

  // Neither has one: the default unified hotkey comes back.
  ASSERT_TRUE(config::update_config_transaction(state_, "test", [](AppConfig& c) -> Status {
    c.hotkeys.recording_hotkey.reset();
    return {};
  }));
  ASSERT_TRUE(save(state_.config_snapshot()));
  EXPECT_EQ(on_disk().hotkeys.unified_hotkey, config::hotkey_config::HotkeyConfig::defaults().unified_hotkey);

  AppConfig invalid = state_.config_snapshot();
  invalid.hotkeys.unified_hotkey = HotkeyCombo{{K::Escape}, true};
  const std::string before = test_support::slurp(config_file());
  auto refused = save(invalid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Escape alone is reserved for cancelling the running Agent");
  EXPECT_EQ(test_support::slurp(config_file()), before);
}

// The hotkeys page's layout choice is the user's, not a stale copy: picking
// two hotkeys on it stores the dual layout and arms the monitor with it; the
// same copy from anywhere else keeps the unified layout.
TEST_F(CommandsTest, TheTwoHotkeyLayoutChosenOnTheHotkeysPageIsStored) {
  AppConfig dual = state_.config_snapshot();
  ASSERT_TRUE(dual.hotkeys.unified_hotkey_mode);
  dual.hotkeys.unified_hotkey_mode.reset();
  dual.hotkeys.recording_hotkey = HotkeyCombo{{K::RControl}, true};

  ASSERT_TRUE(save(dual, "settings.hotkeys"));
  EXPECT_TRUE(on_disk().hotkeys.unified_hotkey_mode) << "an ordinary save reverted a stale copy";

  logging::Capture capture;
  ASSERT_TRUE(save(dual, config::kSourceHotkeyLayoutChoice));
  EXPECT_FALSE(capture.contains("Ignoring stale hotkey snapshot"));
  AppConfig saved = on_disk();
  EXPECT_FALSE(saved.hotkeys.unified_hotkey_mode);
  EXPECT_EQ(saved.hotkeys.recording_hotkey, (HotkeyCombo{{K::RControl}, true}));
  ASSERT_TRUE(effects_.started_with);
  EXPECT_FALSE(effects_.started_with->unified_hotkey_mode);
  EXPECT_EQ(effects_.started_with->recording_hotkey, (HotkeyCombo{{K::RControl}, true}));

  // Later saves of the page's copy keep the dual layout.
  AppConfig later = state_.config_snapshot();
  later.theme = "dark";
  ASSERT_TRUE(save(later, "settings.general"));
  EXPECT_FALSE(on_disk().hotkeys.unified_hotkey_mode);
}

TEST_F(CommandsTest, SaveKeepsTheAccountAndGatesTotalRecall) {
  config::AuthState auth;
  auth.user = config::UserProfile{"u1", std::nullopt, std::nullopt};
  ASSERT_TRUE(config::update_config_transaction_for_login(state_, "auth.login_backend", auth));

  AppConfig copy = state_.config_snapshot();
  copy.auth.reset();  // a front end that never saw the sign-in
  copy.ai->memory_learning->total_recall_enabled = true;
  copy.ai->memory_learning->application_status = "approved";  // forged: not stored
  nlohmann::json sent = record::to_value(copy);
  sent["enable_mouse_trigger"] = nullptr;
  sent["mouse_trigger"] = {{"enabled", true}, {"recording_button", "button4"}};
  ASSERT_TRUE(config::save_config(state_, sent, std::nullopt, effects_));
  AppConfig saved = on_disk();
  EXPECT_EQ(saved.auth, auth);
  EXPECT_EQ(saved.ai->memory_learning->total_recall_enabled, false);
  EXPECT_FALSE(saved.ai->memory_learning->application_status);
  EXPECT_EQ(saved.enable_mouse_trigger, true);
  // The button the user named stays; the press it leaves open takes the middle one.
  EXPECT_EQ(saved.mouse_trigger, (config::mouse_trigger_config::MouseTriggerConfig{
                                     std::nullopt, config::mouse_trigger_config::MouseButton::Button4,
                                     config::mouse_trigger_config::MouseButton::Middle}));
  ASSERT_EQ(effects_.mouse_states.size(), 1u);
  ASSERT_TRUE(effects_.mouse_states[0]);
  EXPECT_EQ(effects_.mouse_states[0]->mode, config::mouse_trigger_config::MouseMonitorMode::TriggerAndObserve);
}

TEST_F(CommandsTest, AClearedKeyDoesNotComeBackThroughTheFlatMirror) {
  AppConfig c = state_.config_snapshot();
  c.ai->providers->openai->api_key = "sk-old";
  ASSERT_TRUE(save(c));
  c.ai->providers->openai->api_key = "";
  ASSERT_TRUE(save(c));
  EXPECT_EQ(get_provider_api_key(state_.config_snapshot(), "openai"), std::nullopt);
}

TEST_F(CommandsTest, SaveRestartsTheKeyboardMonitorOnlyForHotkeyChanges) {
  AppConfig c = state_.config_snapshot();
  c.hotkeys.esc_cancel_enabled = false;
  ASSERT_TRUE(save(c));
  EXPECT_EQ(effects_.keyboard_starts, 0);

  c.hotkeys.short_press_action = config::hotkey_config::PressAction::VoiceAssistant;
  effects_.recording_mode = true;
  ASSERT_TRUE(save(c));
  EXPECT_EQ(effects_.keyboard_starts, 0);

  c.hotkeys.long_press_action = config::hotkey_config::PressAction::None;
  c.audio_device = "USB Mic";
  effects_.recording_mode = false;
  logging::Capture capture;
  ASSERT_TRUE(save(c, "settings.hotkeys"));
  EXPECT_EQ(effects_.keyboard_starts, 1);
  ASSERT_TRUE(effects_.started_with);
  EXPECT_EQ(effects_.started_with->long_press_action, config::hotkey_config::PressAction::None)
      << "the new monitor starts with the saved hotkeys";
  EXPECT_TRUE(capture.contains("[Config] Keyboard monitor restarted with new hotkeys: legacy recording=None"));
  EXPECT_TRUE(capture.contains("[ConfigAudit] source=settings.hotkeys outcome=success changes=audio.mode "));
}

TEST_F(CommandsTest, ProxyIsCheckedOnChangeAndAFailedStepEndsTheSave) {
  AppConfig c = state_.config_snapshot();
  c.network = config::NetworkSettings{"manual", "not a url"};
  effects_.proxy_valid = false;
  auto refused = save(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), edition::text("网络代理配置无效: bad proxy url", "Network proxy configuration is invalid: bad proxy url"));
  EXPECT_FALSE(on_disk().network);

  // Stored as it is (written by an older release); an equal copy is not checked again.
  ASSERT_TRUE(config::update_config_transaction(state_, "test", [](AppConfig& s) -> Status {
    s.network = config::NetworkSettings{"manual", "not a url"};
    return {};
  }));
  int checks = effects_.proxy_checks;
  c.theme = "light";
  ASSERT_TRUE(save(c));
  EXPECT_EQ(effects_.proxy_checks, checks);

  // Valid, but cannot be applied: saved, error reported, the monitor steps skipped.
  effects_.proxy_valid = true;
  effects_.proxy_applies_ok = false;
  c.network = config::NetworkSettings{"none", std::nullopt};
  c.hotkeys.unified_hotkey = HotkeyCombo{{K::F9}, true};
  c.enable_mouse_trigger = true;
  auto applied = save(c);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), edition::text("网络代理配置应用失败: client build failed", "Failed to apply network proxy settings: client build failed"));
  EXPECT_EQ(on_disk().network, c.network);
  EXPECT_EQ(effects_.keyboard_starts, 0);
  EXPECT_TRUE(effects_.mouse_states.empty());

  // Hotkeys and mouse trigger change again with the proxy applying: both monitors follow.
  effects_.proxy_applies_ok = true;
  c.network = config::NetworkSettings{"manual", "http://127.0.0.1:3128"};
  c.hotkeys.unified_hotkey = HotkeyCombo{{K::F8}, true};
  c.enable_mouse_trigger = false;
  ASSERT_TRUE(save(c));
  EXPECT_EQ(effects_.keyboard_starts, 1);
  EXPECT_EQ(effects_.mouse_states.size(), 1u);

  // A keyboard monitor that cannot start ends the save before the mouse step.
  effects_.proxy_applies_ok = true;
  effects_.keyboard_starts_ok = false;
  c.hotkeys.unified_hotkey = HotkeyCombo{{K::F10}, true};
  c.enable_mouse_trigger = true;
  auto keyboard = save(c);
  ASSERT_FALSE(keyboard);
  EXPECT_EQ(keyboard.error(), "Failed to start keyboard monitor: event tap refused");
  EXPECT_EQ(effects_.keyboard_starts, 2);
  EXPECT_EQ(effects_.mouse_states.size(), 1u);
  EXPECT_TRUE(on_disk().enable_mouse_trigger.value_or(false));
  EXPECT_EQ(state_.config_snapshot().hotkeys.unified_hotkey, c.hotkeys.unified_hotkey);
}

}  // namespace
