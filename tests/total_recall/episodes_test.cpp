// Episodes on fixture folders: opening, continuing and closing by the
// activity rules, the fallback without current.json, bad lines kept through
// rewrites, views, deletion, learning marks, the one-time migration of
// older data, and the activity segments underneath.
#include "total_recall/episodes.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/json_input.hpp"

#include "support/temp_dir.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/segments.hpp"

namespace {

namespace fs = std::filesystem;
namespace ep = total_recall::episodes;
namespace tl = total_recall::timeline;
namespace seg = total_recall::segments;
using test_support::slurp;
using total_recall::CaptureTrigger;
using total_recall::TotalRecallEvent;

constexpr std::int64_t kT = 1797674400000;  // 2026-12-19 10:00 UTC

TotalRecallEvent event(std::string id, std::int64_t ts, std::string key = "wechat:Team",
                       CaptureTrigger trigger = CaptureTrigger::Click) {
  TotalRecallEvent e;
  e.id = std::move(id);
  e.timestamp_ms = ts;
  e.trigger = trigger;
  e.app = "WeChat";
  e.conversation_key = std::move(key);
  e.screenshot_path = "memory/.total-recall/assets/d/" + e.id + ".jpg";
  e.thumb_path = "memory/.total-recall/thumbs/d/" + e.id + ".jpg";
  return e;
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class Episodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  fs::path dir() const { return ep::episodes_dir(tmp_.path()); }
  // Appends to the timeline and records, as the capture cycle does.
  ep::EpisodeEventUpdate store(const TotalRecallEvent& e) {
    EXPECT_TRUE(tl::append_event(tmp_.path(), e));
    auto u = ep::record_event(tmp_.path(), e);
    EXPECT_TRUE(u) << u.error();
    return u.value_or(ep::EpisodeEventUpdate{});
  }
  test_support::TempDir tmp_;
};

TEST(Segments, ActivityKeysAndBoundaries) {
  struct KeyCase {
    std::string app;
    std::optional<std::string> key;
    std::string expected;
  };
  for (const auto& c : std::vector<KeyCase>{{" Notes\u3000", std::nullopt, "Notes"},
                                            {"   ", std::nullopt, "unknown-app"},
                                            {"A", " wx : chat:more", "wx"},
                                            {"A", " :chat", "A"},
                                            {"A", " whole ", "whole"},
                                            {"A", "  ", "A"}}) {
    TotalRecallEvent e = event("x", 0);
    e.app = c.app;
    e.conversation_key = c.key;
    EXPECT_EQ(seg::activity_key(e), c.expected) << c.app;
  }
  struct GapCase {
    CaptureTrigger trigger;
    std::int64_t gap;
    bool boundary;
  };
  for (const auto& c : std::vector<GapCase>{{CaptureTrigger::Click, 180000, false},
                                            {CaptureTrigger::Click, 180001, true},
                                            {CaptureTrigger::WindowFocus, 29999, false},
                                            {CaptureTrigger::WindowFocus, 30000, true},
                                            {CaptureTrigger::Click, 30000, false},
                                            {CaptureTrigger::WindowFocus, -5, false}}) {
    EXPECT_EQ(seg::is_segment_boundary(event("x", 1000 + c.gap, "k", c.trigger), 1000), c.boundary) << c.gap;
  }
  EXPECT_TRUE(seg::is_segment_boundary(event("x", std::numeric_limits<std::int64_t>::max()),
                                       std::numeric_limits<std::int64_t>::min()));
}

TEST(Segments, CutsEventsIntoRunsNewestFirst) {
  EXPECT_TRUE(seg::build_activity_segments({}).empty());
  auto segments =
      seg::build_activity_segments({event("c", 280000), event("a", 0), event("b", 100000), event("d", 460001)});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].id, "wechat:460001");
  EXPECT_EQ(segments[0].start_ms, segments[0].end_ms);
  EXPECT_EQ(segments[1].events.size(), 3u);
  EXPECT_EQ(segments[1].end_ms, 280000);
  auto aba = seg::build_activity_segments({event("1", 0, "a:x"), event("2", 1, "b:x"), event("3", 2, "a:x")});
  EXPECT_EQ(aba.size(), 3u);
}

