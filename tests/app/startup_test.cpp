// The setup hook's order and failure handling, driven through the in-memory shell.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/lib.hpp"
#include "app/startup.hpp"
#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "platform/fake/shell.hpp"
#include "rt/clock.hpp"
#include "rt/runtime.hpp"
#include "shell/app_context.hpp"
#include "support/temp_dir.hpp"
#include "update/update_check.hpp"
#include "fake_parts.hpp"

using update_check::PendingUpdate;

namespace {

using platform::fake::FakeShell;


class StartupTest : public ::testing::Test {
 protected:
  startup::Environment env(std::vector<std::string> args = {"plinva"}) {
    startup::Environment e;
    e.args = std::move(args);
    e.config_dir = dir_.path();
    e.app_handle = &cell_;
    // Each start-up holds the folder only while its environment lives.
    e.data_folder_lock = std::make_shared<fs_util::UniqueFd>();
    return e;
  }

  Status setup(FakeShell& shell, app_test::FakeParts& parts, const startup::Environment& e) {
    return startup::setup_app(shell, parts.parts(), e);
  }

  test_support::TempDir dir_;
  startup::AppHandleCell cell_;
};

TEST_F(StartupTest, RunsEveryStepInOrder) {
  auto shell = FakeShell::with_startup_windows();
  app_test::FakeParts parts;
  auto e = env({"plinva", "--autostart"});
  parts.settings.silent_start = true;
  ASSERT_TRUE(setup(*shell, parts, e).has_value());
  EXPECT_EQ(parts.calls(), (std::vector<std::string>{
                        "learning_runs", "assistant_records", "voice_input_records", "outputs", "leftovers", "observer_loop",
                        "auto_learning_loop", "skills_migration", "memory_migration", "create_app_state",
                        "load_configuration", "retrieve_token", "restore_session", "warmup_snapshot",
                        "apply_proxy", "manage_app_state", "identity_link", "url_scheme", "memory_maintenance",
                        "topology_watcher", "keyboard", "mouse_state", "mouse_monitor", "model_warmup"}));
  EXPECT_EQ(cell_.get(), shell.get());
  EXPECT_NE(shell->state<PendingUpdate>(), nullptr);
  ASSERT_TRUE(shell->tray().has_value());
  auto overlay = shell->fake_window("overlay")->snapshot();
  EXPECT_TRUE(overlay.hud_panel);
  EXPECT_FALSE(overlay.visible);
  EXPECT_TRUE(overlay.all_workspaces);
  EXPECT_EQ(overlay.accepts_mouse_moved, false);
  EXPECT_TRUE(shell->fake_window("notification")->snapshot().hud_panel);
}

TEST_F(StartupTest, FatalStepsStopStartUpAndLaterStepsDoNotRun) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> part_failures;
    std::string shell_failure;  // the shell's step that fails, "no <step>"
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {"app state", {{"create_app_state", "boom"}}, "", "Failed to initialize app state: boom"},
      {"maintenance thread", {{"memory_maintenance", "EAGAIN"}}, "", "failed to spawn thread"},
      {"single instance", {}, "single_instance", "no single_instance"},
      {"tray", {}, "tray", "no tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startup::AppHandleCell cell;
    auto shell = FakeShell::with_startup_windows();
    app_test::FakeParts parts;
    parts.failures = c.part_failures;
    if (!c.shell_failure.empty()) shell->fail_next(c.shell_failure, "no " + c.shell_failure);
    auto e = env();
    e.app_handle = &cell;
    auto result = setup(*shell, parts, e);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_EQ(parts.count("model_warmup"), 0u);
  }
}

TEST_F(StartupTest, AppHandleSetTwiceStopsStartUp) {
  auto shell = FakeShell::with_startup_windows();
  FakeShell other;
  ASSERT_TRUE(cell_.set(&other));
  app_test::FakeParts parts;
  auto result = setup(*shell, parts, env());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to set app handle"));
}

