// Every writer and remover of the recall store on a store where a folder it
// writes into is a link to a folder outside: the outside folder is left
// byte for byte and mode for mode as it was, and the step fails with an
// error (a cache carries on without it). Without links the same steps
// still write their files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/recall_events.hpp"
#include "support/temp_dir.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/learning_outcomes.hpp"
#include "total_recall/learning_records.hpp"
#include "total_recall/store_root.hpp"
#include "total_recall/timeline.hpp"

namespace {
namespace store_links {

namespace fs = std::filesystem;
namespace tl = total_recall::timeline;
namespace ld = total_recall::learning_detail;
namespace ep = total_recall::episodes;
using total_recall::TotalRecallEvent;

// 2026-12-19 10:00:00 UTC
constexpr std::int64_t kDay = 1797674400000;
constexpr const char* kSegment = "seg:1";

TotalRecallEvent captured(std::string id, std::int64_t ts) { return test_support::recall_event(std::move(id), ts); }

fs::path root_of(const fs::path& config) { return total_recall::total_recall_root(config); }

void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A folder as it is: each entry's kind, mode and bytes (or link target).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  struct stat self {};
  if (::lstat(dir.c_str(), &self) == 0) out["."] = std::to_string(self.st_mode);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) what += test_support::slurp(entry.path());
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(entry.path()).string();
    out[fs::relative(entry.path(), dir).string()] = what;
  }
  return out;
}

class TotalRecallStoreLinks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  fs::path root() const { return total_recall::total_recall_root(dir_.path()); }
  const fs::path& config() const { return dir_.path(); }
  test_support::TempDir dir_;
};

struct Case {
  std::string name;
  // What the store holds before the folder is swapped for a link.
  std::function<void(const fs::path& config)> before;
  std::string folder;  // below the store, made a link to the outside folder
  // What the outside folder holds (names the step would write or remove);
  // with `copy` also the files the store's folder held.
  std::map<std::string, std::string> outside;
  std::function<bool(const fs::path& config)> step;  // true: it succeeded
  bool carries_on;  // a cache: the step succeeds without it
  bool copy = false;
};

const std::string kDayName = "2026-12-19";

bool append(const fs::path& config, const char* id, std::int64_t ts) {
  return static_cast<bool>(tl::append_event(config, captured(id, ts)));
}

void one_event(const fs::path& config) {
  ASSERT_TRUE(append(config, "tr_1_a", kDay));
  put(config / captured("tr_1_a", kDay).screenshot_path, "JPEG");
  put(config / captured("tr_1_a", kDay).thumb_path, "JPEG");
}

std::string stored_line(const char* id, std::int64_t ts) { return total_recall::event_to_json(captured(id, ts)) + "\n"; }

std::vector<Case> cases() {
  const std::string stem = ld::episode_file_stem(kSegment);
  return {
      {"a list that keeps ids", one_event, "events/.ids", {},
       [](const fs::path& c) { return append(c, "tr_2_b", kDay + 1000); }, true},
      {"a deletion that drops kept ids", one_event, "events/.ids", {{kDayName + ".ids", "cached ids"}},
       [](const fs::path& c) { return static_cast<bool>(tl::delete_segment(c, {"tr_1_a"}, kSegment)); }, true},
      {"an event append", one_event, "events", {},
       [](const fs::path& c) { return append(c, "tr_2_b", kDay + 1000); }, false},
      {"segment deletion", one_event, "events", {{kDayName + ".jsonl", stored_line("tr_1_a", kDay)}},
       [](const fs::path& c) { return static_cast<bool>(tl::delete_segment(c, {"tr_1_a"}, kSegment)); }, false},
      {"skip stats", [](const fs::path& c) { put(root_of(c) / "skip-stats" / "x", ""); },
       "skip-stats", {{kDayName + ".json", "not json"}},
       [](const fs::path& c) {
         return static_cast<bool>(tl::append_skip_stats(c, kDay, {{total_recall::CaptureTrigger::Click, "same", 1}}));
       },
       false},
      {"episode upsert", [](const fs::path& c) { ASSERT_TRUE(ep::record_event(c, captured("a", kDay))); },
       "episodes", {},
       [](const fs::path& c) { return static_cast<bool>(ep::record_event(c, captured("b", kDay + 1))); },
       false},
      {"current episode", [](const fs::path& c) { ASSERT_TRUE(ep::record_event(c, captured("a", kDay))); },
       "episodes", {{"current.json", "not json"}},
       [](const fs::path& c) { return static_cast<bool>(ep::record_event(c, captured("b", kDay + 1))); },
       false},
      {"rewrite of all episodes",
       [](const fs::path& c) { ASSERT_TRUE(ep::record_event(c, captured("a", kDay))); }, "episodes",
       {},
       [](const fs::path& c) {
         // The id as the store has it; the list is read before the rewrite.
         auto all = ep::read_all_episodes(c);
         const std::string id = all && !all->empty() ? all->front().id : "none";
         return static_cast<bool>(ep::delete_episode(c, id));
       },
       false, true},
      {"learning summary", [](const fs::path& c) { put(root_of(c) / "agent" / "summaries" / "x", ""); },
       "agent/summaries", {},
       [](const fs::path& c) { return static_cast<bool>(ld::write_learning_agent_summary(c, kSegment, "learn_1", "notes")); },
       false},
      {"learning run record", [](const fs::path& c) { put(root_of(c) / "agent" / "runs" / "x", ""); },
       "agent/runs", {},
       [stem](const fs::path& c) {
         ld::StoredLearningRun run;
         run.run_id = "learn_1";
         run.status = "learning";
         return static_cast<bool>(ld::write_learning_run(c, stem, run));
       },
       false},
      {"learning candidates",
       [](const fs::path& c) { put(root_of(c) / "agent" / "candidates" / "x", ""); },
       "agent/candidates", {}, [stem](const fs::path& c) { return static_cast<bool>(ld::write_candidates(c, stem, {})); },
       false},
      {"learning purge", [](const fs::path& c) { put(root_of(c) / "agent" / "runs" / "x", ""); },
       "agent/runs", {{stem + ".json", "{}"}},
       [](const fs::path& c) {
         ld::purge_segment_artifacts(c, kSegment);
         return true;
       },
       true},
  };
}