TEST_F(Episodes, OpensContinuesAndClosesAtTheActivityRules) {
  auto first = store(event("e1", kT));
  EXPECT_EQ(first.episode.id, "wechat:" + std::to_string(kT));
  EXPECT_FALSE(first.closed_episode);
  auto same = store(event("e2", kT + 180000));
  EXPECT_EQ(same.episode.id, first.episode.id);
  EXPECT_EQ(same.episode.event_ids, (std::vector<std::string>{"e1", "e2"}));
  // Recording an event twice lists it once.
  auto again = ep::record_event(tmp_.path(), event("e2", kT + 180000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->episode.event_ids.size(), 2u);
  auto paused = store(event("e3", kT + 360001));
  ASSERT_TRUE(paused.closed_episode);
  EXPECT_EQ(paused.closed_episode->id, first.episode.id);
  EXPECT_EQ(paused.closed_episode->closed_reason, "boundary");
  auto other = store(event("e4", kT + 360002, "feishu:x"));
  ASSERT_TRUE(other.closed_episode);
  EXPECT_EQ(other.episode.activity_key, "feishu");
  auto focus = store(event("e5", kT + 360002 + 29999, "feishu:y", CaptureTrigger::WindowFocus));
  EXPECT_FALSE(focus.closed_episode);
  auto focus_late = store(event("e6", kT + 360002 + 29999 + 30000, "feishu:y", CaptureTrigger::WindowFocus));
  EXPECT_TRUE(focus_late.closed_episode);
  const std::string json = ep::update_to_json(focus_late);
  EXPECT_EQ(json.rfind(R"({"kind":"event","episode_id":")", 0), 0u) << json;
  EXPECT_NE(json.find(R"("closed_episode":{"id":")"), std::string::npos) << json;
  auto all = ep::read_all_episodes(tmp_.path());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  // Owner-only, as the rest of the store.
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
           {dir(), 0700}, {dir() / "2026-12-19.jsonl", 0600}, {dir() / ep::kCurrentFile, 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, mode) << path;
  }
}

TEST_F(Episodes, AnOlderEventMovesTheEndBackAndALostCurrentFileDoesNotSplitTheActivity) {
  store(event("e1", kT + 1000));
  auto older = store(event("e0", kT));
  EXPECT_EQ(older.episode.end_ms, kT);
  fs::remove(dir() / ep::kCurrentFile);
  auto next = store(event("e2", kT + 2000));
  EXPECT_FALSE(next.closed_episode);
  EXPECT_EQ(next.episode.event_ids.size(), 3u);
  EXPECT_TRUE(fs::exists(dir() / ep::kCurrentFile));
}

TEST_F(Episodes, AnUnreadableCurrentFileIsMovedAsideAndBadDayLinesAreKept) {
  store(event("e1", kT));
  write(dir() / ep::kCurrentFile, "{broken");
  std::ofstream(dir() / "2026-12-19.jsonl", std::ios::app) << "garbage line\n";
  auto next = store(event("e2", kT + 10));
  EXPECT_FALSE(next.closed_episode);
  EXPECT_EQ(next.episode.event_ids.size(), 2u);
  bool aside = false;
  for (const auto& f : fs::directory_iterator(dir())) {
    aside |= f.path().filename().string().starts_with("current.json.unreadable-");
  }
  EXPECT_TRUE(aside);
  EXPECT_NE(slurp(dir() / "2026-12-19.jsonl").find("garbage line\n"), std::string::npos);
  auto listed = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  // A whole rewrite keeps it too.
  ASSERT_TRUE(ep::delete_episode(tmp_.path(), listed->front().id));
  EXPECT_EQ(slurp(dir() / "2026-12-19.jsonl"), "garbage line\n");
}

TEST_F(Episodes, AnEpisodePastMidnightStaysInItsFirstDaysFile) {
  const std::int64_t late = 1797724740000;  // 23:59 UTC
  store(event("e1", late));
  store(event("e2", late + 120000));
  EXPECT_TRUE(fs::exists(dir() / "2026-12-19.jsonl"));
  EXPECT_FALSE(fs::exists(dir() / "2026-12-20.jsonl"));
}

TEST_F(Episodes, ViewsListsDeletionAndLearningMarks) {
  for (int i = 0; i < 5; ++i) store(event("e" + std::to_string(i), kT + i * 200000));
  auto two = ep::list_episodes(tmp_.path(), 2);
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(two->front().event_ids, std::vector<std::string>{"e4"});
  EXPECT_EQ(two->front().events.size(), 1u);
  const std::string view = ep::episode_to_json(two->front());
  EXPECT_NE(view.find(R"("event_ids":["e4"],"events":[{"id":"e4",)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"(],"status":"open"})"), std::string::npos) << view;
  EXPECT_EQ(ep::snapshot_to_json(two->front()), R"({"kind":"snapshot","episode":)" + view + "}");
  const std::string id = two->back().id;
  ASSERT_TRUE(ep::mark_episode_learning(tmp_.path(), id, "learning", std::string("run1"), std::nullopt));
  ASSERT_TRUE(ep::mark_episode_learning(tmp_.path(), id, "done", std::nullopt, std::string("recall://summary/x.md")));
  auto got = ep::get_episode(tmp_.path(), id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->run_id, "run1");
  EXPECT_EQ((*got)->status, "done");
  EXPECT_TRUE(ep::close_episode(tmp_.path(), "nobody", "manual_learning"));
  ASSERT_TRUE(ep::close_episode(tmp_.path(), two->front().id, "quiet_timeout"));
  EXPECT_FALSE(fs::exists(dir() / ep::kCurrentFile));
  // A view whose events are gone keeps the stored ids and times.
  ASSERT_TRUE(tl::delete_segment(tmp_.path(), {"e4"}, "s"));
  auto gone = ep::get_episode(tmp_.path(), two->front().id);
  ASSERT_TRUE(gone && *gone);
  EXPECT_TRUE((*gone)->events.empty());
  EXPECT_EQ((*gone)->event_ids, std::vector<std::string>{"e4"});
  auto removed = ep::delete_episode(tmp_.path(), two->front().id);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(**removed, std::vector<std::string>{"e4"});
  EXPECT_FALSE(*ep::delete_episode(tmp_.path(), "nobody"));
}

TEST_F(Episodes, DeletingTheOnlyEpisodeOfADateRemovesItsDayFile) {
  store(event("e1", kT - 86400000));
  store(event("e2", kT));
  auto listed = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(listed);
  ASSERT_TRUE(ep::delete_episode(tmp_.path(), listed->back().id));
  EXPECT_FALSE(fs::exists(dir() / "2026-12-18.jsonl"));
  EXPECT_TRUE(fs::exists(dir() / "2026-12-19.jsonl"));
}

TEST_F(Episodes, MigrationGivesEveryUnlistedEventOneEpisodeOnce) {
  const fs::path agent = total_recall::total_recall_root(tmp_.path()) / "agent";
  // Ten events of "wechat", two of "notes", one already in a stored episode.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tl::append_event(tmp_.path(), event("w" + std::to_string(i), kT + i)));
  ASSERT_TRUE(tl::append_event(tmp_.path(), event("n1", kT + 100, "notes:a")));
  ASSERT_TRUE(tl::append_event(tmp_.path(), event("n2", kT + 200, "notes:a")));
  ASSERT_TRUE(tl::append_event(tmp_.path(), event("s1", kT + 300, "dingtalk:z")));
  ASSERT_TRUE(ep::record_event(tmp_.path(), event("s1", kT + 300, "dingtalk:z")));
  write(agent / "summaries" / "early.md",
        "ignored\n---\ntitle: x\nepisode_id: \"wechat:" + std::to_string(kT) + "\"\n---\nbody\n");
  write(agent / "runs" / "early.json", R"({"run_id":"r1","status":"applied","input_stats":{"events_total":3}})");
  write(agent / "summaries" / "later.md", "---\nepisode_id: wechat:" + std::to_string(kT + 1) + "\n---\n");
  write(agent / "summaries" / "nodate.md", "---\nepisode_id: wechat\n---\n");
  auto listed = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, ep::TotalRecallEpisode> by_id;
  for (const auto& e : *listed) by_id[e.id] = e;
  const auto& early = by_id.at("wechat:" + std::to_string(kT));
  EXPECT_EQ(early.event_ids, (std::vector<std::string>{"w0", "w1", "w2"}));
  EXPECT_EQ(early.status, "applied");
  EXPECT_EQ(early.run_id, "r1");
  EXPECT_EQ(early.summary_uri, "recall://summary/early.md");
  const auto& later = by_id.at("wechat:" + std::to_string(kT + 1));
  EXPECT_EQ(later.event_ids.size(), 7u);
  EXPECT_EQ(later.status, "completed");
  const auto& notes = by_id.at("notes:" + std::to_string(kT + 100));
  EXPECT_EQ(notes.closed_reason, "legacy_backfill");
  EXPECT_EQ(by_id.size(), 4u);
  EXPECT_EQ(slurp(dir() / ep::kMarkerFile), "{\"version\":1}\n");
  // Once: removing the marker again adds nothing new.
  fs::remove(dir() / ep::kMarkerFile);
  auto again = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 4u);
}

TEST_F(Episodes, AnEmptyTimelineWritesOnlyTheMarker) {
  auto listed = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_TRUE(fs::exists(dir() / ep::kMarkerFile));
  int day_files = 0;
  for (const auto& f : fs::directory_iterator(dir())) day_files += f.path().extension() == ".jsonl";
  EXPECT_EQ(day_files, 0);
}

TEST_F(Episodes, TheLatestFewAreThoseThatReadingEveryDayGives) {
  const std::int64_t day = 86400000;
  // Ten days of three activities each, an event a minute apart.
  for (int d = 0; d < 10; ++d) {
    for (int a = 0; a < 3; ++a) {
      const std::int64_t t = kT - (10 - d) * day + a * 600000;
      const std::string key = std::vector<std::string>{"wechat:x", "feishu:y", "slack:z"}[a];
      for (int i = 0; i < 2; ++i) {
        store(event("e" + std::to_string(d) + "_" + std::to_string(a) + "_" + std::to_string(i), t + i * 60000, key));
      }
    }
  }
  ASSERT_TRUE(ep::list_episodes(tmp_.path(), 0));  // the older data's one pass
  auto line = [](const std::string& id, std::int64_t start, std::int64_t end) {
    ep::StoredEpisode e{id, "k", "A", start, end, {}, "closed", std::nullopt, std::nullopt, std::nullopt};
    return config::record::to_compact(e);
  };
  // An old day holding the latest end of all, one tying with a later day,
  // one in the record's array form and one whose key is spelt with an escape.
  std::string escaped = line("escaped", kT - 20 * day, kT + 4 * day);
  escaped.replace(escaped.find("end_ms"), 6, "end\\u005fms");
  write(dir() / "2026-11-01.jsonl", line("long", kT - 48 * day, kT + 5 * day) + "\n" +
                                        line("tie", kT - 48 * day + 1, kT - day + 660000) + "\n");
  write(dir() / "2026-11-05.jsonl", R"(["array","k","A",1,)" + std::to_string(kT + 3 * day) + R"(,[],"closed"])" + "\n");
  write(dir() / "2026-11-10.jsonl", escaped + "\n");
  auto all = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 34u);
  EXPECT_EQ((*all)[0].id, "long");
  for (std::size_t limit : {1u, 2u, 3u, 4u, 5u, 7u, 12u, 33u, 34u, 40u}) {
    auto few = ep::list_episodes(tmp_.path(), limit);
    ASSERT_TRUE(few) << few.error();
    ASSERT_EQ(few->size(), std::min<std::size_t>(limit, all->size())) << limit;
    for (std::size_t i = 0; i < few->size(); ++i) {
      EXPECT_EQ((*few)[i].id, (*all)[i].id) << limit << " " << i;
      EXPECT_EQ((*few)[i].events, (*all)[i].events) << limit << " " << i;
    }
  }
}

