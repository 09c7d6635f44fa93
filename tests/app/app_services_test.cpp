// The application on the in-memory shell with the real start-up services: a
// first start writes the default configuration and the pages can read it.
#include "app/app_services.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/lib.hpp"
#include "fake_app.hpp"
#include "config/dir.hpp"
#include "platform/fake/shell.hpp"
#include "support/temp_dir.hpp"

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

  fake_app::RunningApp app;
  ASSERT_TRUE(app.started());

  auto stored = nlohmann::json::parse(test_support::slurp(*dir / "config.json"));
  EXPECT_EQ(stored.at("config_version"), 3);

  auto answered = app_services::invoke(command("get_config"));
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(nlohmann::json::parse(*answered).at("config_version"), 3);
  EXPECT_EQ(app_services::invoke(command("no_such")).error(), "Command no_such not found");

  EXPECT_EQ(app.quit(), 0);
}
