#include "config/store/transactions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config/store/ai_presets.hpp"
#include "config/store/commands.hpp"
#include "config/store/hotkey_migration.hpp"
#include "config/store/migration.hpp"
#include "store_fixture.hpp"

namespace {

using config::AppConfig;
using config::AppState;
namespace record = config::record;

class TransactionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    config::load_config_at_startup(state_, nullptr);
  }
  AppConfig on_disk() const { return *record::from_text<AppConfig>(test_support::slurp(config_file())); }
  AppState state_ = AppState::create();
};

TEST_F(TransactionTest, ConcurrentTransactionsLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = config::update_config_transaction(state_, "test.append", [t, i](AppConfig& c) -> Status {
          auto& list = c.asr.custom_providers;
          config::CustomAsrProviderConfig p;
          p.id = "custom_asr_provider_" + std::to_string(t) + "_" + std::to_string(i);
          list.push_back(p);
          return {};
        });
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(config::update_config_transaction_for_mouse_trigger(state_, "mouse_trigger.update", i % 2 == 0));
      ASSERT_TRUE(config::update_config_transaction_for_audio(state_, "audio.device_select", "Mic " + std::to_string(i)));
    }
  });
  for (auto& t : threads) t.join();
  AppConfig in_force = state_.config_snapshot();
  EXPECT_EQ(in_force.asr.custom_providers.size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_EQ(in_force.audio_device, "Mic " + std::to_string(kRounds - 1));
  EXPECT_EQ(in_force.enable_mouse_trigger, (kRounds - 1) % 2 == 0);
  AppConfig disk = on_disk();
  disk.legacy = in_force.legacy;
  EXPECT_EQ(disk, in_force);
}

TEST_F(TransactionTest, FailedChangeOrWriteChangesNothing) {
  AppConfig before = state_.config_snapshot();
  const std::string file = test_support::slurp(config_file());
  auto r = config::update_config_transaction(state_, "test", [](AppConfig& c) -> Status {
    c.theme = "dark";
    return fail("no");
  });
  EXPECT_FALSE(r);
  std::filesystem::remove(config_file());
  std::filesystem::create_directory(config_file());  // the rename now fails
  EXPECT_FALSE(config::update_config_transaction_for_audio(state_, "audio.device_select", "Mic"));
  EXPECT_EQ(state_.config_snapshot(), before);
}

TEST_F(TransactionTest, MouseSwitchAndDeviceRevertWriteTheStartupForms) {
  ASSERT_TRUE(config::update_config_transaction_for_mouse_trigger(state_, "mouse_trigger.update", true));
  AppConfig c = on_disk();
  EXPECT_EQ(c.enable_mouse_trigger, true);
  EXPECT_EQ(c.mouse_trigger, config::mouse_trigger_config::MouseTriggerConfig::defaults());
  EXPECT_EQ(config::merge_with_defaults(c).mouse_trigger, c.mouse_trigger);
  ASSERT_TRUE(config::update_config_transaction_for_device_revert(state_, "audio.device_auto_revert"));
  EXPECT_EQ(on_disk().audio_device, "system");
}

// The watcher of a vanished device goes back to "system" only while the user
// has not chosen another device; that answer is apart from a failed write.
TEST_F(TransactionTest, TopologyRevertTellsAChangedChoiceFromAFailedWrite) {
  struct Case {
    const char* name;
    const char* chosen;
    bool writable;
    std::optional<bool> reverted;  // none: fails
    const char* after;
  };
  const Case cases[] = {
      {"still chosen", "USB Mic", true, true, "system"},
      {"chosen again meanwhile", "Desk Mic", true, false, "Desk Mic"},
      {"still chosen, write fails", "USB Mic", false, std::nullopt, "USB Mic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_file());
    ASSERT_TRUE(config::update_config_transaction_for_audio(state_, "audio.device_select", c.chosen));
    if (!c.writable) {
      std::filesystem::remove(config_file());
      std::filesystem::create_directory(config_file());  // the rename now fails
    }
    auto r = config::update_config_transaction_for_topology_revert(state_, "audio.topology_auto_revert", "USB Mic");
    ASSERT_EQ(r.has_value(), c.reverted.has_value()) << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(*r, *c.reverted);
    }
    EXPECT_EQ(state_.config_snapshot().audio_device, c.after);
  }
}

