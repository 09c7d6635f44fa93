// The generated application context: windows, plug-in settings, embedded files
// and the per-window command access table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/edition.hpp"
#include "base/build_info.hpp"
#include "shell/app_context.hpp"

namespace {

using app_context::CallerIdentity;

const app_context::ApplicationContext& context() {
  static const auto ctx = [] {
    auto built = app_context::build_application_context(app_context::embedded_frontend_assets());
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }();
  return ctx;
}

TEST(Context, FourHiddenWindowsWithTheirShapes) {
  const auto& windows = context().manifest.windows;
  ASSERT_EQ(windows.size(), 4u);
  struct Case {
    std::string label, url, title;
    double w, h;
    bool focusable, decorations, transparent, on_top;
  };
  std::vector<Case> expected = {{"main", "index.html", std::string(edition::kProductName), 1100, 680, true, true, false, false},
                                {"overlay", "overlay.html", "Recording", 160, 70, false, false, true, true},
                                {"tray-menu", "tray-menu.html", "Tray Menu", 160, 88, true, false, true, true},
                                {"notification", "notification.html", "Notification", 400, 310, false, false, true, true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& w = windows[i];
    const auto& e = expected[i];
    EXPECT_EQ(w.label, e.label);
    EXPECT_EQ(w.url, e.url);
    EXPECT_EQ(w.title, e.title);
    EXPECT_EQ(w.width, e.w);
    EXPECT_EQ(w.height, e.h);
    EXPECT_FALSE(w.visible) << e.label;
    EXPECT_EQ(w.focusable, e.focusable) << e.label;
    EXPECT_EQ(w.decorations, e.decorations) << e.label;
    EXPECT_EQ(w.transparent, e.transparent) << e.label;
    EXPECT_EQ(w.always_on_top, e.on_top) << e.label;
    EXPECT_EQ(w.resizable, e.label == "main") << e.label;
    EXPECT_EQ(w.drag_drop_enabled, e.label != "main") << e.label;
  }
  EXPECT_EQ(windows[0].min_width, 860);
  EXPECT_EQ(windows[0].min_height, 560);
  // Whole on a 1366 x 768 screen: a panel of up to 48 and a title bar of up to 40 pixels.
  EXPECT_LE(windows[0].width, 1366);
  EXPECT_LE(windows[0].height + 48 + 40, 768);
  EXPECT_EQ(windows[0].background_color, (app_context::Rgba8{242, 243, 245, 255}));
}

TEST(Context, IdentityVersionAndIcon) {
  const auto& ctx = context();
  EXPECT_EQ(ctx.manifest.product_name, edition::kProductName);
  EXPECT_EQ(ctx.manifest.identifier, build_info::bundle_identifier());
  EXPECT_EQ(ctx.package.name, ctx.manifest.product_name);
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 7u);
  EXPECT_EQ(ctx.package.version.patch, 6u);
  EXPECT_TRUE(ctx.package.version.pre.empty());
  EXPECT_EQ(ctx.default_window_icon_rgba.size(), 1024u);
  EXPECT_FALSE(ctx.manifest.security.csp.has_value());
}

TEST(Context, PluginSettingsCarrySchemeFeedAndKey) {
  const auto& settings = context().manifest.plugin_settings;
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0].first, "deep-link");
  EXPECT_EQ(settings[1].first, "updater");
  auto deep = nlohmann::json::parse(settings[0].second);
  EXPECT_EQ(deep, nlohmann::json::parse(R"({"desktop":{"schemes":[")" + std::string(build_info::bundle_identifier()) +
                                        R"("]}})"));
  auto updater = nlohmann::ordered_json::parse(settings[1].second);
  std::vector<std::string> keys;
  for (auto& [k, v] : updater.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "endpoints", "pubkey"}));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/macos/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(Assets, EmbeddedPagesDecompressToTheirSource) {
  const auto& assets = context().assets;
  for (const char* page : {"/index.html", "/overlay.html", "/notification.html", "/agent-log.html", "/tray-menu.html"}) {
    auto text = assets.read(page);
    ASSERT_TRUE(text.has_value()) << page;
    EXPECT_NE(text->find("<html"), std::string::npos) << page;
  }
  EXPECT_EQ(assets.find("/missing.html"), nullptr);
  EXPECT_EQ(assets.find("index.html"), nullptr);  // paths begin with "/"
  EXPECT_FALSE(assets.read("/missing.html").has_value());
  std::size_t scripts = 0;
  for (const auto& f : assets.files()) {
    scripts += f.path.ends_with(".js");
    // The stream header's window bits: 1, then 5 in three bits, is a 22-bit window.
    ASSERT_GT(f.size, 0u);
    EXPECT_EQ(f.data[0] & 0x0F, 0x0B) << f.path;
  }
  EXPECT_EQ(assets.script_hashes().size(), scripts);
  for (const auto& h : assets.script_hashes()) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-"));
  }
  EXPECT_TRUE(assets.page_hashes().empty());
  EXPECT_EQ(app_context::mime_type_for("/assets/index-AbC_12-x.js"), "text/javascript");
  EXPECT_EQ(app_context::mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(app_context::mime_type_for("/assets.d/LICENSE"), "application/octet-stream");
}

