#include <gmock/gmock.h>

#include "base/edition.hpp"

#include <fstream>

#include "agent/run_persist.hpp"
#include "command_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

// The load errors in the edition's language.
const std::string kReadFailed(edition::text("无法读取 Agent 链路记录: ", "Could not read the Agent run record: "));
const std::string kMalformed(edition::text("Agent 链路记录格式错误: ", "The Agent run record is malformed: "));

using commands_test::json;
using testing::StartsWith;

class AgentRunCommand : public commands_test::CommandTest {
 protected:
  AgentRunCommand() { test_support::empty_directory(config_dir()); }
  ~AgentRunCommand() override { test_support::empty_directory(config_dir()); }

  void sign_in(bool with_grant) {
    state->session_token->set("session");
    state->config->with([&](config::AppConfig& c) {
      c.auth = config::AuthState{};
      c.auth->user = config::UserProfile{"u1", std::nullopt, std::nullopt};
      c.auth->labFeatureGrants = config::LabFeatureGrantSnapshot{};
      if (with_grant) c.auth->labFeatureGrants->enabledFeatures = {"labs.agent_trace_viewer"};
    });
  }

  agent::run_persist::AgentRunDetail stored_run() {
    agent::run_persist::AgentRunDetail run;
    run.run_id = "run_5_0000abcd";
    run.created_at = "2024-01-01T00:00:00+00:00";
    run.model = "m";
    run.provider = "openai";
    agent::types::NormalizedMessage user;
    user.role = "user";
    user.text = "hello";
    run.messages = {user};
    agent::run_persist::persist_run(config_dir(), run);
    return run;
  }
};

TEST_F(AgentRunCommand, AnswersTheStoredRecordOnlyWhileTheTraceViewerIsAvailable) {
  auto run = stored_run();
  EXPECT_EQ(error("get_agent_run", {{"runId", run.run_id}}), "Agent 完整链路未开放");
  sign_in(false);
  EXPECT_EQ(error("get_agent_run", {{"runId", run.run_id}}), "Agent 完整链路未开放");
  sign_in(true);
  auto answered = call("get_agent_run", {{"runId", run.run_id}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, agent::run_persist::serialize_run(run));
}

TEST_F(AgentRunCommand, RefusesBadIdsAndReportsMissingOrBrokenRecords) {
  sign_in(true);
  EXPECT_EQ(error("get_agent_run", {{"runId", "run_a/../b"}}), "Invalid Agent run id");
  EXPECT_EQ(error("get_agent_run", {{"runId", ".."}}), "Invalid Agent run id");
  EXPECT_THAT(error("get_agent_run", {{"runId", "run_missing"}}), StartsWith(kReadFailed));
  std::filesystem::create_directories(config_dir() / "agent_runs");
  std::ofstream(config_dir() / "agent_runs" / "run_bad.json") << "{}";
  EXPECT_EQ(error("get_agent_run", {{"runId", "run_bad"}}),
            kMalformed + "missing field `run_id` at line 1 column 2");
}

}  // namespace
