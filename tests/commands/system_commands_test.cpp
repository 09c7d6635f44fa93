// The application's own commands over the in-memory shell: folders handed to
// the desktop's opener, permissions on a desktop that asks none, windows, the
// update installation without an installer, and the bodies of the recording,
// audio and model commands where their parts are missing or the input is bad.
#include "commands/system_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/edition.hpp"
#include "command_fixture.hpp"
#include "commands/recording_commands.hpp"
#include "config/store/app_state.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class SystemCommandsTest : private commands_test::EmptiedConfigDir, public commands_test::CommandTest {};

struct FolderCase {
  std::string_view command;
  json args;
  std::string_view relative;  // below the configuration directory
};

TEST_F(SystemCommandsTest, FoldersAreMadePrivateAndHandedToTheOpener) {
  const std::vector<FolderCase> cases = {
      {"open_log_dir", json::object(), "logs"},
      {"open_recordings_dir", json::object(), "recordings"},
      {"open_screenshots_dir", json::object(), "screenshots"},
      {"open_skills_dir", {{"scope", "voice_assistant"}}, "skills/voice_assistant"},
      {"open_recordings_parent_dir", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ok(c.command, c.args), json());
    fs::path target = c.relative.empty() ? config_dir() : config_dir() / c.relative;
    ASSERT_FALSE(opener->calls().empty());
    EXPECT_EQ(fs::path(opener->calls().back().substr(5)).lexically_normal(), target.lexically_normal());
    EXPECT_TRUE(fs::is_directory(target));
    if (!c.relative.empty()) {
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  // The parent folder's command makes its recordings folder too.
  EXPECT_TRUE(fs::is_directory(config_dir() / "recordings"));
}

TEST_F(SystemCommandsTest, FolderErrorsNameTheFolderAndTheReason) {
  EXPECT_EQ(error("open_skills_dir", {{"scope", "elsewhere"}}), "Invalid skill scope: elsewhere");
  // The desktop's English reason goes to the log; the user reads the folder
  // to open by hand, in the edition's words.
  const auto by_hand = [](const fs::path& folder) {
    return std::string(edition::text("这台电脑上没有可以打开它的程序，请手动打开：",
                                     "No program on this desktop opens it; open it by hand: ")) +
           folder.string();
  };
  opener->fail_next("xdg-open ended with status 4");
  EXPECT_EQ(error("open_log_dir"), by_hand(config_dir() / "logs"));
  services->opener.reset();
  EXPECT_EQ(error("open_recordings_dir"), by_hand(config_dir() / "recordings"));
}

TEST_F(SystemCommandsTest, PermissionsAreGrantedWhereTheDesktopAsksNone) {
  EXPECT_EQ(ok("check_accessibility_permission"), json(true));
  EXPECT_EQ(ok("request_accessibility_permission"), json(true));
  EXPECT_EQ(ok("get_microphone_permission_status"), json("authorized"));
  EXPECT_EQ(ok("request_microphone_permission"), json(true));
  EXPECT_EQ(ok("check_screen_recording_permission"), json(true));
  EXPECT_EQ(ok("trigger_screenshot_permission_request"), json(true));
  EXPECT_EQ(ok("request_screen_recording_permission"), json());
  EXPECT_EQ(ok("open_accessibility_settings"), json());
  EXPECT_EQ(ok("open_microphone_settings"), json());
  // No settings pane is opened on this desktop.
  EXPECT_TRUE(opener->calls().empty());
}

TEST_F(SystemCommandsTest, WindowsAndTheApplication) {
  EXPECT_EQ(ok("show_main_window"), json());
  EXPECT_EQ(shell->fake_window("main")->is_visible().value_or(false), true);
  EXPECT_EQ(ok("is_autostart"), json(false));
  services->launched_from_autostart = true;
  EXPECT_EQ(ok("is_autostart"), json(true));
  shell->remove_window("main");
  EXPECT_EQ(error("show_main_window"), "Main window not found");
  EXPECT_EQ(call("set_window_chrome_dim", {{"dim", true}}, "nowhere").error(), "Window nowhere not found");
  json edition = ok("get_edition_info");
  EXPECT_TRUE(edition.is_object());
}

TEST_F(SystemCommandsTest, OpeningTheMainWindowOnAPageTellsTheWindowWhichPage) {
  EXPECT_EQ(ok("show_main_window", {{"page", "speech"}}), json());
  EXPECT_TRUE(shell->fake_window("main")->is_visible().value_or(false));
  auto events = shell->events_named("show-settings-page");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(events[0].payload_json, "\"speech\"");
  // Without a page, or with a name that is no page, the window only opens.
  for (const json& args : {json::object(), json{{"page", "../general"}}, json{{"page", ""}}}) {
    EXPECT_EQ(ok("show_main_window", args), json()) << args;
  }
  EXPECT_EQ(shell->events_named("show-settings-page").size(), 1u);
}

TEST_F(SystemCommandsTest, UpdatesWithoutAnInstallerComeThroughThePackageManager) {
  EXPECT_EQ(error("download_and_install_update"),
            "Updates for this installation come through the system's package manager");
}

TEST_F(SystemCommandsTest, RecordingAndAudioCommandsSayWhatIsNotRunning) {
  for (std::string_view command : {"start_recording", "stop_recording", "toggle_recording", "cancel_recording",
                                   "start_test_recording", "toggle_test_recording"}) {
    EXPECT_EQ(error(command), commands::kRecordingNotRunning) << command;
  }
  EXPECT_EQ(error("list_audio_devices"), "Failed to list devices: the audio system is not connected");
  EXPECT_EQ(error("set_audio_device", {{"deviceId", "x"}}), recording_commands::kAudioNotRunning);
  EXPECT_EQ(error("start_volume_monitoring", {{"deviceId", "x"}}), recording_commands::kAudioNotRunning);
  // Nothing to watch or stop: these answer without an audio system.
  EXPECT_EQ(ok("stop_volume_monitoring"), json());
  EXPECT_EQ(ok("start_device_monitoring"), json());
  EXPECT_EQ(ok("stop_device_monitoring"), json());
  // The test sound is a WAV file the page can play.
  json audio = ok("get_test_audio");
  ASSERT_TRUE(audio.is_array());
  ASSERT_GT(audio.size(), 44u);
  EXPECT_EQ(audio[0], 'R');
  EXPECT_EQ(audio[8], 'W');
  // No microphone test has been recorded: nothing to play back.
  EXPECT_EQ(ok("get_test_recording"), json());
}

TEST_F(SystemCommandsTest, EveryModelCommandChecksTheModelIdByTheOneRule) {
  for (std::string_view bad : {"../elsewhere", "a/b", "", ".", ".."}) {
    for (std::string_view command : {"check_model_status", "start_model_download", "cancel_model_download",
                                     "recheck_model_files", "delete_model", "get_model_directory",
                                     "open_model_directory"}) {
      SCOPED_TRACE(std::string(command) + " " + std::string(bad));
      EXPECT_EQ(error(command, {{"modelType", bad}}), "Invalid model id: " + std::string(bad));
    }
  }
  EXPECT_TRUE(opener->calls().empty());
}

}  // namespace