TEST_F(StartupTest, RepairFailuresAreLoggedAndStartUpGoesOn) {
  auto shell = FakeShell::with_startup_windows();
  app_test::FakeParts parts;
  parts.failures = {{"learning_runs", "disk"},
                    {"outputs", "locked"},
                    {"apply_proxy", "代理地址缺少端口"},
                    {"topology_watcher", "EAGAIN"},
                    {"reset_proxy", "read-only"}};
  logging::Capture capture;
  ASSERT_TRUE(setup(*shell, parts, env()).has_value());
  EXPECT_TRUE(capture.contains("[TotalRecall] Startup cleanup of stale learning runs failed: disk"));
  EXPECT_TRUE(capture.contains("[Transcription] Startup cleanup of output history failed: locked"));
  EXPECT_TRUE(capture.contains("[HTTP] Invalid startup proxy config; reset to auto mode: 代理地址缺少端口"));
  EXPECT_TRUE(capture.contains("[HTTP] Failed to save repaired proxy config: read-only"));
  EXPECT_TRUE(capture.contains("Failed to spawn auto-topology-watcher: EAGAIN"));
  EXPECT_EQ(parts.count("reset_proxy"), 1u);
  EXPECT_EQ(parts.calls().back(), "model_warmup");
}

TEST_F(StartupTest, WithoutConfigDirectoryRepairsAndLoadAreSkipped) {
  auto shell = FakeShell::with_startup_windows();
  auto e = env();
  e.config_dir = fail(std::string("Failed to get home directory"));
  app_test::FakeParts parts;
  ASSERT_TRUE(setup(*shell, parts, e).has_value());
  EXPECT_EQ(parts.calls().front(), "observer_loop");
  EXPECT_EQ(parts.count("load_configuration"), 0u);
  EXPECT_EQ(parts.count("create_app_state"), 1u);
}

// The configuration store's side of the load, recording what start-up asks of it.
struct LoaderScript {
  std::optional<std::string> file;  // config.json's text; none: no file
  Result<std::uint32_t> parsed = 3u;
  std::uint32_t merged_version = 3;
  startup::PersistChecks checks;
};

class ScriptedLoader final : public startup::ConfigLoader {
 public:
  ScriptedLoader(const LoaderScript& script, std::filesystem::path dir) : script_(script), dir_(std::move(dir)) {}

  void log_missing(std::string_view source, std::string_view action) override {
    calls.push_back(fmt::format("missing {} {}", source, action));
  }
  Status write_default() override {
    calls.push_back("write_default");
    return {};
  }
  void log_parse_failed(std::string_view source, std::string_view outcome, const std::string&) override {
    calls.push_back(fmt::format("parse_failed {} {}", source, outcome));
  }
  Result<std::uint32_t> parse(const std::string& text) override {
    EXPECT_EQ(text, *script_.file);
    return script_.parsed;
  }
  std::pair<std::uint32_t, startup::PersistChecks> merge(const std::filesystem::path& file) override {
    EXPECT_EQ(file, dir_ / "config.json");
    calls.push_back("merge");
    return {script_.merged_version, script_.checks};
  }
  Status backup(const std::string& text, std::uint32_t version) override {
    EXPECT_EQ(text, *script_.file);
    calls.push_back(fmt::format("backup v{}", version));
    return {};
  }
  Status save_merged() override {
    calls.push_back("save");
    return {};
  }
  void install_merged() override { calls.push_back("install"); }
  startup::SettingsRead settings_read() const override { return startup::SettingsRead::Read; }

  std::vector<std::string> calls;

 private:
  const LoaderScript& script_;
  std::filesystem::path dir_;
};

std::vector<std::string> run_load(const LoaderScript& script, const std::filesystem::path& dir) {
  std::filesystem::remove(dir / "config.json");
  if (script.file) std::ofstream(dir / "config.json") << *script.file;
  ScriptedLoader loader(script, dir);
  startup::load_configuration(dir, loader);
  return loader.calls;
}

