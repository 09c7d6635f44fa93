// The setup hook's order and failure handling, driven through the in-memory shell.
#include <gtest/gtest.h>

#include <fstream>

#include "app/lib.hpp"
#include "app/startup.hpp"
#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "platform/fake/shell.hpp"
#include "shell/app_context.hpp"
#include "support/temp_dir.hpp"
#include "update/update_check.hpp"

using update_check::PendingUpdate;

namespace {

using platform::fake::FakeShell;


class StartupTest : public ::testing::Test {
 protected:
  // Every service records its name; the order of the records is the order of start-up.
  startup::Services recording_services() {
    startup::Services s;
    auto rec = [this](const char* name) { calls_.emplace_back(name); };
    s.reconcile_stale_learning_runs = [=](const std::filesystem::path&) -> Status { rec("learning_runs"); return {}; };
    s.reconcile_stale_voice_assistant_records = [=]() -> Status { rec("assistant_records"); return {}; };
    s.reconcile_stale_voice_input_records = [=]() -> Status { rec("voice_input_records"); return {}; };
    s.reconcile_transcription_outputs = [=]() -> Status { rec("outputs"); return {}; };
    s.remove_leftovers = [=](const std::filesystem::path&) -> Status { rec("leftovers"); return {}; };
    s.start_observer_loop = [=](platform::Shell&) { rec("observer_loop"); };
    s.start_auto_learning_loop = [=](platform::Shell&) { rec("auto_learning_loop"); };
    s.run_skills_migration = [=] { rec("skills_migration"); };
    s.run_memory_migration = [=] { rec("memory_migration"); };
    s.create_app_state = [=]() -> Status { rec("create_app_state"); return {}; };
    s.config_loader.parse = [=](const std::string&) -> Result<std::uint32_t> { rec("load_configuration"); return 3u; };
    s.config_loader.write_default = [=]() -> Status { rec("load_configuration"); return {}; };
    s.retrieve_token = [=]() -> std::optional<std::string> { rec("retrieve_token"); return "tok"; };
    s.auth_snapshot = [=] { return startup::AuthSnapshot{true, true}; };
    s.restore_session = [=](std::string) { rec("restore_session"); };
    s.snapshot_for_warmup = [=] { rec("warmup_snapshot"); };
    s.apply_proxy_settings = [=]() -> Status { rec("apply_proxy"); return {}; };
    s.manage_app_state = [=](platform::Shell&) { rec("manage_app_state"); };
    s.spawn_identity_link = [=](platform::Shell&, std::string token) { rec(token == "tok" ? "identity_link" : "?"); };
    s.register_url_scheme = [=](platform::Shell&) { rec("url_scheme"); };
    s.start_memory_maintenance = [=](platform::Shell&) -> Status { rec("memory_maintenance"); return {}; };
    s.spawn_topology_watcher = [=](platform::Shell&) -> Status { rec("topology_watcher"); return {}; };
    s.start_keyboard_monitoring = [=](platform::Shell&) -> Status { rec("keyboard"); return {}; };
    s.desired_mouse_monitor_state = [=]() -> std::optional<startup::MouseMonitorState> {
      rec("mouse_state");
      return startup::MouseMonitorState{true};
    };
    s.start_mouse_monitor = [=](platform::Shell&, startup::MouseMonitorState) { rec("mouse_monitor"); };
    s.spawn_model_warmup = [=](platform::Shell&) { rec("model_warmup"); };
    return s;
  }

  startup::Environment env(std::vector<std::string> args = {"plinva"}) {
    startup::Environment e;
    e.args = std::move(args);
    e.config_dir = [this]() -> Result<std::filesystem::path> { return dir_.path(); };
    e.app_handle = &cell_;
    // Each start-up holds the folder only while its environment lives.
    e.data_folder_lock = std::make_shared<fs_util::UniqueFd>();
    return e;
  }