// Expected admission by window, as the table's owners describe it.
TEST(AccessTable, WindowByCommandAdmission) {
  const auto& table = context().access;
  const std::vector<std::string> labels = {"main", "overlay", "notification", "tray-menu", "agent-log"};
  struct Row {
    std::string command;
    std::string allowed;  // one letter per label above: m o n t a
  };
  const std::vector<Row> rows = {
      {"opener|open_url", "m"},       {"opener|reveal_item_in_dir", "m"}, {"process|exit", "m"},
      {"process|restart", "m"},       {"autostart|enable", "m"},          {"autostart|is_enabled", "m"},
      {"shell|open", "m"},            {"updater|check", "m"},             {"updater|download_and_install", "m"},
      {"webview|create_webview_window", "m"},
      {"path|join", "monta"},         {"image|from_bytes", "monta"},      {"menu|popup", "monta"},
      {"event|listen", "monta"},      {"resources|close", "monta"},       {"app|version", "monta"},
      {"tray|set_tooltip", "monta"},  {"webview|webview_size", "monta"},  {"window|is_visible", "monta"},
      {"window|outer_size", "monta"}, {"window|theme", "monta"},
      {"window|center", "m"},         {"window|close", "m"},              {"window|start_dragging", "m"},
      {"window|show", "mnta"},        {"window|hide", "mnta"},            {"window|set_position", "nta"},
      // A card window fits itself to its content.
      {"window|set_size", "nta"},
      {"window|set_focus", "t"},      {"window|set_always_on_top", ""},
      {"window|destroy", ""},         {"webview|print", ""},              {"clipboard|read_text", ""},
      {"deep-link|get_current", ""},  {"os|platform", ""},                {"shell|execute", ""},
      {"app|set_dock_visibility", ""}, {"opener|open_path", ""},
  };
  const std::string letters = "monta";
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      bool expected = row.allowed.find(letters[i]) != std::string::npos;
      auto result = app_context::check_command_access(table, row.command, CallerIdentity{labels[i], labels[i], true, ""});
      EXPECT_EQ(result.has_value(), expected) << row.command << " from " << labels[i];
      if (!expected && !result) {
        EXPECT_EQ(result.error(), "Command " + row.command + " not allowed by ACL");
      }
    }
  }
}

TEST(AccessTable, GrantCountsPerWindow) {
  const auto& table = context().access;
  EXPECT_EQ(table.granted_commands.size(), 116u);
  std::map<std::string, int> counts;
  for (const auto& [name, entries] : table.granted_commands) {
    for (const auto& e : entries) counts[e.window_labels.at(0)]++;
  }
  EXPECT_EQ(counts["main"], 55 + 54 + 3);
  EXPECT_EQ(counts["tray-menu"], 47 + 46);
  EXPECT_EQ(counts["agent-log"], 47 + 45);
  EXPECT_EQ(counts["notification"], 47 + 45);
  EXPECT_EQ(counts["overlay"], 47 + 41 + 1);
}

TEST(AccessTable, RemotePagesAndUnknownWindowsAreRefused) {
  const auto& table = context().access;
  EXPECT_FALSE(app_context::check_command_access(table, "path|join", {"main", "main", false, "https://evil.example/"}));
  EXPECT_FALSE(app_context::check_command_access(table, "path|join", {"settings", "settings", true, ""}));
  EXPECT_TRUE(app_context::check_command_access(table, std::string(app_context::kChannelDataCommand),
                                                {"anything", "", false, "https://x/"}));
}

