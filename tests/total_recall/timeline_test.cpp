// The event store on fixture folders: the event's written form, day files
// with bad lines, listing and time windows, segment deletion with its image
// files, refused paths and links, owner-only modes, concurrent appends and
// deletions, skip statistics and the store summary.
#include "total_recall/timeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_input.hpp"

#include "support/recall_events.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/learning_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace tl = total_recall::timeline;
using test_support::slurp;
using total_recall::CaptureTrigger;
using total_recall::TotalRecallEvent;

// 2026-12-19 10:00:00 UTC
constexpr std::int64_t kDay = 1797674400000;

TotalRecallEvent event(std::string id, std::int64_t ts, CaptureTrigger trigger = CaptureTrigger::Click) {
  return test_support::recall_event(std::move(id), ts, trigger);
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class Timeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  fs::path root() const { return total_recall::total_recall_root(dir_.path()); }
  std::vector<std::string> ids(const std::vector<TotalRecallEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
  test_support::TempDir dir_;
};

TEST_F(Timeline, WritesOnlyTheKeysAnEventHasInTheStoredOrder) {
  TotalRecallEvent e = event("tr_1_a", 1);
  EXPECT_EQ(total_recall::event_to_json(e),
            R"({"id":"tr_1_a","timestamp_ms":1,"trigger":"click","app":"WeChat",)"
            R"("screenshot_path":"memory/.total-recall/assets/d/tr_1_a.jpg",)"
            R"("thumb_path":"memory/.total-recall/thumbs/d/tr_1_a.jpg","width":10,"height":20,)"
            R"("file_size":100,"draft_related":false})");
  e.window = "Team 群";
  e.conversation_key = "team.chat:Team";
  e.diff_score = std::numeric_limits<double>::quiet_NaN();
  e.frame_hash = 7;
  e.capture_role = "interaction";
  const std::string json = total_recall::event_to_json(e);
  EXPECT_NE(json.find(R"("window":"Team 群","conversation_key")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("diff_score":null,"frame_hash":7,"capture_role":"interaction","draft_related")"),
            std::string::npos)
      << json;
  auto back = total_recall::event_from_json(json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->window, e.window);
  EXPECT_FALSE(back->diff_score);
}

TEST_F(Timeline, ReadsTheArrayFormAndRefusesBadRecords) {
  auto arr =
      total_recall::event_from_json(R"(["tr_1_a",1,"idle","A",null,null,"p","t",1,2,3,null,null,"",false,null])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->trigger, CaptureTrigger::Idle);
  const std::vector<std::string> bad = {
      R"({"id":"a","timestamp_ms":1,"trigger":"TypingPause","app":"A","screenshot_path":"p","thumb_path":"t","width":1,"height":2,"file_size":3,"draft_related":false})",
      R"({"id":"a","id":"b","timestamp_ms":1,"trigger":"click","app":"A","screenshot_path":"p","thumb_path":"t","width":1,"height":2,"file_size":3,"draft_related":false})",
      R"({"id":"a","timestamp_ms":1,"trigger":"click","app":"A","screenshot_path":"p","width":1,"height":2,"file_size":3,"draft_related":false})",
      R"({"id":"a","timestamp_ms":1,"trigger":"click","app":"A","screenshot_path":"p","thumb_path":"t","width":1,"height":2,"file_size":3,"capture_role":null,"draft_related":false})",
  };
  for (const auto& text : bad) EXPECT_FALSE(total_recall::event_from_json(text)) << text;
}

TEST_F(Timeline, DayFilesPassOverBadLinesAndListNewestFirstInFileOrderForTies) {
  for (const auto& e : {event("a", kDay), event("b", kDay + 5), event("c", kDay + 5)}) {
    ASSERT_TRUE(tl::append_event(dir_.path(), e));
  }
  // A blank line, a line without "thumb_path", a line with a key the record lacks.
  std::string extra = "   \n{\"id\":\"x\"}\n";
  std::string with_extra = total_recall::event_to_json(event("d", kDay - 1));
  with_extra.insert(1, "\"extra\":1,");
  std::ofstream(tl::event_log_path(dir_.path(), kDay), std::ios::app) << extra << with_extra << "\r\n";
  auto all = tl::list_events(dir_.path(), 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"b", "c", "a", "d"}));
  auto two = tl::list_events(dir_.path(), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(ids(*two), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(tl::event_log_path(dir_.path(), kDay).filename(), "2026-12-19.jsonl");
  // Many ties, in every kind of reordering: the order a stable sort gives.
  test_support::TempDir many;
  std::vector<total_recall::TotalRecallEvent> written;
  for (int i = 0; i < 60; ++i) written.push_back(event("m" + std::to_string(i), kDay + (i * 7) % 11));
  for (const auto& e : written) ASSERT_TRUE(tl::append_event(many.path(), e));
  std::stable_sort(written.begin(), written.end(),
                   [](const auto& x, const auto& y) { return x.timestamp_ms > y.timestamp_ms; });
  for (std::size_t limit : {0u, 1u, 17u, 60u}) {
    auto listed = tl::list_events(many.path(), limit);
    ASSERT_TRUE(listed);
    auto expected = ids(written);
    if (limit != 0) expected.resize(limit);
    EXPECT_EQ(ids(*listed), expected) << limit;
  }
}

TEST_F(Timeline, AMissingStoreListsNothingAndWindowsReadOnlyTheirDays) {
  auto none = tl::list_events(dir_.path(), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const std::int64_t day = 86400000;
  for (const auto& e : {event("d1", kDay - day), event("d2", kDay), event("d3", kDay + day)}) {
    ASSERT_TRUE(tl::append_event(dir_.path(), e));
  }
  // A day outside the window that does not read must not matter.
  write(tl::events_dir(dir_.path()) / "2026-12-25.jsonl", "\xff\xfe");
  auto window = tl::list_events_between(dir_.path(), kDay, kDay + day, 0);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(ids(*window), (std::vector<std::string>{"d3", "d2"}));
  auto inverted = tl::list_events_between(dir_.path(), kDay + 1, kDay, 0);
  ASSERT_TRUE(inverted);
  EXPECT_TRUE(inverted->empty());
  // The undecodable day costs only its one line.
  auto all = tl::list_events(dir_.path(), 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"d3", "d2", "d1"}));
}

TEST_F(Timeline, ALineCutInsideACharacterCostsThatLineNotItsNeighboursOrItsDay) {
  auto a = event("a", kDay), b = event("b", kDay + 2);
  for (const auto& e : {a, b}) {
    write(dir_.path() / e.screenshot_path, "jpg");
    write(dir_.path() / e.thumb_path, "jpg");
  }
  ASSERT_TRUE(tl::append_event(dir_.path(), a));
  // A window title whose last character a crash cut in half.
  std::string cut = total_recall::event_to_json(event("x", kDay + 1));
  cut = cut.substr(0, cut.find("\"screenshot_path\"")) + "\"window\":\"\xe7\xbe";
  std::ofstream(tl::event_log_path(dir_.path(), kDay), std::ios::app) << cut << "\n";
  ASSERT_TRUE(tl::append_event(dir_.path(), b));
  auto all = tl::list_events(dir_.path(), 0);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"b", "a"}));
  auto window = tl::list_events_between(dir_.path(), kDay, kDay + 10, 0);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(ids(*window), (std::vector<std::string>{"b", "a"}));
  auto stats = tl::calculate_stats(dir_.path(), kDay);
  EXPECT_EQ(stats.total_events, 2u);
  EXPECT_TRUE(stats.errors.empty());
  // Its screenshots can be deleted, and the cut line stays as it was.
  auto removed = tl::delete_segment(dir_.path(), {"a"}, "s");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(dir_.path() / a.screenshot_path));
  EXPECT_FALSE(fs::exists(dir_.path() / a.thumb_path));
  const std::string text = slurp(tl::event_log_path(dir_.path(), kDay));
  EXPECT_EQ(text, cut + "\n" + total_recall::event_to_json(b) + "\n");
}