// The page's list gives each episode the view that the episode's own view
// gives: an event two episodes name goes to both, of two events with one id
// the older one, an id with no event keeps its place in the stored ids only.
TEST_F(Episodes, TheListsViewsAreTheEpisodesOwnViews) {
  ASSERT_TRUE(ep::list_episodes(tmp_.path(), 0));  // the older data's one pass: none
  for (const auto& e : {event("e1", kT), event("e2", kT + 1000), event("e3", kT + 2000)}) {
    ASSERT_TRUE(tl::append_event(tmp_.path(), e));
  }
  ASSERT_TRUE(tl::append_event(tmp_.path(), event("e2", kT + 500, "feishu:y")));  // one id, an older event
  auto line = [](const std::string& id, std::int64_t end, std::vector<std::string> ids) {
    ep::StoredEpisode e{id, "wechat:Team", "A", kT, end, std::move(ids), "closed", std::nullopt, std::nullopt,
                        std::nullopt};
    return config::record::to_compact(e);
  };
  write(dir() / "2026-12-19.jsonl", line("a", kT + 3000, {"e3", "e1", "gone"}) + "\n" +
                                        line("b", kT + 2000, {"e1", "e2"}) + "\n" + line("c", kT + 1000, {"e2"}) + "\n");
  auto listed = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  for (const auto& view : *listed) {
    auto own = ep::get_episode(tmp_.path(), view.id);
    ASSERT_TRUE(own && *own) << view.id;
    EXPECT_EQ(ep::episode_to_json(view), ep::episode_to_json(**own)) << view.id;
  }
  EXPECT_EQ((*listed)[0].events.size(), 2u);
  EXPECT_EQ((*listed)[1].events.size(), 2u);
  EXPECT_EQ((*listed)[1].events.at(1).timestamp_ms, kT + 500);
  EXPECT_EQ((*listed)[2].events.at(0).timestamp_ms, kT + 500);
}

