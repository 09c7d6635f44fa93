// The application on the in-memory shell with the real start-up services: a
// first start writes the default configuration and the pages can read it.
#include "app/app_services.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/lib.hpp"
#include "config/dir.hpp"
#include "platform/fake/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;

namespace {
platform::InvokeRequest command(std::string name) {
  platform::InvokeRequest request;
  request.command = std::move(name);
  request.window_label = "main";
  return request;
}
}  // namespace

TEST(AppServices, FirstStartWritesDefaultConfigurationAndServesIt) {
  auto dir = config::get_config_dir();
  ASSERT_TRUE(dir) << dir.error();
  std::filesystem::remove(*dir / "config.json");

  EXPECT_EQ(app_services::invoke(command("get_config")).error(), "Application state is not ready");

  auto ready = std::make_shared<std::promise<platform::fake::FakeShell*>>();
  startup::AppHandleCell cell;
  RunOptions options;
  options.args = {"plinva"};
  options.services = app_services::make_services();
  options.invoke_handler = app_services::invoke;
  options.install_logger = false;
  options.app_handle = &cell;
  options.config_dir = [] { return config::get_config_dir(); };
  options.make_shell = [ready]() {
    auto shell = std::make_unique<platform::fake::FakeShell>(platform::fake::FakeShellOptions{});
    ready->set_value(shell.get());
    return shell;
  };
  auto exit_code = std::async(std::launch::async, [&options] { return run(std::move(options)); });
  platform::fake::FakeShell* shell = ready->get_future().get();
  ASSERT_TRUE(shell->wait_for_event(kBackendReadyEvent, test_support::kHangBound));

  auto stored = nlohmann::json::parse(test_support::slurp(*dir / "config.json"));
  EXPECT_EQ(stored.at("config_version"), 3);

  auto answered = app_services::invoke(command("get_config"));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(nlohmann::json::parse(*answered).at("config_version"), 3);
  EXPECT_EQ(app_services::invoke(command("no_such")).error(), "Command no_such not found");

  shell->click_tray_item("quit");
  ASSERT_EQ(exit_code.wait_for(test_support::kHangBound), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
}