TEST_F(Timeline, AWindowReachingBackToTheYearOneReadsEveryDayTheStoreHas) {
  using namespace std::chrono;
  auto at = [](year_month_day d) {
    return static_cast<std::int64_t>(duration_cast<milliseconds>(sys_days(d).time_since_epoch()).count());
  };
  const std::int64_t year_one = at(year{1} / 1 / 1), year_five = at(year{5} / 6 / 1) + 3600000;
  const std::int64_t day = 86400000;
  for (const auto& e : {event("old", year_five), event("d1", kDay - day), event("d2", kDay), event("d3", kDay + day)}) {
    ASSERT_TRUE(tl::append_event(dir_.path(), e));
  }
  EXPECT_TRUE(fs::exists(tl::events_dir(dir_.path()) / "5-06-01.jsonl"));
  struct Case {
    std::int64_t start, end;
    std::vector<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{{year_one, kDay + day, {"d3", "d2", "d1", "old"}},
                                         {at(year{9} / 1 / 1), kDay + day, {"d3", "d2", "d1"}},
                                         {at(year{3} / 1 / 1), at(year{1000} / 1 / 1), {"old"}},
                                         {year_one, year_five - 1, {}}}) {
    auto window = tl::list_events_between(dir_.path(), c.start, c.end, 0);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(ids(*window), c.expected) << c.start << ".." << c.end;
  }
}

