#include "config/store/migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "config/store/ai_presets.hpp"
#include "config/store/commands.hpp"
#include "config/store/prompt.hpp"
#include "config/store/transactions.hpp"
#include "store_fixture.hpp"

namespace {

using config::AppConfig;
using config::AppState;
namespace record = config::record;

std::vector<std::filesystem::path> backups_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir / ".backups")) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir / ".backups")) out.push_back(e.path());
  return out;
}

// Indexes of the given lines in the captured log, in order; -1 when missing.
std::vector<int> positions(const logging::Capture& capture, const std::vector<std::string>& lines) {
  auto messages = capture.messages();
  std::vector<int> out;
  for (const auto& line : lines) {
    auto it = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(line); });
    out.push_back(it == messages.end() ? -1 : static_cast<int>(it - messages.begin()));
  }
  return out;
}

void expect_in_order(const logging::Capture& capture, const std::vector<std::string>& lines) {
  auto pos = positions(capture, lines);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(pos[i], 0) << "missing: " << lines[i];
    if (i > 0) {
      EXPECT_LT(pos[i - 1], pos[i]) << "out of order: " << lines[i];
    }
  }
}

class StartupTest : public StoreTest {
 protected:
  AppConfig start(config::LocalModelPresence presence = {}) {
    config::load_config_at_startup(state_, [presence] { return presence; });
    return state_.config_snapshot();
  }
  AppState state_ = AppState::create();
};

TEST_F(StartupTest, NoFileWritesTheFullDefaultConfiguration) {
  logging::Capture capture;
  AppConfig in_force = start();
  EXPECT_EQ(in_force, config::default_config());
  EXPECT_EQ(test_support::slurp(config_file()), record::to_pretty(config::default_config()));
  EXPECT_EQ(mode_of(config_file()), 0600u);
  expect_in_order(capture, {"[Config] No config file found, creating default config",
                            "[ConfigFile] source=startup.load file=config.json exists=false action=create_default",
                            "[ConfigAudit] source=startup.default_create outcome=success changes=created ",
                            "[Config] Successfully created default config file"});
  EXPECT_TRUE(backups_in(dir_).empty());
}

