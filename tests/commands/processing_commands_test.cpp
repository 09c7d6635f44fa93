// "test_asr_performance" as a page calls it: the settings come with the call
// and are never stored, nothing is announced, and the member service asks
// for a sign-in when the session has none.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ProcessingCommandsTest : public commands_test::CommandTest {
 protected:
  json config_with(const json& asr) {
    json config = ok("get_config");
    config["asr"].merge_patch(asr);
    return config;
  }
  bool shown_within(std::string_view event, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!shell->events_named(event).empty()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST_F(ProcessingCommandsTest, BenchmarkUsesThePassedSettingsAndChangesNothing) {
  const json stored = ok("get_config");
  EXPECT_EQ(error("test_asr_performance",
                  {{"config", config_with({{"provider", "soniox"}, {"soniox", {{"api_key", "   "}}}})}}),
            "Please configure Soniox API Key");
  EXPECT_EQ(error("test_asr_performance", {{"config", config_with({{"provider", "custom_asr_provider_x"}})}}),
            "Custom speech recognition provider not found. Please select it again.");
  // The local model is not downloaded in the test's data folder.
  EXPECT_TRUE(error("test_asr_performance", {{"config", config_with({{"provider", "local"}})}})
                  .starts_with("Failed to start ASR stream: "));
  EXPECT_EQ(ok("get_config"), stored);
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(ProcessingCommandsTest, MemberBenchmarkWhileSignedOutAsksForASignIn) {
  EXPECT_EQ(error("test_asr_performance", {{"config", config_with({{"provider", "plinva_member"}})}}),
            "Please sign in");
  ASSERT_EQ(events("auth-expired"), std::vector<std::string>{"null"});
  EXPECT_FALSE(shell->events_named("auth-expired")[0].target.has_value());
  EXPECT_TRUE(shown_within("show-member-login-required-notification", 20s));
}

}  // namespace