TEST_F(Timeline, EventsAreFoundByIdInTheDaysTheirIdsName) {
  const std::int64_t day = 86400000;
  auto id = [](std::int64_t ms) { return "tr_" + std::to_string(ms) + "_0123abcd"; };
  for (std::int64_t t : {kDay - day, kDay, kDay + day}) ASSERT_TRUE(tl::append_event(dir_.path(), event(id(t), t)));
  // Stored under the day before, as under a time zone further west.
  const std::int64_t moved = kDay + 2 * day;
  std::ofstream(tl::event_log_path(dir_.path(), kDay + day), std::ios::app)
      << total_recall::event_to_json(event(id(moved), moved)) << "\n";
  ASSERT_TRUE(tl::append_event(dir_.path(), event("plain", kDay + 5)));
  auto found = tl::find_events(dir_.path(), {id(kDay), id(moved), id(kDay + 7 * day)});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(ids(*found), (std::vector<std::string>{id(moved), id(kDay)}));
  // An id of another form is looked for everywhere.
  auto plain = tl::find_events(dir_.path(), {"plain", id(kDay - day)});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(ids(*plain), (std::vector<std::string>{"plain", id(kDay - day)}));
  EXPECT_TRUE(tl::find_events(dir_.path(), {})->empty());
}

// An id the day file can only hold escaped is among the ids kept of its day,
// so a later start still finds it there.
TEST_F(Timeline, AnIdWrittenWithAnEscapeIsFoundAfterAStart) {
  const std::int64_t day = 86400000;
  const std::string quoted = "say \"hi\"";
  ASSERT_TRUE(tl::append_event(dir_.path(), event("tr_" + std::to_string(kDay) + "_0123abcd", kDay)));
  ASSERT_TRUE(tl::append_event(dir_.path(), event(quoted, kDay - 3 * day)));
  // The day's ids are learnt again from the file, as after they were lost.
  fs::remove_all(tl::events_dir(dir_.path()) / ".ids");
  for (int start = 0; start < 2; ++start) {
    total_recall::note_store_cleared();
    auto found = tl::find_events(dir_.path(), {quoted});
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(ids(*found), std::vector<std::string>{quoted}) << "start " << start;
  }
}