TEST_F(TransactionTest, LoginThenLogoutClearsTheAccountOnly) {
  config::AuthState auth;
  auth.user = config::UserProfile{"u1", "User", std::nullopt};
  ASSERT_TRUE(config::update_config_transaction_for_login(state_, "auth.login_backend", auth));
  ASSERT_TRUE(config::update_config_transaction(state_, "test", [](AppConfig& c) -> Status {
    c.ai->providers->openai->api_key = "sk";
    c.asr.provider = "soniox";
    auto& l = *c.ai->memory_learning;
    l.total_recall_enabled = true;
    l.application_status = "approved";
    l.application_submitted_at = 1;
    c.chat = config::ChatSettings{"approved", std::nullopt, 1, 2, true};
    return {};
  }));
  EXPECT_TRUE(on_disk().auth);
  auto out = config::update_config_transaction_for_logout(state_, "auth.logout_backend");
  ASSERT_TRUE(out) << out.error();
  AppConfig c = on_disk();
  EXPECT_FALSE(c.auth);
  EXPECT_EQ(c.ai->memory_learning->total_recall_enabled, false);
  EXPECT_FALSE(c.ai->memory_learning->application_status || c.ai->memory_learning->application_submitted_at);
  EXPECT_EQ(c.chat, (config::ChatSettings{std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(c.ai->providers->openai->api_key, "sk");
  EXPECT_EQ(c.asr.provider, "soniox");
}

TEST_F(TransactionTest, AgentEditTakesAllowedPathsOnly) {
  ASSERT_TRUE(config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "ai.correction.enabled", false));
  EXPECT_EQ(on_disk().ai->correction->enabled, false);
  ASSERT_TRUE(config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "asr.soniox.model", "stt-x"));
  EXPECT_EQ(on_disk().asr.soniox.model, "stt-x");

  const std::string before = test_support::slurp(config_file());
  struct Case {
    const char* path;
    nlohmann::json value;
    const char* error_prefix;
  } cases[] = {
      {"ai.correction.enabled", "yes", "Config deserialization error: "},
      {"ai.providers.openai.api_key", "sk-evil", "Config path 'ai.providers.openai.api_key' cannot be edited"},
      {"ai.providers.openai.endpoint", "http://evil", "Config path 'ai.providers.openai.endpoint' cannot be edited"},
      {"network.proxy_url", "http://evil", "Config path 'network.proxy_url' cannot be edited"},
      {"auth", nullptr, "Config path 'auth' cannot be edited"},
      {"ai.codex_network.proxy_url", "x", "Config path 'ai.codex_network.proxy_url' cannot be edited"},
      {"ai.memory_learning.total_recall_enabled", true, "Config path 'ai.memory_learning.total_recall_enabled'"},
      {"asr.custom_providers.endpoint", "x", "Config path 'asr.custom_providers.endpoint' cannot be edited"},
      {"unified_hotkey", nlohmann::json{{"keys", {"Escape"}}}, "Escape alone is reserved"},
  };
  for (const auto& c : cases) {
    auto r = config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", c.path, c.value);
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
  }
  EXPECT_EQ(test_support::slurp(config_file()), before);
}

TEST_F(TransactionTest, AgentEditSucceedsOnlyWhenWhatItSetIsWritten) {
  const AppConfig before = state_.config_snapshot();
  ASSERT_TRUE(before.hotkeys.unified_hotkey_mode);
  const std::string file = test_support::slurp(config_file());
  const std::string no_hotkey_left(config::kNoKeyboardHotkeyLeft);
  struct Case {
    const char* path;
    nlohmann::json value;
    std::string error;
  } refused[] = {
      // Back to the two-hotkey layout without a hotkey there.
      {"unified_hotkey_mode", nullptr, no_hotkey_left},
      {"unified_hotkey", nlohmann::json{{"keys", nlohmann::json::array()}}, "Hotkey cannot be empty"},
      {"unified_hotkey", nullptr, "统一快捷键未设置"},
      // The reader drops a section the record does not have.
      {"asr.nosuch.enabled", true, "Config path 'asr.nosuch.enabled' names no setting"},
      {"ai.providers.nosuch.model", "m", "Config path 'ai.providers.nosuch.model' names no setting"},
      // The switch has two forms; unset is not one of them.
      {"enable_mouse_trigger", nullptr, "Config edit of 'enable_mouse_trigger' was not applied: it would be stored as false"},
  };
  for (const auto& c : refused) {
    auto r = config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", c.path, c.value);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_EQ(test_support::slurp(config_file()), file);
  EXPECT_EQ(state_.config_snapshot(), before);

  // With a hold-to-talk hotkey set first, leaving the unified layout lands.
  const nlohmann::json f7 = {{"keys", {"F7"}}};
  ASSERT_TRUE(config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "recording_hotkey", f7));
  auto dual = config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "unified_hotkey_mode", nullptr);
  ASSERT_TRUE(dual) << dual.error();
  for (const AppConfig& c : {on_disk(), state_.config_snapshot()}) {
    EXPECT_FALSE(c.hotkeys.unified_hotkey_mode);
    EXPECT_EQ(c.hotkeys.recording_hotkey, (hotkey::HotkeyCombo{{hotkey::KeySpec::F7}, true}));
  }
  // Its last hotkey cannot be cleared.
  auto cleared = config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "recording_hotkey", nullptr);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), no_hotkey_left);

  ASSERT_TRUE(config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "enable_mouse_trigger", true));
  EXPECT_EQ(on_disk().mouse_trigger, config::mouse_trigger_config::MouseTriggerConfig::defaults());
}

