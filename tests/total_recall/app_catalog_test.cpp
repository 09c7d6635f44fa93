// The installed-app catalogue over the in-memory bridge: records read and
// written by their keys, the icon sources each record gets, and the icon
// answers with their failures.
#include "total_recall/app_catalog.hpp"

#include <gtest/gtest.h>

#include "platform/fake/screen_capture.hpp"

namespace {

namespace catalog = total_recall::app_catalog;
using catalog::TotalRecallInstalledApp;
using platform::fake::FakeScreenCapture;

TotalRecallInstalledApp read(const std::string& json) {
  auto app = config::record::from_text<TotalRecallInstalledApp>(json);
  EXPECT_TRUE(app) << app.error();
  return app.value_or(TotalRecallInstalledApp{});
}

struct SourcesCase {
  std::string_view name;
  std::string record;
  std::optional<std::vector<std::string>> expected;
};

TEST(AppCatalog, EachRecordGetsItsIconSourcesInThePlatformsOrder) {
  using V = std::vector<std::string>;
  const std::vector<SourcesCase> cases = {
      {"entry, then executable",
       R"({"id":"a","label":"A","bundle_path":"/usr/share/applications/a.desktop","executable_path":"/usr/bin/a"})",
       V{"/usr/share/applications/a.desktop", "/usr/bin/a"}},
      {"the same path once", R"({"id":"a","label":"A","bundle_path":" /opt/a ","executable_path":"/opt/a"})", V{"/opt/a"}},
      {"blank or missing paths: no key", R"({"id":"a","label":"A","bundle_path":"  ","executable_path":null})",
       std::nullopt},
      {"an own empty list is kept", R"({"id":"a","label":"A","bundle_path":"/x","icon_sources":[]})", V{}},
      {"windows: the shell address first",
       R"({"id":"w","label":"W","platform":"windows","app_user_model_id":"  Vendor.App!Main ","shortcut_path":"C:\\a.lnk","bundle_path":"C:\\b"})",
       V{"shell:AppsFolder\\Vendor.App!Main", "C:\\a.lnk"}},
      {"Windows in another case is not windows",
       R"({"id":"w","label":"W","platform":"Windows","app_user_model_id":"M","shortcut_path":"s","icon_source":"i","executable_path":"e"})",
       V{"i", "e", "s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = read(c.record);
    catalog::fill_icon_sources(app);
    EXPECT_EQ(app.icon_sources, c.expected);
  }
}

TEST(AppCatalog, RecordsAreWrittenWithIdAndLabelFirstAndNoAbsentKeys) {
  auto app = read(R"({"label":"Text Editor","unknown":1,"bundle_id":null,"id":"org.gnome.texteditor",)"
                  R"("platform":"linux","icon_sources":["/a"]})");
  EXPECT_EQ(config::record::to_compact(app),
            R"({"id":"org.gnome.texteditor","label":"Text Editor","platform":"linux","icon_sources":["/a"]})");
  EXPECT_FALSE(config::record::from_text<TotalRecallInstalledApp>(R"({"id":"a","label":"A","id":"b"})"));
}

TEST(AppCatalog, TheListKeepsTheBridgesOrderOrFailsWhole) {
  FakeScreenCapture bridge;
  bridge.set_installed_apps(
      {R"([{"id":"b","label":"Beta","bundle_path":"/b.desktop"},{"id":"a","label":"Alpha","executable_path":"/a"}])",
       std::nullopt});
  auto apps = catalog::list_installed_apps(bridge);
  ASSERT_TRUE(apps) << apps.error();
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ((*apps)[0].id, "b");
  EXPECT_EQ((*apps)[0].icon_sources, std::vector<std::string>{"/b.desktop"});
  EXPECT_EQ((*apps)[1].icon_sources, std::vector<std::string>{"/a"});

  const std::string parse(catalog::kCatalogParse);
  bridge.set_installed_apps({R"([{"id":"b","label":"Beta"},{"id":"c"}])", std::nullopt});
  auto no_label = catalog::list_installed_apps(bridge);
  ASSERT_FALSE(no_label);
  EXPECT_EQ(no_label.error().substr(0, parse.size()), parse);
  EXPECT_GT(no_label.error().size(), parse.size());
  bridge.set_installed_apps({R"([])", std::string("walk failed")});
  EXPECT_EQ(catalog::list_installed_apps(bridge).error(), "walk failed");
  bridge.set_installed_apps({std::nullopt, std::nullopt});
  EXPECT_EQ(catalog::list_installed_apps(bridge).error(), "macOS app catalog returned empty JSON");
}

TEST(AppCatalog, IconsComeFromTheBridgeForTrimmedPaths) {
  FakeScreenCapture bridge;
  bridge.set_icon("/usr/share/applications/a.desktop", {R"({"icon_data_url":"data:image/png;base64,AAAA"})", std::nullopt});
  bridge.set_icon("/broken", {R"({"icon_data_url":5})", std::nullopt});
  bridge.set_icon("/empty", {std::nullopt, std::nullopt});
  bridge.set_icon("/error", {R"({})", std::string("cannot draw")});
  bridge.set_icon("/none", {R"({})", std::nullopt});

  EXPECT_EQ(catalog::app_icon_data_url(bridge, "  /usr/share/applications/a.desktop \n").value(),
            "data:image/png;base64,AAAA");
  EXPECT_EQ(catalog::app_icon_data_url(bridge, "   ").value(), std::nullopt);
  EXPECT_EQ(catalog::app_icon_data_url(bridge, "/none").value(), std::nullopt);
  EXPECT_EQ(catalog::app_icon_data_url(bridge, "/nothing-arranged").value(), std::nullopt);
  EXPECT_EQ(catalog::app_icon_data_url(bridge, std::string("/a\0b", 4)).error(),
            "macOS app icon path contained an invalid null byte");
  EXPECT_EQ(catalog::app_icon_data_url(bridge, "/error").error(), "cannot draw");
  EXPECT_EQ(catalog::app_icon_data_url(bridge, "/empty").error(), "macOS app icon bridge returned empty JSON");
  EXPECT_EQ(catalog::app_icon_data_url(bridge, "/broken").error().rfind("Failed to parse macOS app icon payload: ", 0),
            0u);
  // A blank path and one with a NUL never reach the bridge.
  for (const auto& call : bridge.calls()) {
    EXPECT_NE(call, "icon ");
    EXPECT_EQ(call.find('\0'), std::string::npos);
  }

  EXPECT_EQ(catalog::first_icon_data_url(bridge, {" ", "/error", "/none", "/usr/share/applications/a.desktop"}),
            "data:image/png;base64,AAAA");
  EXPECT_EQ(catalog::first_icon_data_url(bridge, {}), std::nullopt);
}

}  // namespace