// Each day's ids are kept on disk for the next start. Kept ids that no
// longer stand for their day (gone, older than the day, cut, zero-filled by a
// crash, another day's, of bytes changed in place at the same size) are made
// again from the day, so the older copy of an id is found all the same; ids
// of a day whose times alone changed still stand.
TEST_F(Timeline, KeptIdsThatNoLongerStandForTheirDayAreMadeAgainFromIt) {
  const std::int64_t day = 86400000;
  const std::int64_t older = kDay - 5 * day;  // 2026-12-14, a day the id does not name
  auto id = [](char c) { return "tr_" + std::to_string(kDay) + "_0000000" + c; };
  const std::string a = id('a');
  using Config = const fs::path&;
  auto kept_of = [](Config config, const char* date) {
    return tl::events_dir(config) / ".ids" / (std::string(date) + ".ids");
  };
  // Each puts the older copy of `a` into 2026-12-14 and leaves that day's
  // kept ids as the case has them; it answers what the store kept with the
  // copy in, when the day's bytes are as the store wrote them. `before` is
  // what it kept without the copy.
  struct Case {
    const char* name;
    std::function<std::string(Config, const std::string& before)> make;
  };
  auto with_older_copy = [&](Config config) {
    EXPECT_TRUE(tl::append_event(config, event(a, older)));
    return slurp(kept_of(config, "2026-12-14"));
  };
  const std::vector<Case> cases = {
      {"missing",
       [&](Config config, const std::string&) {
         auto kept = with_older_copy(config);
         fs::remove(kept_of(config, "2026-12-14"));
         return kept;
       }},
      {"older than the day",
       [&](Config config, const std::string& before) {
         auto kept = with_older_copy(config);
         write(kept_of(config, "2026-12-14"), before);
         return kept;
       }},
      {"cut",
       [&](Config config, const std::string&) {
         auto kept = with_older_copy(config);
         fs::resize_file(kept_of(config, "2026-12-14"), kept.size() - 8);
         return kept;
       }},
      {"zero-filled",
       [&](Config config, const std::string&) {
         auto kept = with_older_copy(config);
         write(kept_of(config, "2026-12-14"), std::string(kept.size(), '\0'));
         return kept;
       }},
      {"another day's",
       [&](Config config, const std::string&) {
         auto kept = with_older_copy(config);
         fs::copy_file(kept_of(config, "2026-12-13"), kept_of(config, "2026-12-14"),
                       fs::copy_options::overwrite_existing);
         return kept;
       }},
      {"of bytes changed in place",
       [&](Config config, const std::string&) {
         // The last event's id becomes `a`; the file keeps its size.
         const fs::path path = tl::event_log_path(config, older);
         std::string text = slurp(path);
         for (auto at = text.find(id('b')); at != std::string::npos; at = text.find(id('b'), at)) {
           text.replace(at, a.size(), a);
         }
         std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << text;
         return std::string();
       }},
      {"of a day whose times alone changed",
       [&](Config config, const std::string&) {
         auto kept = with_older_copy(config);
         ::utimensat(AT_FDCWD, tl::event_log_path(config, older).c_str(), nullptr, 0);
         return kept;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = dir_.path() / c.name;
    ASSERT_TRUE(tl::append_event(config, event(a, kDay)));
    // 2026-12-13 is as large as 2026-12-14 will be.
    for (char other : {'c', 'd'}) ASSERT_TRUE(tl::append_event(config, event(id(other), older - day)));
    ASSERT_TRUE(tl::append_event(config, event(id('b'), older)));
    const std::string kept = c.make(config, slurp(kept_of(config, "2026-12-14")));
    for (int start = 0; start < 2; ++start) {
      // What this process knows of the files goes, as at a start.
      total_recall::note_store_cleared();
      auto found = tl::find_events(config, {a});
      ASSERT_TRUE(found) << found.error();
      std::vector<std::int64_t> times;
      for (const auto& e : *found) times.push_back(e.timestamp_ms);
      EXPECT_EQ(times, (std::vector<std::int64_t>{kDay, older})) << "start " << start;
    }
    if (!kept.empty()) EXPECT_EQ(slurp(kept_of(config, "2026-12-14")), kept);
  }
}

TEST_F(Timeline, StoreStatisticsFollowAppendsDeletionsAndChangesMadeBesideThem) {
  const std::int64_t day = 86400000;
  ASSERT_TRUE(tl::append_event(dir_.path(), event("a", kDay)));
  EXPECT_EQ(tl::calculate_stats(dir_.path(), kDay).total_events, 1u);
  for (const auto& e : {event("b", kDay + 1), event("c", kDay + day)}) ASSERT_TRUE(tl::append_event(dir_.path(), e));
  auto stats = tl::calculate_stats(dir_.path(), kDay);
  EXPECT_EQ(stats.total_events, 3u);
  EXPECT_EQ(stats.today_events, 2u);
  EXPECT_EQ(stats.total_bytes, 300u);
  ASSERT_TRUE(tl::delete_segment(dir_.path(), {"b"}, "s"));
  EXPECT_EQ(tl::calculate_stats(dir_.path(), kDay).today_events, 1u);
  // A day file put in place by something else.
  const fs::path other = tl::events_dir(dir_.path()) / "2026-12-01.jsonl";
  write(other.string() + ".new", total_recall::event_to_json(event("d", kDay - 18 * day)) + "\n");
  fs::rename(other.string() + ".new", other);
  EXPECT_EQ(tl::calculate_stats(dir_.path(), kDay).total_events, 3u);
  // A cleared store begins again from nothing.
  ASSERT_TRUE(tl::clear_events(dir_.path()));
  ASSERT_TRUE(tl::append_event(dir_.path(), event("a", kDay)));
  EXPECT_EQ(tl::calculate_stats(dir_.path(), kDay).total_events, 1u);
}

TEST_F(Timeline, EveryFolderIsOwnerOnlyAndEveryFileToo) {
  ::umask(022);
  ASSERT_TRUE(tl::append_event(dir_.path(), event("a", kDay)));
  ASSERT_TRUE(tl::append_skip_stats(dir_.path(), kDay, {{CaptureTrigger::Click, "low_diff", 1}}));
  ASSERT_TRUE(total_recall::prepare_user_visible_total_recall_dir(dir_.path()));
  for (const char* d : {"", "events", "assets", "thumbs", "skip-stats"}) EXPECT_EQ(mode_of(root() / d), 0700u) << d;
  EXPECT_EQ(mode_of(tl::event_log_path(dir_.path(), kDay)), 0600u);
  EXPECT_EQ(mode_of(tl::skip_stats_path(dir_.path(), "2026-12-19")), 0600u);
}

TEST_F(Timeline, DeletingASegmentRemovesItsEventsThenTheirImagesAndKeepsUnreadableLines) {
  auto a = event("a", kDay), b = event("b", kDay + 1);
  for (const auto& e : {a, b}) {
    write(dir_.path() / e.screenshot_path, "jpg");
    write(dir_.path() / e.thumb_path, "jpg");
    ASSERT_TRUE(tl::append_event(dir_.path(), e));
  }
  std::ofstream(tl::event_log_path(dir_.path(), kDay), std::ios::app) << "not json\n";
  // Already gone: still removed and counted.
  auto c = event("c", kDay + 2);
  ASSERT_TRUE(tl::append_event(dir_.path(), c));
  const std::string stem = total_recall::learning_detail::episode_file_stem("seg:1");
  write(root() / "agent" / "runs" / (stem + ".json"), "{}");
  auto removed = tl::delete_segment(dir_.path(), {"a", "c", "zz"}, "seg:1");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(dir_.path() / a.screenshot_path));
  EXPECT_FALSE(fs::exists(dir_.path() / a.thumb_path));
  EXPECT_TRUE(fs::exists(dir_.path() / b.screenshot_path));
  EXPECT_FALSE(fs::exists(root() / "agent" / "runs" / (stem + ".json")));
  const std::string text = slurp(tl::event_log_path(dir_.path(), kDay));
  EXPECT_NE(text.find("not json\n"), std::string::npos);
  EXPECT_EQ(text.find("\"id\":\"a\""), std::string::npos);
  EXPECT_EQ(mode_of(tl::event_log_path(dir_.path(), kDay)), 0600u);
  // Deleting everything leaves the (empty of events) file in place.
  ASSERT_TRUE(tl::delete_segment(dir_.path(), {"b"}, "seg:2"));
  EXPECT_TRUE(fs::exists(tl::event_log_path(dir_.path(), kDay)));
}

TEST_F(Timeline, AnEventWhoseImagePathLeavesTheStoreIsRefusedBeforeAnythingChanges) {
  auto e = event("a", kDay);
  e.thumb_path = "memory/.total-recall/../../outside.jpg";
  write(dir_.path() / "outside.jpg", "keep");
  ASSERT_TRUE(tl::append_event(dir_.path(), e));
  auto removed = tl::delete_segment(dir_.path(), {"a"}, "s");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), total_recall::kInvalidPath);
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.jpg"));
  EXPECT_EQ(tl::list_events(dir_.path(), 0)->size(), 1u);
}