TEST_F(StartupTest, VersionOneFileMigratesWithBackup) {
  const std::string original = fixture("v1_config.json");
  write(config_file(), original);
  ::chmod(config_file().c_str(), 0644);
  logging::Capture capture;
  AppConfig c = start();

  expect_in_order(capture, {
      "[Config] Loaded config from disk, version: v1 (no version field)",
      "[Config Migration] Migrating from version 1 to 3",
      "[Config Migration] Migrating from v1 to v3 (nested AI config)",
      "[Config Migration] Detected custom prompt, enabling function call",
      "[Config Migration] Migrating macOS recording key: Fn",
      "[Hotkey Conflict] macOS recording and freemode keys conflict: both set to 'Fn'",
      "[Hotkey Conflict] Found alternative macOS key: Option",
      "[Hotkey Conflict] Auto-corrected macOS freemode key to: Option",
      "[ConfigFile] source=startup.load file=config.json exists=true size=",
      "[ConfigSummary] source=startup.load version=3 asr=local",
      "[Config] Backed up v1 config",
      "[Config] Migrating config from v1 to v3, persisting changes",
      "[ConfigAudit] source=startup.migration outcome=success changes=",
      "[Config] Successfully saved migrated config to disk",
  });
  EXPECT_FALSE(capture.contains("sk-deepseek-v1"));

  auto backups = backups_in(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].filename().string().starts_with("config.v1.")) << backups[0];
  EXPECT_EQ(test_support::slurp(backups[0]), original);
  EXPECT_EQ(mode_of(backups[0]), 0600u);
  EXPECT_EQ(mode_of(config_file()), 0600u);

  EXPECT_EQ(c.config_version, 3u);
  EXPECT_EQ(c.language, "zh-Hant");
  EXPECT_EQ(c.remove_trailing_period, false);
  EXPECT_EQ(c.save_transcription_to_clipboard, false);
  EXPECT_EQ(c.text_normalization_rules, "(um|uh) =>");
  ASSERT_TRUE(c.ai);
  EXPECT_EQ(c.ai->correction->provider, "deepseek");
  EXPECT_EQ(c.ai->correction->enabled, true);
  EXPECT_EQ(c.ai->correction->use_function_call, true);
  const auto& deepseek = *c.ai->providers->deepseek;
  EXPECT_EQ(deepseek.api_key, "sk-deepseek-v1");
  EXPECT_EQ(deepseek.endpoint, "https://api.deepseek.com/v1");
  EXPECT_EQ(deepseek.model, "deepseek-v4-flash");
  EXPECT_EQ(c.ai->input_assistant->provider, "deepseek");
  EXPECT_EQ(c.ai->input_assistant->model, "deepseek-v4-flash");
  EXPECT_EQ(c.ai->input_assistant->use_dictionary, false);
  EXPECT_EQ(c.ai->input_assistant->use_memory, false);
  EXPECT_FALSE(c.hotkeys.unified_hotkey_mode);
  EXPECT_EQ(c.hotkeys.recording_hotkey, (hotkey::HotkeyCombo{{hotkey::KeySpec::Fn}, false}));
  EXPECT_EQ(c.hotkeys.macos_freemode_key, "Option");
  EXPECT_EQ(c.legacy.corrector_deepseek_api_key, "sk-deepseek-v1");  // the flat mirror

  const std::string written = test_support::slurp(config_file());
  EXPECT_EQ(written, record::to_pretty(c));
  for (const char* gone : {"corrector_", "unknown_old_key", "hidden_preset_models", "text_normalization_pattern"}) {
    EXPECT_EQ(written.find(gone), std::string::npos) << gone;
  }

  // The next start finds nothing to migrate.
  logging::Capture again;
  AppState next = AppState::create();
  config::load_config_at_startup(next, nullptr);
  EXPECT_EQ(next.config_snapshot(), c);
  EXPECT_FALSE(again.contains("[Config] Migrating config"));
  EXPECT_EQ(backups_in(dir_).size(), 1u);
  EXPECT_EQ(test_support::slurp(config_file()), written);
}

TEST_F(StartupTest, VersionTwoFileMigratesSwitchesModelsAndSpeechSettings) {
  const std::string original = fixture("v2_config.json");
  write(config_file(), original);
  logging::Capture capture;
  AppConfig c = start();

  EXPECT_TRUE(capture.contains("[Config Migration] Adding user model 'qwen3.7-max' to custom_models (default: 'qwen3.6-flash')"));
  EXPECT_TRUE(capture.contains(
      "[Config Migration] AI correction (nested): not all switches enabled (global=true, presshold=true, "
      "toggle=false), disabling"));
  EXPECT_TRUE(capture.contains("[Config] Backed up v2 config"));
  auto backups = backups_in(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].filename().string().starts_with("config.v2."));
  EXPECT_EQ(test_support::slurp(backups[0]), original);

  const auto& correction = *c.ai->correction;
  EXPECT_EQ(correction.enabled, false);
  EXPECT_FALSE(correction.enabled_presshold || correction.enabled_toggle);
  EXPECT_EQ(correction.timeout_secs, 20u);
  EXPECT_EQ(correction.temperature, 1.0);
  EXPECT_EQ(correction.use_function_call, false);
  const auto& p = *c.ai->providers;
  EXPECT_EQ(p.qwen->model, "qwen3.7-max");
  EXPECT_EQ(p.qwen->custom_models, (std::vector<std::string>{"qwen3.7-max", "qwen-long"}));
  EXPECT_EQ(p.qwen->enabled, true);
  EXPECT_EQ(p.qwen->api_key, "sk-qwen-v2");
  EXPECT_EQ(p.volcengine->api_key, "sk-generic");
  EXPECT_EQ(p.openai->enabled, false);
  EXPECT_FALSE(p.siliconflow->enabled);
  EXPECT_EQ(p.local_codex->enabled, false);

  EXPECT_EQ(c.injection_mode, "type");
  EXPECT_EQ(c.audio_device, "USB Microphone");
  EXPECT_EQ(c.language, "en");
  EXPECT_EQ(c.save_transcription_to_clipboard, false);
  EXPECT_FALSE(c.preserve_clipboard);
  EXPECT_EQ(c.enable_mouse_trigger, true);
  // The older record's switch is on: its long-press button stays, the short press takes the middle one.
  EXPECT_EQ(c.mouse_trigger, (config::mouse_trigger_config::MouseTriggerConfig{
                                 std::nullopt, config::mouse_trigger_config::MouseButton::Button4,
                                 config::mouse_trigger_config::MouseButton::Middle}));
  EXPECT_EQ(c.text_normalization_rules, config::kDefaultNormalizationRules);
  EXPECT_EQ(c.asr.provider, "soniox");
  EXPECT_EQ(c.asr.soniox.enabled, true);
  EXPECT_EQ(c.asr.soniox.model, "stt-rt-v5");
  EXPECT_EQ(c.asr.soniox.api_key, "soniox-key");
  EXPECT_EQ(c.asr.aliyun.enabled, false);
  EXPECT_EQ(c.asr.aliyun.model, "qwen3-asr-flash");
  EXPECT_EQ(c.hotkeys.windows_recording_key, "CapsLock");
  EXPECT_EQ(c.hotkeys.windows_freemode_key, "RightAlt");
  EXPECT_EQ(test_support::slurp(config_file()), record::to_pretty(c));
}

