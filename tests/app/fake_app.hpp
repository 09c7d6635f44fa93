#pragma once
// The program with the real start-up services, run on the in-memory shell
// until its tray's quit item is clicked.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/app_services.hpp"
#include "app/lib.hpp"
#include "config/dir.hpp"
#include "platform/fake/shell.hpp"

namespace fake_app {

class RunningApp {
 public:
  RunningApp() {
    using namespace std::chrono_literals;
    auto ready = std::make_shared<std::promise<platform::fake::FakeShell*>>();
    RunOptions options;
    options.args = {"plinva"};
    options.services = app_services::make_services();
    options.invoke_handler = app_services::invoke;
    options.install_logger = false;
    options.app_handle = &cell_;
    options.config_dir = [] { return config::get_config_dir(); };
    options.make_shell = [ready]() {
      auto shell = std::make_unique<platform::fake::FakeShell>(platform::fake::FakeShellOptions{});
      ready->set_value(shell.get());
      return shell;
    };
    exit_code_ = std::async(std::launch::async, [options = std::move(options)]() mutable { return run(std::move(options)); });
    shell_ = ready->get_future().get();
    started_ = shell_->wait_for_event(kBackendReadyEvent, 5s);
  }
  ~RunningApp() {
    if (exit_code_.valid()) (void)quit();
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;

  // Whether the program reported "backend-ready".
  bool started() const { return started_; }
  platform::fake::FakeShell& shell() { return *shell_; }

  // Quits through the tray; the program's exit code, or -1 when it hangs.
  int quit() {
    using namespace std::chrono_literals;
    shell_->click_tray_item("quit");
    if (exit_code_.wait_for(5s) != std::future_status::ready) return -1;
    return exit_code_.get();
  }

 private:
  startup::AppHandleCell cell_;
  std::future<int> exit_code_;
  platform::fake::FakeShell* shell_ = nullptr;
  bool started_ = false;
};

}  // namespace fake_app
