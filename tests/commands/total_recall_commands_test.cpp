// The recall page's commands over a store in the configuration directory:
// timeline and episode lists in their JSON forms, the image command reading
// only the store's JPEG files without links, deletion and clearing, the
// statistics and the folder.
#include "commands/total_recall_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "recall_event_fixture.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/auto_learning.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/timeline.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using total_recall::TotalRecallEvent;

class TotalRecallCommandsTest : public commands_test::CommandTest {
 protected:
  void SetUp() override { test_support::empty_directory(config_dir()); }
  TotalRecallEvent add(std::string id, std::int64_t ts) {
    return commands_test::record_recall_event(config_dir(), std::move(id), ts, true);
  }
};

TEST_F(TotalRecallCommandsTest, ListsTheTimelineAndEpisodesNewestFirst) {
  EXPECT_EQ(ok("list_total_recall_events"), json::array());
  add("a", 1797674400000);
  add("b", 1797674401000);
  json events = ok("list_total_recall_events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["id"], "b");
  EXPECT_FALSE(events[0].contains("capture_role"));
  EXPECT_EQ(ok("list_total_recall_events", {{"limit", 1}}).size(), 1u);
  json episodes = ok("list_total_recall_episodes");
  ASSERT_EQ(episodes.size(), 1u);
  EXPECT_EQ(episodes[0]["events"].size(), 2u);
  EXPECT_EQ(episodes[0]["events"][0]["id"], "a");  // oldest first within an episode
  EXPECT_FALSE(episodes[0]["events"][0].contains("capture_role"));
  EXPECT_EQ(ok("get_total_recall_episode", {{"episodeId", episodes[0]["id"]}})["status"], "open");
  EXPECT_EQ(ok("get_total_recall_episode", {{"episodeId", "nobody"}}), json());
  json stats = ok("get_total_recall_stats");
  EXPECT_EQ(stats["total_events"], 2);
}

TEST_F(TotalRecallCommandsTest, TheImageCommandReadsOnlyStoreJpegsWithoutLinks) {
  auto e = add("a", 1797674400000);
  json bytes = ok("get_total_recall_image", {{"path", e.thumb_path}});
  ASSERT_TRUE(bytes.is_array());
  EXPECT_EQ(bytes[0], 0xFF);
  const fs::path root = total_recall::total_recall_root(config_dir());
  std::ofstream(config_dir() / "outside.jpg") << "secret";
  fs::create_symlink(config_dir() / "outside.jpg", root / "assets" / "2026-12-19" / "link.jpg");
  for (const std::string path :
       {"memory/.total-recall/assets/2026-12-19/link.jpg", "memory/.total-recall/events/2026-12-19.jsonl",
        "memory/.total-recall/assets/../../../outside.jpg", "config.json"}) {
    error("get_total_recall_image", {{"path", path}});
  }
}

TEST_F(TotalRecallCommandsTest, DeletingAnEpisodeRemovesItsEventsImagesAndRecord) {
  auto a = add("a", 1797674400000);
  add("b", 1797674400000 + 200000);  // a pause: a second episode
  json episodes = ok("list_total_recall_episodes");
  ASSERT_EQ(episodes.size(), 2u);
  const std::string older = episodes[1]["id"];
  EXPECT_EQ(ok("delete_total_recall_episode", {{"episodeId", older}}), json(1));
  EXPECT_FALSE(fs::exists(config_dir() / a.screenshot_path));
  EXPECT_EQ(ok("list_total_recall_episodes").size(), 1u);
  EXPECT_EQ(ok("delete_total_recall_episode", {{"episodeId", older}}), json(0));
  EXPECT_EQ(ok("delete_total_recall_segment", {{"segmentId", "s"}, {"eventIds", json::array({"b"})}}), json(1));
  EXPECT_EQ(ok("list_total_recall_events"), json::array());
}

// The open episode deleted: what is stored next opens a segment of its own,
// never one filed under the deleted id.
TEST_F(TotalRecallCommandsTest, DeletingTheOpenEpisodeDropsItsPendingSegment) {
  auto segments = std::make_shared<total_recall::auto_learning::Segments>();
  services->recall_segments = segments;
  segments->notify_event_stored(add("a", 1797674400000));
  json episodes = ok("list_total_recall_episodes");
  ASSERT_EQ(episodes.size(), 1u);
  const std::string open = episodes[0]["id"];
  ASSERT_TRUE(segments->pending_segment());
  ASSERT_EQ(total_recall::auto_learning::segment_id(*segments->pending_segment()), open);
  EXPECT_EQ(ok("delete_total_recall_episode", {{"episodeId", open}}), json(1));
  EXPECT_FALSE(segments->pending_segment());
  segments->notify_event_stored(add("b", 1797674401000));
  ASSERT_TRUE(segments->pending_segment());
  EXPECT_NE(total_recall::auto_learning::segment_id(*segments->pending_segment()), open);
  EXPECT_EQ(segments->pending_segment()->event_ids, std::vector<std::string>{"b"});
  // Deleting by events does the same.
  EXPECT_EQ(ok("delete_total_recall_segment", {{"segmentId", "s"}, {"eventIds", json::array({"b"})}}), json(1));
  EXPECT_FALSE(segments->pending_segment());
}

TEST_F(TotalRecallCommandsTest, ClearingAndOpeningTheFolder) {
  add("a", 1797674400000);
  EXPECT_EQ(ok("clear_total_recall_events"), json());
  EXPECT_FALSE(fs::exists(total_recall::total_recall_root(config_dir())));
  EXPECT_EQ(ok("open_total_recall_dir"), json());
  EXPECT_TRUE(fs::is_directory(total_recall::total_recall_root(config_dir()) / "events"));
}

}  // namespace