// A refusal on a later day leaves the earlier days' events and images too.
TEST_F(Timeline, ARefusalOnOneDayLeavesEveryDayAsItWas) {
  constexpr std::int64_t kOneDay = 86400000;
  auto early = event("early", kDay - kOneDay);
  auto late = event("late", kDay);
  late.thumb_path = "memory/.total-recall/../../outside.jpg";
  write(dir_.path() / early.screenshot_path, "jpg");
  write(dir_.path() / early.thumb_path, "jpg");
  write(dir_.path() / late.screenshot_path, "jpg");
  ASSERT_TRUE(tl::append_event(dir_.path(), early));
  ASSERT_TRUE(tl::append_event(dir_.path(), late));
  const std::string early_day = slurp(tl::event_log_path(dir_.path(), early.timestamp_ms));
  auto removed = tl::delete_segment(dir_.path(), {"early", "late"}, "s");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), total_recall::kInvalidPath);
  EXPECT_EQ(slurp(tl::event_log_path(dir_.path(), early.timestamp_ms)), early_day);
  EXPECT_TRUE(fs::exists(dir_.path() / early.screenshot_path));
  EXPECT_TRUE(fs::exists(dir_.path() / early.thumb_path));
  EXPECT_TRUE(fs::exists(dir_.path() / late.screenshot_path));
  EXPECT_EQ(tl::list_events(dir_.path(), 0)->size(), 2u);
}

