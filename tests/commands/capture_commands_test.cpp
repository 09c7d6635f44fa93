// The screen-capture commands as a page calls them: the permission on a
// desktop that asks none and on one without X11, and the app catalogue with
// its icons, answered in their JSON forms.
#include "commands/capture_commands.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "platform/screen_capture.hpp"

namespace {

using nlohmann::json;

class CaptureCommandsTest : public commands_test::CommandTest {};

TEST_F(CaptureCommandsTest, PermissionsFollowTheBridge) {
  EXPECT_EQ(ok("check_screen_recording_permission"), json(true));
  EXPECT_EQ(ok("request_screen_recording_permission"), json());
  EXPECT_EQ(ok("trigger_screenshot_permission_request"), json(true));
  screen_capture->fail_next_access_request("the desktop said no");
  EXPECT_EQ(error("request_screen_recording_permission"), "the desktop said no");

  services->screen_capture = platform::unavailable_screen_capture();
  EXPECT_EQ(ok("check_screen_recording_permission"), json(false));
  EXPECT_EQ(ok("trigger_screenshot_permission_request"), json(false));
  EXPECT_EQ(error("request_screen_recording_permission"), "Screen capture is not available on this desktop");
  EXPECT_EQ(error("list_total_recall_installed_apps"), "Screen capture is not available on this desktop");
  services->screen_capture.reset();
  EXPECT_EQ(error("request_screen_recording_permission"), "Screen capture is not available on this desktop");
}

TEST_F(CaptureCommandsTest, TheCatalogueAndItsIcons) {
  screen_capture->set_installed_apps(
      {R"([{"id":"org.gnome.texteditor","label":"Text Editor","platform":"linux","bundle_id":"org.gnome.TextEditor",)"
       R"("bundle_path":"/usr/share/applications/org.gnome.TextEditor.desktop","executable_path":"/usr/bin/gnome-text-editor"}])",
       std::nullopt});
  json apps = ok("list_total_recall_installed_apps");
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["icon_sources"], json::array({"/usr/share/applications/org.gnome.TextEditor.desktop",
                                                  "/usr/bin/gnome-text-editor"}));
  EXPECT_FALSE(apps[0].contains("icon_data_url"));

  screen_capture->set_icon("/usr/bin/gnome-text-editor", {R"({"icon_data_url":"data:image/png;base64,QQ=="})", std::nullopt});
  screen_capture->set_icon("/bad", {std::nullopt, std::string("cannot draw")});
  EXPECT_EQ(ok("get_total_recall_app_icon_data_url", {{"bundlePath", " /usr/bin/gnome-text-editor "}}),
            json("data:image/png;base64,QQ=="));
  EXPECT_EQ(ok("get_total_recall_app_icon_data_url", {{"bundlePath", "   "}}), json());
  EXPECT_EQ(error("get_total_recall_app_icon_data_url", {{"bundlePath", "/bad"}}), "cannot draw");
  EXPECT_EQ(ok("get_total_recall_app_icon_data_url_from_sources",
               {{"iconSources", json::array({" ", "/bad", "/usr/bin/gnome-text-editor"})}}),
            json("data:image/png;base64,QQ=="));
  EXPECT_EQ(ok("get_total_recall_app_icon_data_url_from_sources", {{"iconSources", json::array()}}), json());
}

}  // namespace