TEST_F(TotalRecallStoreLinks, NoStepWritesRemovesOrChangesAModeThroughALinkInsideTheStore) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    test_support::TempDir config;
    test_support::TempDir outside;
    c.before(config.path());
    const fs::path folder = total_recall::total_recall_root(config.path()) / c.folder;
    if (c.copy) fs::copy(folder, outside.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::remove_all(folder);
    fs::create_directories(folder.parent_path());
    fs::create_directory_symlink(outside.path(), folder);
    ::chmod(outside.path().c_str(), 0755);
    for (const auto& [name, text] : c.outside) put(outside.path() / name, text);
    for (const auto& entry : fs::recursive_directory_iterator(outside.path())) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    const auto was = snapshot(outside.path());
    EXPECT_EQ(c.step(config.path()), c.carries_on);
    EXPECT_EQ(snapshot(outside.path()), was);
    EXPECT_TRUE(fs::is_symlink(folder));
  }
}

TEST_F(TotalRecallStoreLinks, APlainStoreStillGetsEveryFile) {
  const std::string stem = ld::episode_file_stem(kSegment);
  one_event(config());
  ASSERT_TRUE(append(config(), "tr_2_b", kDay + 1000));
  EXPECT_TRUE(fs::is_regular_file(root() / "events" / ".ids" / (kDayName + ".ids")));
  ASSERT_TRUE(tl::append_skip_stats(config(), kDay, {{total_recall::CaptureTrigger::Click, "same", 1}}));
  EXPECT_NE(test_support::slurp(root() / "skip-stats" / (kDayName + ".json")).find("\"same\""), std::string::npos);
  ASSERT_TRUE(ep::record_event(config(), captured("tr_1_a", kDay)));
  EXPECT_NE(test_support::slurp(root() / "episodes" / "current.json").find("tr_1_a"), std::string::npos);
  EXPECT_NE(test_support::slurp(root() / "episodes" / (kDayName + ".jsonl")).find("tr_1_a"), std::string::npos);
  ASSERT_TRUE(ld::write_learning_agent_summary(config(), kSegment, "learn_1", "notes"));
  ld::StoredLearningRun run;
  run.run_id = "learn_1";
  run.status = "learning";
  ASSERT_TRUE(ld::write_learning_run(config(), stem, run));
  ASSERT_TRUE(ld::write_candidates(config(), stem, {}));
  for (const fs::path& file : {root() / "agent" / "summaries" / (stem + ".md"), root() / "agent" / "runs" / (stem + ".json"),
                               root() / "agent" / "candidates" / (stem + ".json")}) {
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    EXPECT_EQ(::lstat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << file.parent_path();
  }
  // Deleting the segment takes its event, its images, its ids cache's
  // standing and its learning files.
  auto removed = tl::delete_segment(config(), {"tr_1_a"}, kSegment);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(config() / captured("tr_1_a", kDay).screenshot_path));
  EXPECT_FALSE(fs::exists(root() / "events" / ".ids" / (kDayName + ".ids")));
  EXPECT_FALSE(fs::exists(root() / "agent" / "runs" / (stem + ".json")));
  EXPECT_FALSE(fs::exists(root() / "agent" / "candidates" / (stem + ".json")));
  EXPECT_EQ(test_support::slurp(root() / "events" / (kDayName + ".jsonl")), stored_line("tr_2_b", kDay + 1000));
}

}  // namespace store_links
}  // namespace
