// "test_ai_chat" as the settings page calls it: with the member model chosen
// and no membership in the page's settings, the answer is the membership text
// and the membership card is shown, without the command waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/member_gates.hpp"
#include "command_fixture.hpp"
#include "recording/recording_context.hpp"
#include "rt/clock.hpp"
#include "shell/ui_utils.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ProviderCommandsTest : public commands_test::CommandTest {};

TEST_F(ProviderCommandsTest, AChatTestRefusedByTheMembershipShowsItsCard) {
  auto app = std::make_shared<recording::RecordingApp>();
  app->state = *state;
  app->shell = shell.get();
  app->aux_clock = std::make_shared<rt::SystemClock>();
  parts->recording = app;

  json config = ok("get_config");
  config["ai"]["input_assistant"] = {{"provider", "plinva_member"}};
  config.erase("auth");
  const std::string answer = error("test_ai_chat", {{"config", config}, {"context", ""}, {"question", "ping"}});
  ASSERT_FALSE(answer.empty());

  // Without a sign-in in the page's settings the card asks for one.
  EXPECT_EQ(answer, member_gates::member_model_notification_message(member_gates::kLoginRequired));
  ASSERT_TRUE(shell->runtime().wait_idle(30000ms));
  EXPECT_FALSE(shell->events_named(ui_utils::notification_route_for_type(member_gates::kLoginRequired).event).empty());
}

}  // namespace
