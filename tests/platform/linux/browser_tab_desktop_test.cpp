// The browser resource of read_file on a real desktop: Debian's Chromium on a
// private Xvfb and D-Bus session with the accessibility bus, showing a page
// of a loopback server. With its accessibility support on, Chromium tells
// the front tab's address and title through the bus; where the browser is
// not on the bus, or no bus runs, the tool says the address cannot be read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent/tools/read_file.hpp"
#include "agent/tools/tool_host.hpp"
#include "platform/linux/atspi_browser_tabs.hpp"
#include "platform/linux/x11_windows.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_session.hpp"

namespace {

using namespace std::chrono_literals;
using platform::BrowserTabs;
using test_support::wait_until;

constexpr std::string_view kPageTitle = "Plinva tab probe";

class BrowserTab : public test_support::X11Session {
 protected:
  BrowserTab() { with_bus_ = true; }

  void SetUp() override {
    X11Session::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chromium_ = test_support::find_program("chromium");
    if (!chromium_) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs Debian's chromium)";
    server_.answer("/pricing.html", 200,
                   "<html><head><title>" + std::string(kPageTitle) + "</title></head><body><p>Plans</p></body></html>",
                   {{"Content-Type", "text/html; charset=utf-8"}});
    url_ = server_.base_url() + "/pricing.html?plan=team";
  }
  void TearDown() override {
    browser_.reset();
    X11Session::TearDown();
  }

  // Chromium with its accessibility support on, as the desktop's switch or
  // an assistive technology turns it on, and the usual flags for a
  // throw-away profile on a headless machine.
  void start_chromium() {
    std::vector<std::string> env = session_->env();
    env.push_back("ACCESSIBILITY_ENABLED=1");
    env.push_back("HOME=" + (dir_ / "home").string());
    browser_ = std::make_unique<test_support::Child>(
        std::vector<std::string>{*chromium_, "--user-data-dir=" + (dir_ / "profile").string(),
                                 "--force-renderer-accessibility", "--no-sandbox", "--disable-gpu",
                                 "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
                                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                 "--disable-extensions", "--password-store=basic", "--disable-quic",
                                 "--window-size=1000,700", url_},
        env, (dir_ / "chromium.log").string());
  }

  // The browser's window in front, as the desktop reports it; `last` tells
  // what was in front when it is not.
  std::optional<config::FocusInfo> chromium_in_front(std::string& last) {
    auto windows = platform::x11::X11Windows::create();
    if (!windows) return std::nullopt;
    std::optional<config::FocusInfo> found;
    wait_until([&] {
      auto focus = (*windows)->frontmost_focus();
      last = focus ? focus->window_title.value_or("(no title)") : focus.error();
      if (focus && focus->window_title && focus->window_title->find(kPageTitle) != std::string::npos) found = *focus;
      return found.has_value();
    }, 90s);
    return found;
  }

  Result<agent::types::ToolResult> read_browser(const config::FocusInfo& focus,
                                                std::shared_ptr<BrowserTabs> tabs) {
    auto host = std::make_shared<agent::tools::ToolHost>();
    host->frontmost_focus = [focus] { return Result<config::FocusInfo>(focus); };
    host->browser_tabs = std::move(tabs);
    agent::types::ToolContext context;
    context.data_dir = dir_.path();
    context.app.tools = host;
    return agent::tools::read_file::ReadFileTool().execute(nlohmann::json{{"path", "browser"}}, context, {});
  }

  std::optional<std::string> chromium_;
  test_support::HttpServer server_;
  std::string url_;
  std::unique_ptr<test_support::Child> browser_;
};

TEST_F(BrowserTab, ChromiumTellsTheFrontTabsAddressThroughTheAccessibilityBus) {
  // Where a window manager is installed it gives the browser's window the
  // focus as it maps; without one the browser takes the input focus itself.
  const bool managed = session_->start_window_manager([&] { return x_->window_manager_running(); });
  start_chromium();
  std::string last;
  auto focus = chromium_in_front(last);
  ASSERT_TRUE(focus) << "Chromium's window did not come to the front (window manager: " << managed
                     << "; in front: " << last << "); its log:\n"
                     << test_support::slurp(dir_ / "chromium.log");
  ASSERT_TRUE(focus->app_pid);
  EXPECT_EQ(*focus->app_pid, static_cast<std::uint32_t>(browser_->pid()));

  auto tabs = std::make_shared<platform::atspi::AtspiBrowserTabs>();
  // The browser joins the bus and fills its tree while it starts.
  Result<std::string> address = fail("not asked");
  ASSERT_TRUE(wait_until([&] {
    address = tabs->front_tab(*focus, BrowserTabs::Field::Address);
    return address && *address == url_;
  }, 90s)) << (address ? *address : address.error());
  auto title = tabs->front_tab(*focus, BrowserTabs::Field::Title);
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, kPageTitle);

  auto result = read_browser(*focus, tabs);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output, "Browser: Chromium\nURL: " + url_ + "\nTitle: " + std::string(kPageTitle) + "\n");
  EXPECT_EQ(result->preview, kPageTitle);

  // A browser that is not on the bus (here: a window of another process,
  // which never registered) leaves the address unread, and the tool says so.
  auto elsewhere = *focus;
  elsewhere.app_pid = static_cast<std::uint32_t>(::getpid());
  auto unread = read_browser(elsewhere, tabs);
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ(unread->output,
            "Browser: Chromium\nTitle: " + std::string(kPageTitle) +
                "\nThe tab's URL cannot be read: the browser is not on the desktop's accessibility bus (its "
                "accessibility support is off).\n");
}

TEST_F(BrowserTab, WithoutAnAccessibilityBusTheAddressCannotBeRead) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/plinva-test-no-bus", 1);
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  config::FocusInfo focus{.app_name = "Chromium", .app_pid = 4242, .window_class = "Chromium-browser",
                          .window_title = "Pricing - Chromium"};
  auto tabs = std::make_shared<platform::atspi::AtspiBrowserTabs>();
  auto address = tabs->front_tab(focus, BrowserTabs::Field::Address);
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error(), "the desktop's accessibility bus is not running");
  auto result = read_browser(focus, tabs);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->output,
            "Browser: Chromium\nTitle: Pricing\nThe tab's URL cannot be read: the desktop's accessibility bus is not "
            "running.\n");
}

}  // namespace