// Of an id stored twice the older copy shows, in the page's list and in the
// episode's own view alike, however many days lie between the copies and
// whether or not the episode's other events are found.
TEST_F(Episodes, AnIdStoredTwiceShowsItsOlderCopyWhereverItIs) {
  constexpr std::int64_t kDay = 86400000;
  const std::string a = "tr_" + std::to_string(kT) + "_0000000a";
  const std::string b = "tr_" + std::to_string(kT + 1000) + "_0000000b";
  struct Case {
    int days_between;
    bool other_found;
  };
  for (const Case& c : std::vector<Case>{{2, true}, {2, false}, {5, true}, {5, false}, {40, true}, {40, false}}) {
    SCOPED_TRACE(::testing::Message() << c.days_between << " days apart, other event found: " << c.other_found);
    const fs::path config = tmp_.path() / (std::to_string(c.days_between) + (c.other_found ? "-found" : "-missing"));
    ASSERT_TRUE(ep::list_episodes(config, 0));  // the older data's one pass: none
    const std::int64_t older = kT - c.days_between * kDay;
    ASSERT_TRUE(tl::append_event(config, event(a, kT)));
    ASSERT_TRUE(tl::append_event(config, event(a, older, "feishu:Older")));
    if (c.other_found) {
      ASSERT_TRUE(tl::append_event(config, event(b, kT + 1000)));
    }
    ep::StoredEpisode stored{"x", "wechat:Team", "A", kT, kT + 1000, {a, b}, "closed", std::nullopt, std::nullopt,
                             std::nullopt};
    write(ep::episodes_dir(config) / "2026-12-19.jsonl", config::record::to_compact(stored) + "\n");
    auto own = ep::get_episode(config, "x");
    ASSERT_TRUE(own && *own);
    auto every = ep::list_episodes(config, 0);
    auto page = ep::list_episodes(config, 200);
    ASSERT_TRUE(every && page);
    ASSERT_EQ(every->size(), 1u);
    ASSERT_EQ(page->size(), 1u);
    for (const auto* view : {&**own, &every->front(), &page->front()}) {
      ASSERT_EQ(view->events.size(), c.other_found ? 2u : 1u);
      EXPECT_EQ(view->events.front().id, a);
      EXPECT_EQ(view->events.front().timestamp_ms, older);
      EXPECT_EQ(view->events.front().conversation_key, "feishu:Older");
    }
  }
}