TEST(ConfigLoad, WritesBackOnlyWhatTheMergeChanged) {
  test_support::TempDir dir;
  using V = std::vector<std::string>;
  startup::PersistChecks xai;
  xai.xai_models_changed = true;
  startup::PersistChecks mouse;
  mouse.mouse_trigger_changed = true;
  struct Case {
    const char* name;
    LoaderScript script;
    V calls;
    const char* log;
  };
  std::vector<Case> cases = {
      {"first start", {std::nullopt, 3u, 3, {}}, V{"missing startup.load create_default", "write_default"},
       "[Config] Successfully created default config file"},
      {"no version field", {"{}", 0u, 3, {}}, V{"merge", "backup v1", "save", "install"},
       "[Config] Migrating config from v1 to v3, persisting changes"},
      {"current and unchanged", {"{}", 3u, 3, {}}, V{"merge", "install"}, "[Config] Loaded config from disk, version: v3"},
      {"only xai repaired", {"{}", 3u, 3, xai}, V{"merge", "backup v3", "save", "install"},
       "[Config] Migrating config from v3 to v3, persisting changes"},
      {"mouse trigger changed", {"{}", 3u, 3, mouse}, V{"merge", "backup v3", "save", "install"}, nullptr},
      {"version 2", {"{}", 2u, 3, {}}, V{"merge", "backup v2", "save", "install"}, nullptr},
      {"not JSON", {"{", fail("expected value"), 3, {}}, V{"parse_failed startup.load invalid_json"}, nullptr},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    EXPECT_EQ(run_load(c.script, dir.path()), c.calls) << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(capture.contains(c.log)) << c.name;
    }
  }
}

// A config.json that was not loaded is told to the user: why and where,
// never with the value refused (which may be a secret); a loaded one is not.
TEST(ConfigLoad, AFileNotLoadedIsToldWhyAndWhereWithoutItsValue) {
  test_support::TempDir dir;
  const std::string file = R"({"mouse_trigger": {"recording_button": "Middle"}})";
  std::ofstream(dir.path() / "config.json") << file;
  LoaderScript script{file, fail("unknown variant `Middle`, expected one of `left`, `middle` at line 1 column 45")};
  ScriptedLoader loader(script, dir.path());
  auto refused = startup::load_configuration(dir.path(), loader);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, edition::text("config.json 中有一个程序不接受的值（第 1 行第 45 列）",
                                    "config.json holds a value the program does not accept (line 1, column 45)"));
  EXPECT_EQ(refused->find("Middle"), std::string::npos);
  EXPECT_EQ(startup::refusal_text("invalid_json", " at line 3 column 5"),
            edition::text("config.json 不是有效的 JSON（第 3 行第 5 列）", "config.json is not valid JSON (line 3, column 5)"));
  EXPECT_EQ(startup::read_refusal_text({fs_util::ReadFault::Unreadable, "cannot read /x/config.json: Permission denied"}),
            edition::text("无法读取 config.json：系统拒绝读取它", "config.json could not be read: the system refused to read it"));

  LoaderScript readable{file, 3u};
  ScriptedLoader reads(readable, dir.path());
  EXPECT_FALSE(startup::load_configuration(dir.path(), reads));
}

TEST(SessionRecovery, PlanFollowsSnapshotAndToken) {
  using startup::SessionPlan;
  struct Case {
    bool snapshot, has_user, token;
    SessionPlan plan;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, SessionPlan::Nothing},
                                         {false, false, true, SessionPlan::DeleteOrphanToken},
                                         {true, true, false, SessionPlan::ClearStaleSnapshot},
                                         {true, false, true, SessionPlan::ClearIncompleteAndToken},
                                         {true, true, true, SessionPlan::Restore}}) {
    EXPECT_EQ(startup::plan_session_recovery({c.snapshot, c.has_user}, c.token), c.plan)
        << c.snapshot << c.has_user << c.token;
  }
}

TEST_F(StartupTest, OrphanTokenIsDeletedAndNoIdentityLinkIsSent) {
  auto shell = FakeShell::with_startup_windows();
  app_test::FakeParts parts;
  parts.snapshot = startup::AuthSnapshot{false, false};
  ASSERT_TRUE(setup(*shell, parts, env()).has_value());
  EXPECT_EQ(parts.count("delete_token"), 1u);
  EXPECT_EQ(parts.count("identity_link"), 0u);
  EXPECT_EQ(parts.count("restore_session"), 0u);
}