TEST_F(StartupTest, CurrentFileWithNothingToChangeIsNotRewritten) {
  AppConfig stored = config::default_config();
  stored.ai->providers->openai->api_key = "sk";
  const std::string text = record::to_pretty(stored);
  write(config_file(), text);
  AppConfig c = start();
  EXPECT_EQ(c, config::merge_with_defaults(stored));
  EXPECT_EQ(test_support::slurp(config_file()), text);
  EXPECT_TRUE(backups_in(dir_).empty());

  // A newer version is written back as 3, its backup named for the original.
  stored.config_version = 4;
  write(config_file(), record::to_pretty(stored));
  AppState again = AppState::create();
  config::load_config_at_startup(again, nullptr);
  auto backups = backups_in(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].filename().string().starts_with("config.v4."));
  EXPECT_EQ(record::from_text<AppConfig>(test_support::slurp(config_file()))->config_version, 3u);
}

TEST_F(StartupTest, SingleFreemodeKeyMigrationLogsOncePerStep) {
  write(config_file(), R"({"config_version": 3, "macos_freemode_key": "Option"})");
  logging::Capture capture;
  AppConfig c = start();
  EXPECT_EQ(c.hotkeys.unified_hotkey, (hotkey::HotkeyCombo{{hotkey::KeySpec::LOption}, true}));
  // Once by the merge, once by the start-up check that decides the write-back.
  auto messages = capture.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[Config Migration] Migrating macOS freemode key: Option"), 2);
  EXPECT_EQ(backups_in(dir_).size(), 1u);

  logging::Capture reread;
  write(config_file(), R"({"config_version": 3, "macos_freemode_key": "Option"})");
  ASSERT_TRUE(config::get_config(state_));
  messages = reread.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[Config Migration] Migrating macOS freemode key: Option"), 1);
}