TEST_F(Timeline, PathsResolveOnlyInsideTheStoreAndImagesAreReadWithoutFollowingLinks) {
  write(root() / "assets" / "d" / "x.jpg", "JPEG");
  write(root() / "events" / "2026-12-19.jsonl", "");
  write(dir_.path() / "memory" / ".total-recall-other" / "y.jpg", "no");
  write(dir_.path() / "secret.jpg", "secret");
  fs::create_symlink(dir_.path() / "secret.jpg", root() / "assets" / "d" / "link.jpg");
  fs::create_directory_symlink(dir_.path(), root() / "thumbs");
  fs::create_hard_link(dir_.path() / "secret.jpg", root() / "assets" / "d" / "twin.jpg");
  struct Case {
    std::string path;
    std::optional<std::string> any_file;    // read_image
    std::optional<std::string> page_image;  // read_store_image
  };
  const std::vector<Case> cases = {
      {"memory/.total-recall/assets/d/x.jpg", "JPEG", "JPEG"},
      {"//memory/.total-recall/assets/d/x.jpg", "JPEG", "JPEG"},
      {"memory/.total-recall/events/2026-12-19.jsonl", "", std::nullopt},
      {"memory/.total-recall/assets/../../../secret.jpg", std::nullopt, std::nullopt},
      {"memory/.total-recall-other/y.jpg", std::nullopt, std::nullopt},
      {"memory/.total-recall/assets/d/link.jpg", std::nullopt, std::nullopt},
      // Another name of a file outside: never to a model; the page shows
      // the user their own files, which a `cp -al` backup gives two names.
      {"memory/.total-recall/assets/d/twin.jpg", std::nullopt, "secret"},
      {"memory/.total-recall/thumbs/secret.jpg", std::nullopt, std::nullopt},
      {"memory/.total-recall", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto any = tl::read_image(dir_.path(), c.path);
    EXPECT_EQ(any ? std::optional(*any) : std::nullopt, c.any_file) << c.path;
    auto page = tl::read_store_image(dir_.path(), c.path);
    EXPECT_EQ(page ? std::optional(*page) : std::nullopt, c.page_image) << c.path;
  }
  EXPECT_EQ(tl::read_image(dir_.path(), "memory/.total-recall-other/y.jpg").error(), total_recall::kInvalidPath);
  EXPECT_TRUE(tl::image_exists(dir_.path(), "memory/.total-recall/assets/d/x.jpg"));
  EXPECT_FALSE(tl::image_exists(dir_.path(), "memory/.total-recall/assets/d"));
  EXPECT_FALSE(tl::image_exists(dir_.path(), "memory/.total-recall/../secret.jpg"));
}

// After a backup made with `cp -al` every stored picture has two names: the
// recall page still shows them, a model's read still refuses them.
TEST_F(Timeline, APictureBackedUpWithHardLinksStillShowsOnThePage) {
  write(root() / "assets" / "d" / "x.jpg", "JPEG");
  write(root() / "thumbs" / "d" / "x.jpg", "THUMB");
  const fs::path backup = dir_.path() / "backup";
  fs::create_directories(backup);
  for (const char* sub : {"assets", "thumbs"}) {
    fs::create_directories(backup / sub / "d");
    fs::create_hard_link(root() / sub / "d" / "x.jpg", backup / sub / "d" / "x.jpg");
  }
  auto page = tl::read_store_image(dir_.path(), "memory/.total-recall/assets/d/x.jpg");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(*page, "JPEG");
  auto thumb = tl::read_store_image(dir_.path(), "memory/.total-recall/thumbs/d/x.jpg");
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(*thumb, "THUMB");
  auto model = tl::read_image(dir_.path(), "memory/.total-recall/assets/d/x.jpg");
  ASSERT_FALSE(model);
  EXPECT_NE(model.error().find("other names"), std::string::npos) << model.error();
}

TEST_F(Timeline, ConcurrentAppendsAndDeletionsLoseNoEvent) {
  constexpr int kEach = 200;
  std::thread writer([&] {
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(tl::append_event(dir_.path(), event("keep" + std::to_string(i), kDay + i)));
  });
  std::thread deleter([&] {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(tl::append_event(dir_.path(), event("gone" + std::to_string(i), kDay + i)));
      ASSERT_TRUE(tl::delete_segment(dir_.path(), {"gone" + std::to_string(i)}, "s"));
    }
  });
  writer.join();
  deleter.join();
  auto all = tl::list_events(dir_.path(), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kEach));
  for (const auto& e : *all) EXPECT_EQ(e.id.rfind("keep", 0), 0u);
}