// While config.json is not read, the settings in memory are defaults: no
// step acts on what they lack (a sign-in, a proxy), whatever the keychain and
// the snapshot of defaults say; the state is asked where each step acts. Nor
// does a sign-in go for a token the secret store could not be asked for.
TEST_F(StartupTest, StepsThatWriteOrDeleteActOnlyOnSettingsActuallyRead) {
  using startup::SettingsRead;
  using V = std::vector<std::string>;
  const std::set<std::string> acts{"delete_token", "clear_stale_auth", "restore_session", "identity_link",
                                   "reset_proxy"};
  struct Case {
    const char* name;
    SettingsRead read;
    // The state the store reports from the named call on.
    std::optional<std::pair<std::string, SettingsRead>> turns;
    startup::AuthSnapshot snapshot;
    std::optional<std::string> token;
    V acted;
    const char* lookup_failure = nullptr;  // the secret store does not answer
  };
  const std::vector<Case> cases = {
      {"read, orphan token", SettingsRead::Read, {}, {false, false}, "tok", V{"delete_token", "reset_proxy"}},
      {"read, stale snapshot", SettingsRead::Read, {}, {true, true}, {}, V{"clear_stale_auth", "reset_proxy"}},
      {"read, signed in", SettingsRead::Read, {}, {true, true}, "tok",
       V{"restore_session", "reset_proxy", "identity_link"}},
      {"no file, orphan token", SettingsRead::Absent, {}, {false, false}, "tok", V{"delete_token", "reset_proxy"}},
      {"unreadable, token", SettingsRead::Unreadable, {}, {false, false}, "tok", V{}},
      {"unreadable, no token", SettingsRead::Unreadable, {}, {false, false}, {}, V{}},
      {"not looked at", SettingsRead::NotYet, {}, {false, false}, "tok", V{}},
      {"unreadable by the time the token is deleted", SettingsRead::Read,
       std::pair{std::string("retrieve_token"), SettingsRead::Unreadable}, {false, false}, "tok", V{}},
      {"unreadable by the time the snapshot is cleared", SettingsRead::Read,
       std::pair{std::string("retrieve_token"), SettingsRead::Unreadable}, {true, true}, {}, V{}},
      // Not asked is not empty: the keychain may still hold the token.
      {"read, signed in, the secret store does not answer", SettingsRead::Read, {}, {true, true}, {},
       V{"reset_proxy"}, "Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {"read, sign-in half made, the secret store does not answer", SettingsRead::Read, {}, {true, false}, {},
       V{"reset_proxy"}, "the keyring is locked"},
  };
  for (const auto& c : cases) {
    auto shell = FakeShell::with_startup_windows();
    app_test::FakeParts parts;
    parts.settings_read_now = c.read;
    if (c.turns) parts.settings_after[c.turns->first] = c.turns->second;
    parts.snapshot = c.snapshot;
    parts.token = c.token;
    if (c.lookup_failure != nullptr) parts.failures["retrieve_token"] = c.lookup_failure;
    parts.failures["apply_proxy"] = "proxy address has no port";
    test_support::TempDir dir;
    startup::AppHandleCell cell;
    auto e = env();
    e.config_dir = dir.path();
    e.app_handle = &cell;
    ASSERT_TRUE(setup(*shell, parts, e).has_value()) << c.name;
    EXPECT_EQ(parts.calls_of(acts), c.acted) << c.name;
  }
}

// A secret store that does not answer (a keyring whose bus hangs) does not
// hold the start: the windows, the tray and the hotkey come first, the
// Account page is told the sign-in waits, and the sign-in follows once the
// store answers, or is left as it is after the bound.
TEST_F(StartupTest, AHungSecretStoreHoldsNeitherTheWindowNorTheHotkey) {
  const std::set<std::string> session{"waiting",      "done_waiting",     "restore_session", "identity_link",
                                      "delete_token", "clear_stale_auth", "keyboard"};
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers late" : "never answers");
    rt::ManualClock clock;
    rt::Runtime runtime(clock);
    platform::fake::FakeShellOptions options;
    options.runtime = &runtime;
    auto shell = FakeShell::with_startup_windows(options);
    app_test::FakeParts parts;
    parts.answered->store(false);
    parts.settings.silent_start = true;
    logging::Capture capture;
    startup::AppHandleCell cell;
    auto e = env({"plinva", std::string(startup::kAutostartArg)});
    e.app_handle = &cell;
    ASSERT_TRUE(setup(*shell, parts, e).has_value());
    // Every step ran, the tray's included, and the hotkey's monitor started.
    EXPECT_EQ(parts.calls_of(session), (std::vector<std::string>{"waiting", "keyboard"}));
    EXPECT_EQ(parts.count("retrieve_token"), 0u) << "the start waited for the store";
    parts.clear();
    clock.advance(startup::kSecretStoreBound / 2);
    ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
    EXPECT_TRUE(parts.calls_of(session).empty());
    if (answers) {
      parts.answered->store(true);
      clock.advance(startup::kSecretStorePoll);
      ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
      EXPECT_EQ(parts.calls_of(session), (std::vector<std::string>{"restore_session", "done_waiting", "identity_link"}));
    } else {
      clock.advance(startup::kSecretStoreBound);
      ASSERT_TRUE(runtime.wait_idle(std::chrono::seconds(10)));
      EXPECT_EQ(parts.calls_of(session), (std::vector<std::string>{"done_waiting"}));
      EXPECT_TRUE(capture.contains("[Auth] The sign-in left as it is: the secret store did not answer within 90 s"));
    }
    EXPECT_EQ(runtime.pending_timers(), 0u);
  }
}