TEST(AccessTable, InvokePathRunsNothingThatIsRefused) {
  const auto& table = context().access;
  int app_runs = 0, module_runs = 0;
  auto app = [&]() -> Result<std::string> {
    ++app_runs;
    return std::string("1");
  };
  auto module = [&](const std::vector<app_context::AccessEntry>& entries) -> Result<std::string> {
    ++module_runs;
    EXPECT_EQ(entries.size(), 1u);
    return std::string("2");
  };
  EXPECT_EQ(*app_context::dispatch_invoke(table, "get_config", {"overlay", "", true, ""}, app, module), "1");
  EXPECT_EQ(*app_context::dispatch_invoke(table, "get_config", {"unknown", "", false, "https://x/"}, app, module), "1");
  EXPECT_EQ(app_context::dispatch_invoke(table, "process|exit", {"overlay", "", true, ""}, app, module).error(),
            "Command process|exit not allowed by ACL");
  EXPECT_EQ(*app_context::dispatch_invoke(table, "process|exit", {"main", "", true, ""}, app, module), "2");
  EXPECT_EQ(app_runs, 2);
  EXPECT_EQ(module_runs, 1);
}

// The user's Allow reaches the chat only from the main window's page and the
// voice assistant only from the overlay's: no other page can answer for them.
TEST(AccessTable, OnlyTheAskingWindowAnswersAQuestion) {
  const auto& table = context().access;
  struct Row {
    std::string command;
    std::string window;
  };
  const Row rows[] = {{"answer_chat_approval", "main"},
                      {"answer_assistant_approval", "overlay"},
                      {"accept_held_memory_change", "main"},
                      {"refuse_held_memory_change", "main"}};
  for (const auto& row : rows) {
    for (const char* window : {"main", "overlay", "agent-log", "notification", "tray-menu", "unknown"}) {
      int runs = 0;
      auto app = [&]() -> Result<std::string> {
        ++runs;
        return std::string("null");
      };
      auto module = [](const std::vector<app_context::AccessEntry>&) -> Result<std::string> { return fail("no"); };
      auto result = app_context::dispatch_invoke(table, row.command, {window, window, true, ""}, app, module);
      const bool admitted = row.window == window;
      EXPECT_EQ(result.has_value(), admitted) << row.command << " from " << window;
      EXPECT_EQ(runs, admitted ? 1 : 0) << row.command << " from " << window;
      if (!admitted) {
        EXPECT_EQ(result.error(), "Command " + row.command + " not allowed by ACL");
      }
    }
  }
}

TEST(AccessTable, OpenerScopeAdmitsFourSchemes) {
  const auto& table = context().access;
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{{"https://example.com/a?b", true},
                                         {"http://example.com", true},
                                         {"mailto:someone@example.com", true},
                                         {"tel:+123", true},
                                         {"HTTPS://example.com", false},
                                         {"file:///etc/passwd", false},
                                         {"javascript:alert(1)", false},
                                         {"ftp://x", false}}) {
    EXPECT_EQ(app_context::opener_url_allowed(table, c.url, std::nullopt), c.allowed) << c.url;
  }
  EXPECT_FALSE(app_context::opener_url_allowed(table, "https://example.com", std::string("firefox")));
}

TEST(SemVer, ParsesAndOrders) {
  auto v = [](const char* s) { return *app_context::SemVer::parse(s); };
  EXPECT_LT(compare(v("1.2.3"), v("1.2.4")), 0);
  EXPECT_LT(compare(v("1.3.0-beta.2"), v("1.3.0")), 0);
  EXPECT_LT(compare(v("1.3.0-beta.2"), v("1.3.0-beta.10")), 0);
  EXPECT_LT(compare(v("1.3.0-alpha"), v("1.3.0-alpha.1")), 0);
  EXPECT_LT(compare(v("1.3.0-1"), v("1.3.0-alpha")), 0);
  EXPECT_EQ(compare(v("1.3.0+build.1"), v("1.3.0")), 0);
  for (const char* bad : {"", "1.2", "01.2.3", "1.2.3-", "1.2.x", "1..3"}) {
    EXPECT_FALSE(app_context::SemVer::parse(bad).has_value()) << bad;
  }
}

}  // namespace