TEST_F(StartupTest, LocalModelRepairIsPersisted) {
  AppConfig stored = config::default_config();
  write(config_file(), record::to_pretty(stored));
  AppConfig c = start({.sensevoice = false, .parakeet_v3 = true});
  EXPECT_EQ(c.asr.provider, "local_parakeet");
  EXPECT_EQ(c.asr.parakeet_model, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(record::from_text<AppConfig>(test_support::slurp(config_file()))->asr.provider, "local_parakeet");
  EXPECT_EQ(backups_in(dir_).size(), 1u);
}

// A damaged or unreadable file is the user's: no path that writes may replace it.
TEST_F(StartupTest, UnparsableFileIsNeverOverwritten) {
  // A value of the wrong type; the parser's message quotes it, so it must
  // not reach the log.
  const std::string damaged = "{\n  \"config_version\": \"sk-secret-123\",\n  \"language\": \"en\"\n}";
  write(config_file(), damaged);
  logging::Capture capture;
  AppConfig c = start();
  EXPECT_EQ(c, config::default_config());
  // Valid JSON with a value of the wrong type: the log says so, and where.
  EXPECT_TRUE(capture.contains("[ConfigFile] source=startup.load file=config.json action=parse_failed error=invalid_value"));
  EXPECT_TRUE(capture.contains("[Config] config.json could not be read (invalid_value) at line 2 column"));
  EXPECT_EQ(state_.file->read_state().reason, "invalid_value");
  EXPECT_FALSE(capture.contains("sk-secret-123"));

  auto mouse = config::update_config_transaction_for_mouse_trigger(state_, "mouse_trigger.update", true);
  ASSERT_FALSE(mouse);
  // The refusal says why in the edition's words, with the place.
  const std::string why(edition::text("config.json 中有一个程序不接受的值（第 2 行第 ",
                                      "config.json holds a value the program does not accept (line 2, column "));
  EXPECT_TRUE(mouse.error().starts_with(std::string(edition::text("配置文件异常，已阻止覆盖现有配置: ",
                                                                  "Configuration file is invalid, blocked overwrite of existing settings: ")) +
                                        why))
      << mouse.error();
  EXPECT_FALSE(config::update_config_transaction_for_audio(state_, "audio.device_select", "Mic"));
  EXPECT_FALSE(config::update_config_transaction_for_logout(state_, "auth.logout_backend"));
  EXPECT_FALSE(config::update_config_transaction_for_login(state_, "auth.login_backend", config::AuthState{}));
  EXPECT_FALSE(config::update_config_transaction_for_device_revert(state_, "audio.device_auto_revert"));
  EXPECT_FALSE(config::update_config_transaction_for_agent_edit(state_, "agent.edit_config", "theme", "dark"));
  config::NoProxyEffects no_effects;
  EXPECT_FALSE(config::save_config(state_, record::to_value(c), std::nullopt, no_effects));
  auto read = config::get_config(state_);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(why)) << read.error();
  EXPECT_EQ(state_.config_snapshot(), config::default_config());
  EXPECT_EQ(test_support::slurp(config_file()), damaged);
  EXPECT_TRUE(backups_in(dir_).empty());

  // Once the user repairs it, reading it again re-enables saving.
  write(config_file(), record::to_pretty(config::default_config()));
  ASSERT_TRUE(config::get_config(state_));
  EXPECT_TRUE(config::update_config_transaction_for_audio(state_, "audio.device_select", "Mic"));
}

TEST_F(StartupTest, AnUnreadableFileIsLoggedWithWhatIsWrongWithIt) {
  const struct {
    const char* text;
    const char* reason;
  } kCases[] = {
      {R"({"config_version": 3, "mouse_trigger": {"recording_button": "Middle"}})", "invalid_value"},
      {R"({"config_version": 3, "unified_hotkey_mode": "longPressRecord"})", "invalid_value"},
      {R"({"config_version": 3,)", "invalid_json"},
      {R"({"config_version": 3} trailing)", "invalid_json"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    write(config_file(), c.text);
    state_ = AppState::create();
    logging::Capture capture;
    (void)start();
    EXPECT_TRUE(capture.contains(std::string("action=parse_failed error=") + c.reason));
    EXPECT_TRUE(capture.contains(std::string("[Config] config.json could not be read (") + c.reason + ") at line 1 column"));
    EXPECT_EQ(state_.file->read_state().reason, c.reason);
    EXPECT_EQ(test_support::slurp(config_file()), c.text) << "an unreadable file is never overwritten";
  }
}

TEST_F(StartupTest, UnreadableFileIsNeverOverwritten) {
  // CI runs as root, so an unreadable file is made as a directory.
  std::filesystem::create_directory(config_file());
  write(config_file() / "keep", "x");
  logging::Capture capture;
  AppConfig c = start();
  EXPECT_EQ(c, config::default_config());
  EXPECT_TRUE(capture.contains("[ConfigFile] source=startup.load file=config.json action=parse_failed error=read_failed"));
  EXPECT_FALSE(capture.contains("creating default config"));
  EXPECT_FALSE(config::update_config_transaction_for_device_revert(state_, "audio.device_auto_revert"));
  auto read = config::get_config(state_);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(edition::text("无法读取 config.json：", "config.json could not be read: "))) << read.error();
  EXPECT_TRUE(std::filesystem::is_directory(config_file()));
  EXPECT_EQ(test_support::slurp(config_file() / "keep"), "x");
}