TEST_F(StartupTest, KeyboardMonitorStartsOnlyForSilentAutostart) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> silent;
    bool starts;
  };
  for (const auto& c : std::vector<Case>{{{"plinva", "--autostart"}, true, true},
                                         {{"plinva", "--autostart"}, false, false},
                                         {{"plinva", "--autostart"}, std::nullopt, false},
                                         {{"plinva", "--autostart=1"}, true, false},
                                         {{"plinva"}, true, false}}) {
    startup::AppHandleCell cell;
    auto shell = FakeShell::with_startup_windows();
    app_test::FakeParts parts;
    parts.settings.silent_start = c.silent;
    auto e = env(c.args);
    e.app_handle = &cell;
    ASSERT_TRUE(setup(*shell, parts, e).has_value());
    bool started = parts.count("keyboard") == 1;
    EXPECT_EQ(started, c.starts) << c.args.back();
  }
}

TEST_F(StartupTest, ThemeSetsWindowThemeAndBackground) {
  struct Case {
    std::optional<std::string> theme;
    std::optional<platform::Theme> system;
    std::optional<platform::Theme> window_theme;
    platform::Rgba background;
  };
  const platform::Rgba dark{0x11, 0x11, 0x11, 0xFF}, light{0xF2, 0xF3, 0xF5, 0xFF};
  for (const auto& c : std::vector<Case>{{"dark", platform::Theme::Light, platform::Theme::Dark, dark},
                                         {"light", platform::Theme::Dark, platform::Theme::Light, light},
                                         {"system", platform::Theme::Dark, std::nullopt, dark},
                                         {std::nullopt, platform::Theme::Light, std::nullopt, light},
                                         {"system", std::nullopt, std::nullopt, light}}) {
    startup::AppHandleCell cell;
    auto shell = FakeShell::with_startup_windows();
    shell->fake_window("main")->arrange([&](auto& st) { st.system_theme = c.system; });
    app_test::FakeParts parts;
    parts.settings.theme = c.theme;
    auto e = env();
    e.app_handle = &cell;
    ASSERT_TRUE(setup(*shell, parts, e).has_value());
    // Applied once ready, off the path to it.
    const auto before = shell->fake_window("main")->snapshot();
    EXPECT_FALSE(before.theme) << c.theme.value_or("(absent)");
    EXPECT_NE(before.background, c.background) << c.theme.value_or("(absent)");
    shell->reach_ready();
    auto main = shell->fake_window("main")->snapshot();
    EXPECT_EQ(main.theme, c.window_theme) << c.theme.value_or("(absent)");
    EXPECT_EQ(main.background, c.background) << c.theme.value_or("(absent)");
  }
}

TEST_F(StartupTest, HudConversionFailureIsLoggedAndStartUpGoesOn) {
  auto shell = FakeShell::with_startup_windows();
  shell->fake_window("notification")->arrange([](auto& st) { st.native_window = false; });
  shell->remove_window("overlay");
  logging::Capture capture;
  app_test::FakeParts parts;
  ASSERT_TRUE(setup(*shell, parts, env()).has_value());
  EXPECT_TRUE(capture.contains("Failed to convert notification to HUD Panel: Failed to get NSWindow:"));
  EXPECT_FALSE(capture.contains("Failed to position overlay"));
  EXPECT_EQ(parts.calls().back(), "model_warmup");
}

}  // namespace
