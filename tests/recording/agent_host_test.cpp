// What the voice assistant's runs reach of the program: the early log window
// and the run host's gates and flags.
#include "recording/agent_host.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/store/lab_gates.hpp"
#include "recording_fixture.hpp"

namespace recording_test {
namespace {

void allow_log_window(RecordingApp& app, bool debug) {
  app.state.session_token->set(std::string("token"));
  app.state.config->with([&](config::AppConfig& c) {
    c.auth.emplace();
    c.auth->labFeatureGrants = config::LabFeatureGrantSnapshot{{"labs.agent_log_window"}, std::nullopt, std::nullopt};
    c.debug_mode = debug;
  });
}

TEST_F(RecordingTest, TheEarlyLogWindowOpensOnlyForItsGrantHolderInDebugMode) {
  allow_log_window(mutable_app(), false);
  EXPECT_FALSE(recording::start_agent_log_window_if_available(app, "Write to Bob"));
  EXPECT_TRUE(shell->events_named("agent-event").empty());

  allow_log_window(mutable_app(), true);
  ASSERT_TRUE(recording::start_agent_log_window_if_available(app, "Write to Bob"));
  EXPECT_TRUE(shell->fake_window("agent-log")->snapshot().visible);
  auto events = shell->events_named("agent-event");
  ASSERT_EQ(events.size(), 1u);
  auto payload = nlohmann::json::parse(events[0].payload_json);
  EXPECT_EQ(payload["type"], "task_start");
  EXPECT_EQ(payload["task"], "Write to Bob");
  EXPECT_EQ(payload["profile"], "voice_assistant");
  EXPECT_FALSE(payload.contains("run_id"));
}

TEST_F(RecordingTest, TheRunHostUsesTheSessionsFlagAndTheGates) {
  recording::AgentRunHost host(app);
  EXPECT_EQ(host.assistant_run(), session->assistant.run);
  EXPECT_EQ(host.assistant_run()->active_flag(), session->assistant.agent_running);
  EXPECT_EQ(host.debug_and_log_window(), (std::pair{false, false}));
  EXPECT_EQ(host.trace_viewer_available(), config::agent_trace_viewer_available(mutable_app().state));
  allow_log_window(mutable_app(), true);
  EXPECT_EQ(host.debug_and_log_window(), (std::pair{true, true}));
  ASSERT_TRUE(host.show_log_window());
  EXPECT_TRUE(shell->fake_window("agent-log")->snapshot().visible);
  ASSERT_TRUE(host.config_dir());
}

}  // namespace
}  // namespace recording_test
