#include "agent/tools/total_recall_context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/timeline.hpp"

namespace {

namespace fs = std::filesystem;
namespace ep = total_recall::episodes;
namespace recall = agent::tools::total_recall_context;
using nlohmann::json;
using total_recall::CaptureTrigger;
using total_recall::TotalRecallEvent;

constexpr std::int64_t kT = 1797674400000;  // 2026-12-19 10:00 UTC

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class RecallTools : public ::testing::Test {
 protected:
  // Local dates in UTC for the suite; the process's zone is put back after it.
  static void SetUpTestSuite() {
    if (const char* zone = std::getenv("TZ")) saved_zone() = zone;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  static void TearDownTestSuite() {
    if (saved_zone()) ::setenv("TZ", saved_zone()->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  static std::optional<std::string>& saved_zone() {
    static std::optional<std::string> zone;
    return zone;
  }
  void SetUp() override { context.data_dir = tmp.path(); }

  TotalRecallEvent add(const std::string& id, std::int64_t ts, const std::string& app, const std::string& key,
                       bool with_image = true) {
    TotalRecallEvent e;
    e.id = id;
    e.timestamp_ms = ts;
    e.trigger = CaptureTrigger::Click;
    e.app = app;
    e.conversation_key = key;
    e.window = app + " window";
    e.capture_role = "context";
    e.frame_hash = std::hash<std::string>{}(id);
    e.screenshot_path = "memory/.total-recall/assets/d/" + id + ".jpg";
    e.thumb_path = "memory/.total-recall/thumbs/d/" + id + ".jpg";
    if (with_image) write(tmp.path() / e.screenshot_path, "jpeg:" + id);
    EXPECT_TRUE(total_recall::timeline::append_event(tmp.path(), e));
    EXPECT_TRUE(ep::record_event(tmp.path(), e));
    return e;
  }
  std::string episode_of(const std::string& event_id) {
    auto listed = ep::list_episodes(tmp.path(), 0);
    EXPECT_TRUE(listed);
    if (!listed) return {};
    for (const auto& e : *listed) {
      for (const auto& id : e.event_ids) {
        if (id == event_id) return e.id;
      }
    }
    return {};
  }
  void summarise(const std::string& episode_id, const std::string& stem, const std::string& body) {
    write(tmp.path() / "memory/.total-recall/agent/summaries" / (stem + ".md"),
          "---\nepisode_id: \"" + episode_id + "\"\nrun_id: \"zzrun\"\n---\n\n" + body + "\n");
    ASSERT_TRUE(ep::mark_episode_learning(tmp.path(), episode_id, "done", std::string("run1"),
                                          "recall://summary/" + stem + ".md"));
  }
  Result<agent::types::ToolResult> call(const json& arguments) {
    return recall::TotalRecallContextTool().execute(arguments, context, {});
  }
  json search(json arguments) {
    arguments["mode"] = " search ";
    auto result = call(arguments);
    EXPECT_TRUE(result) << result.error();
    return result ? json::parse(result->output) : json();
  }

  test_support::TempDir tmp;
  agent::types::ToolContext context;
};

TEST_F(RecallTools, SearchFiltersByLocalDateAppAndKeywordNewestFirst) {
  add("a0", kT, "WeChat", "wechat:Team");
  add("a1", kT + 1000, "WeChat", "wechat:Team");
  add("b0", kT + 10000, "Notes", "notes:Groceries");
  std::string a = episode_of("a0");
  summarise(a, "a", "Discussed the quarterly budget.");

  json all = search(json::object());
  ASSERT_EQ(all["count"], 2);
  EXPECT_EQ(all["episodes"][0]["app"], "Notes");
  EXPECT_EQ(all["episodes"][1]["episode_id"], a);
  EXPECT_EQ(all["episodes"][1]["summary_excerpt"], "Discussed the quarterly budget.");
  EXPECT_TRUE(all["episodes"][0]["summary_excerpt"].is_null());
  EXPECT_EQ(all["filters"], (json{{"date", nullptr}, {"app", nullptr}, {"query", nullptr}}));

  EXPECT_EQ(search({{"app", "wechat"}})["count"], 1);
  EXPECT_EQ(search({{"query", "QUARTERLY"}})["count"], 1);
  EXPECT_EQ(search({{"query", "zzrun"}})["count"], 0);  // only in the front matter
  EXPECT_EQ(search({{"query", "groceries"}})["count"], 1);  // an event's conversation key
  EXPECT_EQ(search({{"query", "   "}})["count"], 2);
  EXPECT_EQ(search({{"date", "2026-12-19"}})["count"], 2);
  EXPECT_EQ(search({{"date", "2026-12-9"}})["count"], 0);
  EXPECT_EQ(search({{"limit", 0}})["count"], 1);

  auto result = call({{"mode", "search"}});
  EXPECT_EQ(result->title, "\u5168\u9762\u56de\u5fc6\u641c\u7d22");
  EXPECT_EQ(result->preview, "ok");
  EXPECT_TRUE(result->output.starts_with("{\n  \"count\": 2,\n  \"episodes\": ["));
  EXPECT_EQ(call({{"mode", "Search"}}).error(), "Unsupported total_recall_context mode: Search");
  EXPECT_EQ(call({{"mode", ""}}).error(), "Unsupported total_recall_context mode: ");
  EXPECT_EQ(call(json::object()).error(), "missing field `mode`");
}

TEST_F(RecallTools, SummariesAreReadSafelyAndExcerptsCutByCharacters) {
  add("a0", kT, "WeChat", "wechat:Team");
  std::string a = episode_of("a0");
  std::string long_body;
  for (int i = 0; i < 361; ++i) long_body += "\u4e2d";
  summarise(a, "a", long_body);
  std::string excerpt = search(json::object())["episodes"][0]["summary_excerpt"];
  EXPECT_EQ(excerpt, long_body.substr(0, 360 * 3) + "\u2026");
  for (const char* uri : {"recall://summary/../x.md", "recall://summary/a/b.md", "recall://summary/.md",
                          "recall://other/a.md", "recall://summary/missing.md"}) {
    auto none = recall::read_episode_summary(tmp.path(), std::string(uri));
    ASSERT_TRUE(none) << uri;
    EXPECT_FALSE(*none) << uri;
  }
  write(tmp.path() / "memory/.total-recall/agent/summaries/bad.md", "\xff\xfe");
  auto bad = recall::read_episode_summary(tmp.path(), std::string("recall://summary/bad.md"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read summary: "));
  ASSERT_TRUE(ep::mark_episode_learning(tmp.path(), a, "done", std::nullopt, std::string("recall://summary/bad.md")));
  auto failed = call({{"mode", "search"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to read summary: "));
  // The read without the summary never opens it.
  auto read = call({{"mode", "read"}, {"episode_id", a}, {"include_summary", false}});
  ASSERT_TRUE(read) << read.error();
}

TEST_F(RecallTools, ReadLoadsEventsAndScreenshotsOfOneEpisode) {
  add("a0", kT, "WeChat", "wechat:Team", false);
  add("a1", kT + 1000, "WeChat", "wechat:Team");
  add("a2", kT + 2000, "WeChat", "wechat:Team");
  add("a3", kT + 3000, "WeChat", "wechat:Team");
  std::string a = episode_of("a0");
  EXPECT_EQ(call({{"mode", "read"}}).error(), "episode_id is required when mode=read");
  EXPECT_EQ(call({{"mode", "read"}, {"episode_id", "  "}}).error(), "episode_id is required when mode=read");
  EXPECT_EQ(call({{"mode", "read"}, {"episode_id", "nobody"}}).error(), "Total Recall episode not found: nobody");

  auto read = call({{"mode", "read"}, {"episode_id", " " + a + " "}, {"include_images", true}, {"max_images", 2}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->title, "\u5168\u9762\u56de\u5fc6\u4e0a\u4e0b\u6587");
  EXPECT_EQ(read->preview, "4 events, 2 images");
  json out = json::parse(read->output);
  EXPECT_EQ(out["status"], "loaded");
  EXPECT_EQ(out["events"].size(), 4u);
  EXPECT_EQ(out["events"][0]["trigger"], "Click");
  EXPECT_FALSE(out["events_truncated"]);
  ASSERT_EQ(out["image_evidence"].size(), 2u);
  EXPECT_EQ(out["image_evidence"][0]["event_id"], "a1");
  EXPECT_EQ(out["image_evidence"][1]["image_index"], 2);
  const json& meta = **read->metadata;
  EXPECT_EQ(meta["episode_id"], a);
  EXPECT_EQ(meta["images"][0]["mime"], "image/jpeg");
  EXPECT_EQ(meta["images"][0]["image_base64"], digest::base64(std::string("jpeg:a1")));
  EXPECT_EQ(meta["screenshot_paths"][1], "memory/.total-recall/assets/d/a2.jpg");

  auto few = call({{"mode", "read"}, {"episode_id", a}, {"include_events", false}, {"max_events", 0},
                   {"include_images", true}});
  ASSERT_TRUE(few);
  json few_out = json::parse(few->output);
  EXPECT_TRUE(few_out["events"].empty());
  EXPECT_FALSE(few_out["events_truncated"]);
  EXPECT_EQ(few_out["images_returned"], 0);  // only a0 is looked at, and it has no file
  EXPECT_FALSE(few->metadata);
  EXPECT_EQ(few->preview, "4 events, 0 images");
  auto cut = call({{"mode", "read"}, {"episode_id", a}, {"max_events", 2}});
  EXPECT_TRUE(json::parse(cut->output)["events_truncated"]);
}

TEST_F(RecallTools, LatestSegmentToolPagesTheSegmentsScreenshots) {
  recall::LoadLatestTotalRecallSegmentContextTool tool;
  auto unavailable = tool.execute(json::object(), context, {});
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->output, "{\n  \"reason\": \"no_available_segment_at_session_start\",\n  \"status\": \"unavailable\"\n}");
  EXPECT_EQ(unavailable->preview, "unavailable");

  context.activity_context_target = agent::types::ActivityContextTarget{};
  context.activity_context_target->focus.app_name = "WeChat";
  context.activity_context_target->requested_at_ms = kT + 60000;
  auto none = tool.execute({{"reason", "see the picture"}}, context, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(json::parse(none->output), (json{{"reason", "see the picture"}, {"status", "no_recent_segment"}}));

  for (int i = 0; i < 8; ++i) add("c" + std::to_string(i), kT + i * 1000, "WeChat", "wechat:Team");
  auto first = tool.execute(json::object(), context, {});
  ASSERT_TRUE(first) << first.error();
  json page = json::parse(first->output);
  EXPECT_EQ(page["images_returned"], 6);
  EXPECT_TRUE(page["has_more"]);
  EXPECT_EQ(page["next_cursor"], 6);
  EXPECT_EQ(first->preview, "6 images from " + page["segment_id"].get<std::string>());
  const json& meta = **first->metadata;
  EXPECT_EQ(meta["images"].size(), 6u);
  EXPECT_EQ(meta["screenshot_paths"].size(), 6u);
  EXPECT_EQ(meta["segment_id"], page["segment_id"]);
  EXPECT_EQ(meta["images"][0]["mime"], "image/jpeg");
  auto second = tool.execute({{"cursor", 6}}, context, {});
  json rest = json::parse(second->output);
  EXPECT_EQ(rest["images_returned"], 2);
  EXPECT_FALSE(rest["has_more"]);
  EXPECT_TRUE(rest["next_cursor"].is_null());
  EXPECT_EQ(tool.execute({{"reason", "x"}, {"max_images", "6"}}, context, {}).error(),
            "invalid type: string \"6\", expected u64");
}

TEST(RecallResultBuilders, PreviewIsTheStatusText) {
  EXPECT_EQ(recall::json_tool_result("t", {{"status", 3}}).preview, "result");
  EXPECT_EQ(recall::json_tool_result("t", {{"status", "error"}}).preview, "error");
  EXPECT_EQ(recall::json_tool_result("t", json::array()).preview, "result");
}

}  // namespace