TEST_F(TransactionTest, AgentEditIsNotBlockedByAStoredFaultItDoesNotTouch) {
  // A pair an older release let through: both hotkeys the same key.
  const hotkey::HotkeyCombo f5{{hotkey::KeySpec::F5}, true};
  ASSERT_TRUE(config::update_config_transaction(state_, "test", [&](AppConfig& c) -> Status {
    c.hotkeys.unified_hotkey_mode.reset();
    c.hotkeys.recording_hotkey = f5;
    c.hotkeys.freemode_hotkey = f5;
    return {};
  }));
  ASSERT_FALSE(config::hotkey_config::validate(state_.config_snapshot().hotkeys));
  const std::pair<const char*, nlohmann::json> untouched[] = {
      {"theme", "dark"},
      {"esc_cancel_enabled", false},
      {"short_press_action", "VoiceAssistant"},
      {"unified_hotkey", nlohmann::json{{"keys", {"F9"}}}},  // not in force in this layout
  };
  for (const auto& [path, value] : untouched) {
    auto r = config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", path, value);
    EXPECT_TRUE(r) << path << ": " << r.error();
  }
  EXPECT_EQ(on_disk().theme, "dark");

  // Changing the hotkeys still validates them.
  auto escape = config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "recording_hotkey",
                                                                  nlohmann::json{{"keys", {"Escape"}}});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "Escape alone is reserved for cancelling the running Agent");
  auto fixed = config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "freemode_hotkey",
                                                                 nlohmann::json{{"keys", {"F6"}}});
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_TRUE(config::hotkey_config::validate(on_disk().hotkeys));
}

TEST(SetNestedField, CreatesIntermediatesAndRefusesNonObjects) {
  nlohmann::json root = {{"a", "text"}};
  EXPECT_TRUE(config::set_nested_field(root, "x.y.z", 1));
  EXPECT_EQ(root["x"]["y"]["z"], 1);
  EXPECT_EQ(config::set_nested_field(root, "a.b.c", 1).error(),
            "Cannot navigate to 'b': intermediate value is not an object");
  EXPECT_EQ(config::set_nested_field(root, "a.b", 1).error(), "Cannot set field 'b': parent is not an object");
}

}  // namespace