TEST_F(Episodes, ALineCutInsideACharacterCostsOnlyThatLine) {
  store(event("e1", kT));
  store(event("e2", kT + 1000, "feishu:y"));
  const std::string cut = std::string(R"({"id":"x:1","activity_key":"x","app":")") + "\xe7\xbe";
  std::ofstream(dir() / "2026-12-19.jsonl", std::ios::app) << cut << "\n";
  auto listed = ep::list_episodes(tmp_.path(), 0);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  auto more = store(event("e3", kT + 2000, "feishu:y"));
  EXPECT_EQ(more.episode.event_ids.size(), 2u);
  EXPECT_NE(slurp(dir() / "2026-12-19.jsonl").find(cut + "\n"), std::string::npos);
  auto one = ep::list_episodes(tmp_.path(), 1);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->front().event_ids, (std::vector<std::string>{"e2", "e3"}));
}

TEST_F(Episodes, ACaptureChangesOnlyItsOwnEpisodeWhateverOtherDaysHold) {
  store(event("e1", kT));
  // Another day's file that cannot be read at all.
  const fs::path other = dir() / "2026-12-01.jsonl";
  write(other, "");
  fs::resize_file(other, json_input::kHistoryFile.max_bytes + 1);
  auto next = ep::record_event(tmp_.path(), event("e2", kT + 1000));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->episode.event_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(fs::file_size(other), json_input::kHistoryFile.max_bytes + 1);
  // What must read every day says why it cannot.
  EXPECT_FALSE(ep::list_episodes(tmp_.path(), 0));
}

TEST(LearningFiles, FileStemsAreSafeAndDistinct) {
  const std::string stem = total_recall::learning_detail::episode_file_stem("微信:Team/1:5");
  EXPECT_EQ(stem.substr(0, 9), "Team-1-5-");
  EXPECT_EQ(stem.size(), 9u + 8u);
  EXPECT_EQ(total_recall::learning_detail::episode_file_stem("::").substr(0, 8), "episode-");
}

}  // namespace
