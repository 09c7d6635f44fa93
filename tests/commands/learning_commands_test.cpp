// The learning commands through the command table: the detail of a segment
// and of an episode, a run over a segment's time window on a loopback model,
// and an episode run whose state the page follows before and after.
#include "commands/learning_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "recall_event_fixture.hpp"
#include "config/store/ai_presets.hpp"
#include "learning/learning_model.hpp"
#include "learning/learning_run.hpp"
#include "support/loopback_model_config.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ModelReply;
using test_support::ScriptedToolCall;
using total_recall::TotalRecallEvent;

constexpr std::int64_t kAt = 1797674400000;

class LearningCommandsTest : public commands_test::CommandTest {
 protected:
  void SetUp() override {
    test_support::empty_directory(config_dir());
  }
  TotalRecallEvent add(std::string id, std::int64_t ts) {
    return commands_test::record_recall_event(config_dir(), std::move(id), ts, false);
  }
  void use_model() {
    state->config->with([&](config::AppConfig& c) {
      test_support::use_loopback_assistant_model(c, server.base_url());
    });
  }
  test_support::ModelServer server;
};

TEST_F(LearningCommandsTest, DetailsOfASegmentAndOfAnEpisode) {
  add("a", kAt);
  add("b", kAt + 1000);
  json detail = ok("get_total_recall_learning_detail",
                   {{"segmentId", "seg"}, {"eventIds", json::array()}, {"startMs", kAt}, {"endMs", kAt + 1000}});
  EXPECT_EQ(detail["status"], "not_started");
  EXPECT_EQ(detail["input_stats"]["events_total"], 2);
  EXPECT_EQ(detail["steps"].size(), 4u);
  EXPECT_FALSE(detail.contains("run_id"));
  json episodes = ok("list_total_recall_episodes");
  ASSERT_EQ(episodes.size(), 1u);
  json of_episode = ok("get_total_recall_episode_learning_detail", {{"episodeId", episodes[0]["id"]}});
  EXPECT_EQ(of_episode["episode_id"], episodes[0]["id"]);
  EXPECT_EQ(of_episode["input_stats"]["events_total"], 2);
  EXPECT_EQ(error("get_total_recall_episode_learning_detail", {{"episodeId", "nobody"}}), "Recall episode not found");
  EXPECT_EQ(error("run_total_recall_episode_learning", {{"episodeId", "nobody"}}), "Recall episode not found");
}

// A model that writes the summary the run asks for, then ends its turn.
std::function<ModelReply(const json&)> summarising_model() {
  return [](const json& body) {
    // The run id and segment come from the first user message.
    const std::string user = body["messages"][1]["content"][0]["text"].get<std::string>();
    auto field = [&](std::string_view key) {
      auto at = user.find(std::string(key) + ": ");
      auto end = user.find('\n', at);
      return user.substr(at + key.size() + 2, end - at - key.size() - 2);
    };
    for (const auto& m : body["messages"]) {
      if (m["role"] == "tool") return ModelReply::with_text("Done.");
    }
    return ModelReply::with_tool_calls({ScriptedToolCall{
        "c1", "write_episode_summary",
        json{{"segment_id", field("segment_id")}, {"run_id", field("run_id")}, {"summary", "Chatted with the team."}}
            .dump(),
        std::nullopt}});
  };
}

TEST_F(LearningCommandsTest, ASegmentRunOverItsTimeWindow) {
  use_model();
  add("a", kAt);
  add("b", kAt + 1000);
  server.respond_with(summarising_model());
  json detail = ok("run_total_recall_learning", {{"segmentId", "wechat:Team:1"},
                                                 {"eventIds", json::array()},
                                                 {"startMs", kAt},
                                                 {"endMs", kAt + 1000},
                                                 {"retry", nullptr}});
  EXPECT_EQ(detail["status"], "completed") << detail.dump();
  EXPECT_EQ(detail["summary"], "Chatted with the team.");
  EXPECT_EQ(detail["input_stats"]["frames_used"], 2);
  EXPECT_EQ(detail["steps"][1]["title"], "Direct Learning");
  EXPECT_EQ(events("total-recall-updated").size(), 1u);
  // A segment run leaves the episode records alone.
  EXPECT_TRUE(events("total-recall-episode-updated").empty());
}

TEST_F(LearningCommandsTest, AnEpisodeRunEndsMarkedWithItsOutcome) {
  use_model();
  add("a", kAt);
  add("b", kAt + 1000);
  const std::string id = ok("list_total_recall_episodes")[0]["id"];
  server.respond_with(summarising_model());
  json detail = ok("run_total_recall_episode_learning", {{"episodeId", id}});
  EXPECT_EQ(detail["status"], "completed") << detail.dump();
  EXPECT_EQ(detail["episode_id"], id);
  json episode = ok("get_total_recall_episode", {{"episodeId", id}});
  EXPECT_EQ(episode["status"], "completed");
  EXPECT_EQ(episode["run_id"], detail["run_id"]);
  EXPECT_EQ(episode["summary_uri"], detail["summary_uri"]);
  EXPECT_EQ(events("total-recall-episode-updated").size(), 2u);
  // The stored run is what the page's detail shows afterwards.
  EXPECT_EQ(ok("get_total_recall_episode_learning_detail", {{"episodeId", id}})["summary"], "Chatted with the team.");
}

TEST_F(LearningCommandsTest, AnEpisodeRunThatFailsEndsMarkedFailed) {
  add("a", kAt);
  const std::string id = ok("list_total_recall_episodes")[0]["id"];
  EXPECT_EQ(error("run_total_recall_episode_learning", {{"episodeId", id}, {"retry", true}}),
            std::string(total_recall_learning::kNoLearningModel));
  auto snapshots = events("total-recall-episode-updated");
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(json::parse(snapshots[0])["episode"]["status"], "learning") << snapshots[0];
  EXPECT_EQ(json::parse(snapshots[1])["episode"]["status"], "failed") << snapshots[1];
  EXPECT_EQ(json::parse(snapshots[1])["episode"]["closed_reason"], "manual_learning");
}

}  // namespace