// A file that is not UTF-8 cannot be read as text: a read failure, not a parse failure.
TEST_F(StartupTest, FileThatIsNotUtf8IsAReadFailure) {
  const std::string latin1 = "{\"config_version\": 3, \"audio_device\": \"Mikrofon \xE4\"}";
  write(config_file(), latin1);
  logging::Capture capture;
  AppConfig c = start();
  EXPECT_EQ(c, config::default_config());
  EXPECT_TRUE(capture.contains("[ConfigFile] source=startup.load file=config.json action=parse_failed error=read_failed"));
  EXPECT_EQ(state_.file->read_state().reason, "read_failed");
  auto refused = config::update_config_transaction_for_device_revert(state_, "audio.device_auto_revert");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(
      std::string(edition::text("配置文件异常，已阻止覆盖现有配置: ", "Configuration file is invalid, blocked overwrite of existing settings: ")) +
      std::string(edition::text("无法读取 config.json：", "config.json could not be read: "))))
      << refused.error();

  state_.file->reset_read_state();
  auto read = config::get_config(state_);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with(edition::text("无法读取 config.json：", "config.json could not be read: "))) << read.error();
  EXPECT_EQ(read.error(), edition::text("无法读取 config.json：其中有不是 UTF-8 的文字",
                                        "config.json could not be read: it holds text that is not UTF-8"));
  EXPECT_EQ(state_.file->read_state().reason, "read_failed");
  EXPECT_EQ(test_support::slurp(config_file()), latin1);
}

// A config.json far larger than any real one is not read at all: a read
// failure with a clear text, and the file is kept as it is.
TEST_F(StartupTest, FileOverTheSizeCapIsAReadFailureAndKept) {
  std::string huge = "{\"config_version\": 3, \"audio_device\": \"" +
                     std::string(json_input::kConfigFile.max_bytes, 'x') + "\"}";
  write(config_file(), huge);
  logging::Capture capture;
  AppConfig c = start();
  EXPECT_EQ(c, config::default_config());
  EXPECT_TRUE(capture.contains("[ConfigFile] source=startup.load file=config.json action=parse_failed error=read_failed"));
  EXPECT_TRUE(capture.contains(fmt::format("file too large: {} bytes (at most {})", huge.size(),
                                           json_input::kConfigFile.max_bytes)));
  EXPECT_FALSE(config::update_config_transaction_for_device_revert(state_, "audio.device_auto_revert"));
  auto read = config::get_config(state_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), edition::text("无法读取 config.json：文件过大，不像是设置文件",
                                        "config.json could not be read: it is far larger than a settings file can be"));
  EXPECT_EQ(std::filesystem::file_size(config_file()), huge.size());
}

// The settings kept in a folder not mounted yet: config.json is a link to a
// file that is not there. That is a file that cannot be read, not "no file":
// the link is left as it is, nothing is written, the sign-in is kept.
TEST_F(StartupTest, ALinkToAFileThatIsNotThereIsAReadFailureAndLeftAlone) {
  const auto elsewhere = dir_ / "unmounted" / "config.json";
  std::filesystem::create_symlink(elsewhere, config_file());
  logging::Capture capture;
  AppConfig c = start();
  EXPECT_EQ(c, config::default_config());
  EXPECT_TRUE(capture.contains("[ConfigFile] source=startup.load file=config.json action=parse_failed error=read_failed"));
  EXPECT_FALSE(capture.contains("creating default config"));
  EXPECT_EQ(state_.file->read_state().reason, "read_failed");
  EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
  EXPECT_EQ(std::filesystem::read_symlink(config_file()), elsewhere);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_FALSE(config::update_config_transaction_for_logout(state_, "auth.logout_backend"));
  auto read = config::get_config(state_);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), edition::text("无法读取 config.json：它是一个链接，指向的文件不存在",
                                        "config.json could not be read: it is a link to a file that is not there"));
  EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
}