TEST_F(Timeline, AnAppendAfterACutShortLineStartsOnANewLine) {
  write(tl::event_log_path(dir_.path(), kDay), R"({"id":"half)");
  ASSERT_TRUE(tl::append_event(dir_.path(), event("a", kDay)));
  EXPECT_EQ(ids(*tl::list_events(dir_.path(), 0)), std::vector<std::string>{"a"});
}

TEST_F(Timeline, ClearingRemovesTheWholeStoreAndAMissingOneIsFine) {
  EXPECT_TRUE(tl::clear_events(dir_.path()));
  ASSERT_TRUE(tl::append_event(dir_.path(), event("a", kDay)));
  EXPECT_TRUE(tl::clear_events(dir_.path()));
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(Timeline, SkipStatisticsMergeTrimSortAndSaturate) {
  using E = tl::TotalRecallSkipStatEntry;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(tl::append_skip_stats(dir_.path(), kDay,
                                    {{CaptureTrigger::Click, " low_diff ", 2},
                                     {CaptureTrigger::Click, "low_diff", 1},
                                     {CaptureTrigger::VisualChange, "low_diff", 1},
                                     {CaptureTrigger::EnterSend, "duplicate_frame", max},
                                     {CaptureTrigger::TypingPause, "   ", 4},
                                     {CaptureTrigger::TypingPause, "mostly_black", 0}}));
  ASSERT_TRUE(tl::append_skip_stats(dir_.path(), kDay, {{CaptureTrigger::EnterSend, "duplicate_frame", 1}}));
  auto stats = tl::read_skip_stats_for_date(dir_.path(), "2026-12-19");
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->entries, (std::vector<E>{{CaptureTrigger::EnterSend, "duplicate_frame", max},
                                            {CaptureTrigger::Click, "low_diff", 3},
                                            {CaptureTrigger::VisualChange, "low_diff", 1}}));
  const std::string text = slurp(tl::skip_stats_path(dir_.path(), "2026-12-19"));
  EXPECT_EQ(text.substr(0, 36), "{\n  \"date\": \"2026-12-19\",\n  \"entries");
  EXPECT_NE(text.back(), '\n');
  // A new day with only blank increments still writes its (empty) file.
  ASSERT_TRUE(tl::append_skip_stats(dir_.path(), kDay + 86400000, {{CaptureTrigger::Click, "", 3}}));
  EXPECT_EQ(slurp(tl::skip_stats_path(dir_.path(), "2026-12-20")),
            "{\n  \"date\": \"2026-12-20\",\n  \"entries\": []\n}");
  // The last millisecond of a day and the first of the next land in two files.
  EXPECT_EQ(tl::local_date_string(1797724799999), "2026-12-19");
  EXPECT_EQ(tl::local_date_string(1797724800000), "2026-12-20");
}