  test_support::TempDir dir_;
  startup::AppHandleCell cell_;
  std::vector<std::string> calls_;
};

TEST_F(StartupTest, RunsEveryStepInOrder) {
  auto shell = FakeShell::with_startup_windows();
  auto services = recording_services();
  auto e = env({"plinva", "--autostart"});
  services.shell_settings = [] {
    startup::ShellSettings s;
    s.silent_start = true;
    return s;
  };
  ASSERT_TRUE(startup::setup_app(*shell, services, e).has_value());
  EXPECT_EQ(calls_, (std::vector<std::string>{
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
    std::function<void(startup::Services&, FakeShell&)> arrange;
    std::string error_prefix;
  };
  std::vector<Case> cases = {
      {"app state", [](startup::Services& s, FakeShell&) { s.create_app_state = []() -> Status { return fail("boom"); }; },
       "Failed to initialize app state: boom"},
      {"maintenance thread",
       [](startup::Services& s, FakeShell&) {
         s.start_memory_maintenance = [](platform::Shell&) -> Status { return fail("EAGAIN"); };
       },
       "failed to spawn thread"},
      {"single instance", [](startup::Services&, FakeShell& sh) { sh.fail_next("single_instance", "no bus"); }, "no bus"},
      {"tray", [](startup::Services&, FakeShell& sh) { sh.fail_next("tray", "no tray"); }, "no tray"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    startup::AppHandleCell cell;
    auto shell = FakeShell::with_startup_windows();
    auto services = recording_services();
    c.arrange(services, *shell);
    auto e = env();
    e.app_handle = &cell;
    auto result = startup::setup_app(*shell, services, e);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_TRUE(std::find(calls_.begin(), calls_.end(), "model_warmup") == calls_.end());
  }
}

TEST_F(StartupTest, AppHandleSetTwiceStopsStartUp) {
  auto shell = FakeShell::with_startup_windows();
  FakeShell other;
  ASSERT_TRUE(cell_.set(&other));
  auto result = startup::setup_app(*shell, recording_services(), env());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to set app handle"));
}

TEST_F(StartupTest, RepairFailuresAreLoggedAndStartUpGoesOn) {
  auto shell = FakeShell::with_startup_windows();
  auto services = recording_services();
  services.reconcile_stale_learning_runs = [](const std::filesystem::path&) -> Status { return fail("disk"); };
  services.reconcile_transcription_outputs = []() -> Status { return fail("locked"); };
  services.apply_proxy_settings = []() -> Status { return fail("代理地址缺少端口"); };
  services.spawn_topology_watcher = [](platform::Shell&) -> Status { return fail("EAGAIN"); };
  bool reset = false;
  services.reset_proxy_settings = [&]() -> Status {
    reset = true;
    return fail("read-only");
  };
  logging::Capture capture;
  ASSERT_TRUE(startup::setup_app(*shell, services, env()).has_value());
  EXPECT_TRUE(capture.contains("[TotalRecall] Startup cleanup of stale learning runs failed: disk"));
  EXPECT_TRUE(capture.contains("[Transcription] Startup cleanup of output history failed: locked"));
  EXPECT_TRUE(capture.contains("[HTTP] Invalid startup proxy config; reset to auto mode: 代理地址缺少端口"));
  EXPECT_TRUE(capture.contains("[HTTP] Failed to save repaired proxy config: read-only"));
  EXPECT_TRUE(capture.contains("Failed to spawn auto-topology-watcher: EAGAIN"));
  EXPECT_TRUE(reset);
  EXPECT_EQ(calls_.back(), "model_warmup");
}

TEST_F(StartupTest, WithoutConfigDirectoryRepairsAndLoadAreSkipped) {
  auto shell = FakeShell::with_startup_windows();
  auto e = env();
  e.config_dir = []() -> Result<std::filesystem::path> { return fail("Failed to get home directory"); };
  ASSERT_TRUE(startup::setup_app(*shell, recording_services(), e).has_value());
  EXPECT_EQ(calls_.front(), "observer_loop");
  EXPECT_TRUE(std::find(calls_.begin(), calls_.end(), "load_configuration") == calls_.end());
  EXPECT_TRUE(std::find(calls_.begin(), calls_.end(), "create_app_state") != calls_.end());
}

// The configuration store's side of the load, recording what start-up asks of it.
struct LoaderScript {
  std::optional<std::string> file;  // config.json's text; none: no file
  Result<std::uint32_t> parsed = 3u;
  std::uint32_t merged_version = 3;
  startup::PersistChecks checks;
};

std::vector<std::string> run_load(const LoaderScript& script, const std::filesystem::path& dir) {
  std::filesystem::remove(dir / "config.json");
  if (script.file) std::ofstream(dir / "config.json") << *script.file;
  std::vector<std::string> calls;
  startup::ConfigLoader loader;
  loader.log_missing = [&](std::string_view source, std::string_view action) {
    calls.push_back(fmt::format("missing {} {}", source, action));
  };
  loader.write_default = [&]() -> Status {
    calls.push_back("write_default");
    return {};
  };
  loader.log_parse_failed = [&](std::string_view source, std::string_view outcome) {
    calls.push_back(fmt::format("parse_failed {} {}", source, outcome));
  };
  loader.parse = [&](const std::string& text) -> Result<std::uint32_t> {
    EXPECT_EQ(text, *script.file);
    return script.parsed;
  };
  loader.merge = [&](const std::filesystem::path& file) {
    EXPECT_EQ(file, dir / "config.json");
    calls.push_back("merge");
    return std::pair{script.merged_version, script.checks};
  };
  loader.backup = [&](const std::string& text, std::uint32_t version) -> Status {
    EXPECT_EQ(text, *script.file);
    calls.push_back(fmt::format("backup v{}", version));
    return {};
  };
  loader.save_merged = [&]() -> Status {
    calls.push_back("save");
    return {};
  };
  loader.install_merged = [&] { calls.push_back("install"); };
  startup::load_configuration(dir, loader);
  return calls;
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
  std::ofstream(dir.path() / "config.json") << R"({"mouse_trigger": {"recording_button": "Middle"}})";
  startup::ConfigLoader loader;
  loader.parse = [](const std::string&) -> Result<std::uint32_t> {
    return fail("unknown variant `Middle`, expected one of `left`, `middle` at line 1 column 45");
  };
  auto refused = startup::load_configuration(dir.path(), loader);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, edition::text("config.json 中有一个程序不接受的值（第 1 行第 45 列）",
                                    "config.json holds a value the program does not accept (line 1, column 45)"));
  EXPECT_EQ(refused->find("Middle"), std::string::npos);
  EXPECT_EQ(startup::refusal_text("invalid_json", " at line 3 column 5"),
            edition::text("config.json 不是有效的 JSON（第 3 行第 5 列）", "config.json is not valid JSON (line 3, column 5)"));
  EXPECT_EQ(startup::refusal_text("read_failed", "Permission denied"),
            edition::text("无法读取 config.json：Permission denied", "config.json could not be read: Permission denied"));

  loader.parse = [](const std::string&) -> Result<std::uint32_t> { return 3u; };
  EXPECT_FALSE(startup::load_configuration(dir.path(), loader));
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
  auto services = recording_services();
  services.auth_snapshot = [] { return startup::AuthSnapshot{false, false}; };
  services.delete_token = [this] { calls_.emplace_back("delete_token"); };
  ASSERT_TRUE(startup::setup_app(*shell, services, env()).has_value());
  EXPECT_NE(std::find(calls_.begin(), calls_.end(), "delete_token"), calls_.end());
  EXPECT_EQ(std::find(calls_.begin(), calls_.end(), "identity_link"), calls_.end());
  EXPECT_EQ(std::find(calls_.begin(), calls_.end(), "restore_session"), calls_.end());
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
    calls_.clear();
    startup::AppHandleCell cell;
    auto shell = FakeShell::with_startup_windows();
    auto services = recording_services();
    services.shell_settings = [&] {
      startup::ShellSettings s;
      s.silent_start = c.silent;
      return s;
    };
    auto e = env(c.args);
    e.app_handle = &cell;
    ASSERT_TRUE(startup::setup_app(*shell, services, e).has_value());
    bool started = std::find(calls_.begin(), calls_.end(), "keyboard") != calls_.end();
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
    auto services = recording_services();
    services.shell_settings = [&] {
      startup::ShellSettings s;
      s.theme = c.theme;
      return s;
    };
    auto e = env();
    e.app_handle = &cell;
    ASSERT_TRUE(startup::setup_app(*shell, services, e).has_value());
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
  ASSERT_TRUE(startup::setup_app(*shell, recording_services(), env()).has_value());
  EXPECT_TRUE(capture.contains("Failed to convert notification to HUD Panel: Failed to get NSWindow:"));
  EXPECT_FALSE(capture.contains("Failed to position overlay"));
  EXPECT_EQ(calls_.back(), "model_warmup");
}

}  // namespace