// A config.json that is a working link stays one: a change is written to the
// file it names, replaced in that file's folder, and the sign-in in it kept.
TEST_F(StartupTest, AWorkingLinkIsWrittenThroughToTheFileItNames) {
  const auto folder = dir_ / "kept";
  std::filesystem::create_directory(folder);
  const auto real = folder / "settings.json";
  AppConfig stored = config::default_config();
  stored.theme = "dark";
  write(real, record::to_pretty(stored));
  std::filesystem::create_symlink(real, config_file());
  (void)start();
  ASSERT_TRUE(config::update_config_transaction_for_audio(state_, "audio.device_select", "Mic"));
  EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
  EXPECT_EQ(std::filesystem::read_symlink(config_file()), real);
  auto written = record::from_text<AppConfig>(test_support::slurp(real));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->audio_device, "Mic");
  EXPECT_EQ(written->theme, "dark");
  EXPECT_EQ(mode_of(real), 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config.")) << e.path();
  }
}

// What the user is told of a config.json that cannot be read is in their
// own words: neither the system's English text nor the file's full path.
TEST_F(StartupTest, AnUnreadableFileIsToldInTheUsersWords) {
  auto make_fifo = [this] { ASSERT_EQ(::mkfifo(config_file().c_str(), 0600), 0); };
  const struct {
    const char* name;
    std::function<void()> make;
    const char* zh;
    const char* en;
  } kCases[] = {
      {"not UTF-8", [&] { write(config_file(), "{\"theme\": \"\xE4\"}"); }, "其中有不是 UTF-8 的文字",
       "it holds text that is not UTF-8"},
      {"a FIFO", make_fifo, "它不是普通文件", "it is not an ordinary file"},
      {"a folder", [&] { std::filesystem::create_directory(config_file()); }, "它是一个文件夹，不是文件",
       "it is a folder, not a file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_file());
    c.make();
    state_ = AppState::create();
    (void)start();
    auto read = config::get_config(state_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::string(edition::text("无法读取 config.json：", "config.json could not be read: ")) +
                                std::string(edition::text(c.zh, c.en)));
    EXPECT_EQ(read.error().find(dir_.string()), std::string::npos);
  }
}

TEST(MergeWithDefaults, EmptyOldRecordBecomesACompleteCurrentOne) {
  AppConfig stored;  // version 0, everything unset, empty speech provider
  stored.asr.provider = "";
  AppConfig c = config::merge_with_defaults(stored);
  EXPECT_EQ(c.config_version, 3u);
  EXPECT_EQ(c.remove_trailing_period, false);
  EXPECT_EQ(c.save_transcription_to_clipboard, false);
  EXPECT_EQ(c.language, "auto");
  EXPECT_EQ(c.asr.provider, "local");
  EXPECT_EQ(c.theme, "system");
  EXPECT_EQ(c.voice_input_organize_level, "light");
  EXPECT_TRUE(c.ai && c.ai->providers && c.ai->memory_learning && c.ai->codex_network);
  EXPECT_EQ(config::merge_with_defaults(c), c);  // merging again changes nothing
}

TEST(MergeWithDefaults, ClipboardChoiceFollowsVersion) {
  struct Case {
    std::uint32_t version;
    std::optional<bool> preserve;
    std::optional<bool> save;
    bool expected;
  } cases[] = {
      {3, true, std::nullopt, false}, {3, false, std::nullopt, true}, {2, false, std::nullopt, false},
      {2, true, std::nullopt, false}, {3, false, false, false},
  };
  for (const auto& c : cases) {
    AppConfig s;
    s.config_version = c.version;
    s.preserve_clipboard = c.preserve;
    s.save_transcription_to_clipboard = c.save;
    AppConfig r = config::merge_with_defaults(s);
    EXPECT_EQ(r.save_transcription_to_clipboard, c.expected) << c.version;
    EXPECT_FALSE(r.preserve_clipboard);
  }
}

TEST(MergeWithDefaults, LanguageNormalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {" en_US ", "en"}, {"zh_TW", "zh-Hant"}, {"zh-Hans-CN", "zh"}, {"zh-HK", "zh-Hant"}, {"yue", "yue"},
      {"Chinese", "Chinese"}, {"AUTO", "auto"}, {"", ""}, {"  ", "  "}, {"pt_BR", "pt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config::normalize_language(in), out) << in;
}

TEST(MergeWithDefaults, NormalisationRulesFromLegacyPatternOrOldDefault) {
  AppConfig s;
  s.config_version = 1;
  s.legacy.text_normalization_pattern = "P";
  s.legacy.text_normalization_replacement = "R";
  EXPECT_EQ(config::merge_with_defaults(s).text_normalization_rules, "P => R");
  s.config_version = 3;
  EXPECT_EQ(config::merge_with_defaults(s).text_normalization_rules, config::kDefaultNormalizationRules);

  const std::string old_rules = "(嗯|啊|呀|吧|呢|嘛|呃)[，。,.]? => \n代替语音输入法 => 朗笺语音输入法\n[。.]$ =>";
  EXPECT_EQ(config::upgrade_default_normalization_rules(old_rules), config::kDefaultNormalizationRules);
  EXPECT_EQ(config::upgrade_default_normalization_rules(old_rules + " "), old_rules + " ");
  EXPECT_EQ(config::upgrade_default_normalization_rules(std::nullopt), std::nullopt);
}

TEST(MergeWithDefaults, SpeechSectionsAndMouseTrigger) {
  AppConfig s;
  s.config_version = 3;
  s.asr.provider = "soniox";
  s.asr.soniox.enabled.reset();
  s.asr.aliyun.enabled.reset();
  s.asr.stepfun.enabled = false;
  s.asr.soniox.model = "stt-rt-v4-custom";
  s.mouse_trigger = config::mouse_trigger_config::MouseTriggerConfig{std::nullopt, {}, {}};
  AppConfig c = config::merge_with_defaults(s);
  EXPECT_EQ(c.asr.soniox.enabled, true);
  EXPECT_EQ(c.asr.aliyun.enabled, false);
  EXPECT_EQ(c.asr.stepfun.enabled, false);
  EXPECT_EQ(c.asr.soniox.model, "stt-rt-v4-custom");
  EXPECT_EQ(c.enable_mouse_trigger, false);
  EXPECT_FALSE(c.mouse_trigger);
}

TEST_F(StartupTest, MouseButtonsTheUserSetSurviveLoadAndSave) {
  using config::mouse_trigger_config::MouseButton;
  using config::mouse_trigger_config::MouseTriggerConfig;
  const struct {
    const char* stored;  // the two keys of config.json
    std::optional<MouseTriggerConfig> loaded;
  } kCases[] = {
      {R"("enable_mouse_trigger": true, "mouse_trigger": {"recording_button": "middle", "freemode_button": "button4"})",
       MouseTriggerConfig{std::nullopt, MouseButton::Middle, MouseButton::Button4}},
      {R"("enable_mouse_trigger": true, "mouse_trigger": {"recording_button": "button5"})",
       MouseTriggerConfig{std::nullopt, MouseButton::Button5, MouseButton::Middle}},
      {R"("enable_mouse_trigger": true, "mouse_trigger": null)", MouseTriggerConfig::defaults()},
      {R"("mouse_trigger": {"enabled": true, "recording_button": "right", "freemode_button": "left"})",
       MouseTriggerConfig{std::nullopt, MouseButton::Right, MouseButton::Left}},
      {R"("enable_mouse_trigger": false, "mouse_trigger": {"recording_button": "button4"})", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    write(config_file(), std::string(R"({"config_version": 3, "injection_mode": "paste", )") + c.stored + "}");
    state_ = AppState::create();
    AppConfig loaded = start();
    EXPECT_EQ(loaded.mouse_trigger, c.loaded);
    EXPECT_EQ(record::from_text<AppConfig>(test_support::slurp(config_file()))->mouse_trigger, c.loaded);
    // The page saves what it was given.
    config::NoProxyEffects no_effects;
    ASSERT_TRUE(config::save_config(state_, record::to_value(loaded), std::nullopt, no_effects));
    EXPECT_EQ(record::from_text<AppConfig>(test_support::slurp(config_file()))->mouse_trigger, c.loaded);
    if (!c.loaded) continue;
    // The switch turned on again, with the page's middle button offered.
    ASSERT_TRUE(config::update_config_transaction_for_mouse_trigger(state_, "mouse_trigger.update", true,
                                                                    MouseTriggerConfig::defaults()));
    EXPECT_EQ(record::from_text<AppConfig>(test_support::slurp(config_file()))->mouse_trigger, c.loaded);
  }
}

TEST(RepairLocalModelSelection, ChoosesAnInstalledEngine) {
  struct Case {
    const char* provider;
    std::optional<bool> local_enabled;
    const char* language;
    bool sv, pk;
    const char* expected;
    bool changed;
  } cases[] = {
      {"local", false, "auto", false, true, "local_parakeet", true},
      {"local", false, "ja", true, true, "local", true},
      {"local", false, "de", true, true, "local_parakeet", true},
      {"local", true, "de", true, true, "local", true},  // switches and model still set
      {"soniox", false, "zh", true, true, "soniox", true},
      {"local", false, "zh", false, false, "local", false},
      {"", std::nullopt, "zh_CN", true, false, "local", true},
  };
  for (const auto& c : cases) {
    AppConfig cfg = config::default_config();
    cfg.asr.provider = c.provider;
    cfg.asr.local_enabled = c.local_enabled;
    cfg.language = c.language;
    bool changed = config::repair_local_model_selection(cfg, c.sv, c.pk);
    EXPECT_EQ(cfg.asr.provider, c.expected) << c.provider << " " << c.language;
    EXPECT_EQ(changed, c.changed) << c.provider << " " << c.language;
  }
  // Already in order: nothing to report.
  AppConfig done = config::default_config();
  done.asr.provider = "local_parakeet";
  done.asr.parakeet_model = "parakeet-tdt-0.6b-v3-int8";
  EXPECT_FALSE(config::repair_local_model_selection(done, false, true));
}

}  // namespace

namespace {

// The preference text older pages kept in config.json, where no prompt read
// it, moves into the style memory the correction reads, once; nothing the
// user wrote in either place is lost.
TEST_F(StartupTest, TheConfigCopyOfThePreferenceMovesIntoTheStyleMemoryOnce) {
  struct Case {
    std::string name;
    std::optional<std::string> style;  // style.md's body before, none: no file
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no style memory", std::nullopt, "Always use British spelling."},
      {"other style notes", "Short sentences.", "Short sentences.\n\nAlways use British spelling."},
      {"already there", "Always use British spelling.", "Always use British spelling."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "memory");
    if (c.style) write(dir_ / "memory" / "style.md", *c.style);
    AppConfig stored = config::default_config();
    stored.ai->personal_preference = "  Always use British spelling.\n";
    write(config_file(), record::to_pretty(stored));

    start();
    EXPECT_EQ(config::get_personal_preference(), c.expected);
    EXPECT_FALSE(state_.config_snapshot().ai->personal_preference);
    auto on_disk = record::from_text<AppConfig>(test_support::slurp(config_file()));
    ASSERT_TRUE(on_disk);
    EXPECT_FALSE(on_disk->ai->personal_preference) << "the copy was not cleared in config.json";

    // A second start finds nothing to move and adds nothing.
    AppState again = AppState::create();
    config::load_config_at_startup(again, nullptr);
    EXPECT_EQ(config::get_personal_preference(), c.expected);
  }
}

TEST_F(StartupTest, AStyleMemoryThatCannotBeWrittenKeepsTheConfigCopy) {
  std::filesystem::create_directories(dir_ / "memory" / "style.md");  // a folder where the file goes
  AppConfig stored = config::default_config();
  stored.ai->personal_preference = "Always use British spelling.";
  write(config_file(), record::to_pretty(stored));
  start();
  EXPECT_EQ(state_.config_snapshot().ai->personal_preference, "Always use British spelling.");
}

}  // namespace
