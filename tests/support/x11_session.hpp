#pragma once
// The fixture of the tests of the X11 backends: a private Xvfb desktop (with
// a D-Bus session when asked), the user's keyboard and mouse through XTest
// (`x_`), and a GTK application in another process whose entry the user
// types in, driven through its pipes. Header only: it names the test
// target's fixtures folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "rt/clock.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
// X11 last: its macros would rename words of the headers above.
#include "support/x_client.hpp"
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#undef Status

namespace test_support {

class X11Session : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<test_support::DesktopSession>(dir_.path(),
                                                              test_support::DesktopSession::Options{.dbus = with_bus_});
    if (!session_->skip_reason().empty()) GTEST_SKIP() << session_->skip_reason();
    ASSERT_TRUE(session_->ok()) << session_->error();
    session_->enter();
    x_ = std::make_unique<test_support::XClient>(session_->display());
    ASSERT_NE(x_->get(), nullptr);
  }
  void TearDown() override {
    helper_.reset();
    x_.reset();
    session_.reset();
  }

  // The GTK application, shown and holding the focus.
  void start_helper(const std::string& title = "Helper Window", const std::string& klass = "PlinvaHelper") {
    // The system's Python, where Debian's python3-gi is; not a user's own.
    std::optional<std::string> python;
    if (::access("/usr/bin/python3", X_OK) == 0) python = "/usr/bin/python3";
    if (!python) python = test_support::find_program("python3");
    if (!python) GTEST_SKIP() << "python3 is not installed";
    helper_ = std::make_unique<test_support::Child>(
        std::vector<std::string>{*python, std::string(PLINVA_TEST_FIXTURES_DIR) + "/gtk_entry_helper.py", title,
                                 "plinva-helper", klass},
        session_->env(), test_support::Child::Pipes{});
    auto line = helper_->read_line(std::chrono::seconds(60));
    if (!line || line->rfind("ready ", 0) != 0) GTEST_SKIP() << "the GTK helper (python3-gi) did not start";
    std::istringstream words(line->substr(6));
    words >> helper_window_ >> helper_pid_;
  }

  std::string ask(const std::string& command) {
    EXPECT_TRUE(helper_->write_line(command));
    return helper_->read_line(kHangBound).value_or("(no answer)");
  }
  std::string entry_text() {
    auto answer = ask("text");
    return answer.rfind("text ", 0) == 0 ? nlohmann::json::parse(answer.substr(5)).get<std::string>() : answer;
  }
  nlohmann::json helper_clipboard() {
    auto answer = ask("paste");
    return answer.rfind("clipboard ", 0) == 0 ? nlohmann::json::parse(answer.substr(10)) : nlohmann::json(answer);
  }

  platform::Desktop desktop(std::shared_ptr<rt::Clock> clock = std::make_shared<rt::SystemClock>()) {
    auto build = platform::x11::make_desktop(std::move(clock));
    EXPECT_FALSE(build.unavailable) << *build.unavailable;
    if (auto clipboard = clipboard_for_tests()) build.desktop.clipboard = *clipboard;
    return build.desktop;
  }
  // The helper is another process on a loaded machine: its answers are
  // bounded only against a hang.
  static Result<std::shared_ptr<platform::x11::X11Clipboard>> clipboard_for_tests() {
    return platform::x11::X11Clipboard::create({.time_limit = kHangBound});
  }

  bool with_bus_ = false;
  test_support::TempDir dir_;
  std::unique_ptr<test_support::DesktopSession> session_;
  std::unique_ptr<test_support::XClient> x_;
  std::unique_ptr<test_support::Child> helper_;
  unsigned long helper_window_ = 0;
  int helper_pid_ = 0;
};

}  // namespace test_support