TEST_F(Timeline, AnUnreadableSkipStatisticsFileIsMovedAsideAndCountingGoesOn) {
  const fs::path path = tl::skip_stats_path(dir_.path(), "2026-12-19");
  write(path, R"({"date": "2026-12-19", "entr)");
  ASSERT_TRUE(tl::append_skip_stats(dir_.path(), kDay, {{CaptureTrigger::Click, "low_diff", 1}}));
  EXPECT_EQ(tl::read_skip_stats_for_date(dir_.path(), "2026-12-19")->entries.size(), 1u);
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    if (entry.path().filename().string().rfind("2026-12-19.json.unreadable-", 0) == 0) {
      ++aside;
      EXPECT_EQ(slurp(entry.path()), R"({"date": "2026-12-19", "entr)");
    }
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(Timeline, StoreStatisticsCountTodayAndReportUnreadableDaysAsErrors) {
  const std::int64_t day = 86400000;
  for (const auto& e : {event("y", kDay - day), event("t1", kDay), event("t2", kDay + 1)}) {
    ASSERT_TRUE(tl::append_event(dir_.path(), e));
  }
  write(root() / "agent" / "runs" / "r.json", R"({"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})");
  auto stats = tl::calculate_stats(dir_.path(), kDay);
  EXPECT_EQ(stats.total_events, 3u);
  EXPECT_EQ(stats.today_events, 2u);
  EXPECT_EQ(stats.total_bytes, 300u);
  EXPECT_EQ(stats.learning_total_tokens, 7u);
  EXPECT_TRUE(stats.errors.empty());
  EXPECT_EQ(config::record::to_compact(stats).find("errors"), std::string::npos);
  // A bad line costs only itself; a day that cannot be read at all is named,
  // and the other days still count.
  write(tl::events_dir(dir_.path()) / "2026-12-02.jsonl", "\xc3\x28\n");
  EXPECT_EQ(tl::calculate_stats(dir_.path(), kDay).total_events, 3u);
  const fs::path huge = tl::events_dir(dir_.path()) / "2026-12-01.jsonl";
  write(huge, "");
  fs::resize_file(huge, json_input::kHistoryFile.max_bytes + 1);
  auto broken = tl::calculate_stats(dir_.path(), kDay);
  EXPECT_EQ(broken.total_events, 3u);
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_NE(broken.errors[0].find("2026-12-01.jsonl"), std::string::npos);
}

}  // namespace
