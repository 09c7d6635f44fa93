#include "chat/search_transcriptions.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "history/history_fixture.hpp"

namespace {

using agent::tools::search_transcriptions::format_local_time;
using agent::tools::search_transcriptions::parse_date_bound;
using agent::tools::search_transcriptions::SearchTranscriptionsTool;
using nlohmann::json;

// A fixed zone for the test, with the zone of the process put back after it;
// a POSIX rule needs no zone files.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";

class SearchTranscriptions : public history_test::HistoryTest {
 protected:
  void add(std::string text, std::int64_t timestamp, std::optional<std::string> app = std::nullopt) {
    config::TranscriptionRecord record;
    record.id = "r" + std::to_string(store.records.size());
    record.text = std::move(text);
    record.timestamp = timestamp;
    if (app) {
      config::FocusInfo focus;
      focus.app_name = *app;
      record.focus_info = focus;
    }
    store.records.push_back(std::move(record));
  }
  Result<agent::types::ToolResult> search(const json& arguments) {
    store.version = "1.0";
    auto written =
        transcription_storage::write_transcription_store_atomic(history, transcription_storage::store_path(dir), store);
    EXPECT_TRUE(written) << written.error();
    return SearchTranscriptionsTool().execute(arguments, context(), {});
  }
  // A run of the program: its history is the one the tool reads.
  agent::types::ToolContext context() const {
    agent::types::ToolContext out;
    out.app.history = shared_history;
    return out;
  }
  config::TranscriptionStore store;
};

TEST_F(SearchTranscriptions, ListsNewestFirstWithLocalTimesAndApps) {
  ZoneScope zone("UTC0");
  add("call the dentist tomorrow", 1709631000);
  add("buy milk and eggs", 1709647620, "Notes");
  auto result = search(json::object());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->title, "Recent transcriptions");
  EXPECT_EQ(result->output,
            "Found 2 transcription(s):\n\n1. [2024-03-05 14:07] [Notes]\n   buy milk and eggs\n\n"
            "2. [2024-03-05 09:30]\n   call the dentist tomorrow\n\n");
  EXPECT_EQ(result->preview, "- buy milk and eggs\n- call the dentist tomorrow");
  EXPECT_EQ(**result->metadata, (json{{"count", 2}}));
  ZoneScope shanghai("CST-8");
  auto local = search(json::object());
  EXPECT_NE(local->output.find("[2024-03-05 22:07] [Notes]"), std::string::npos) << local->output;
}

TEST_F(SearchTranscriptions, FiltersByKeywordAndLimit) {
  ZoneScope zone("UTC0");
  add("say hello world", 100);
  add("second text", 200);
  add("same time a", 300);
  add("same time b", 300);
  const struct {
    json arguments;
    std::string title, first_line;
  } cases[] = {
      {{{"query", "HELLO"}}, "Search: HELLO", "Found 1 transcription(s):"},
      {{{"query", "nothing"}}, "Transcriptions", "No transcriptions matching 'nothing' found."},
      {{{"limit", 0}}, "Transcriptions", "No transcriptions found."},
      {{{"limit", 1}}, "Recent transcriptions", "Found 1 transcription(s):"},
      {{{"limit", "1"}}, "Recent transcriptions", "Found 4 transcription(s):"},
      {{{"limit", 1.0}}, "Recent transcriptions", "Found 4 transcription(s):"},
      {{{"limit", -1}}, "Recent transcriptions", "Found 4 transcription(s):"},
      {{{"query", " "}}, "Search:  ", "Found 4 transcription(s):"},
  };
  for (const auto& c : cases) {
    auto result = search(c.arguments);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->title, c.title) << c.arguments.dump();
    EXPECT_EQ(result->output.substr(0, result->output.find('\n')), c.first_line) << c.arguments.dump();
  }
  auto tie = search(json::object());
  EXPECT_LT(tie->output.find("same time a"), tie->output.find("same time b"));
  EXPECT_EQ(search({{"limit", 0}})->preview, "No results");
}

TEST_F(SearchTranscriptions, DayBoundsFollowTheLocalZoneAcrossAClockChange) {
  ZoneScope zone(kNewYork);
  // 2024-03-10 is 23 hours long in New York: 05:00 UTC to 03:59:59 UTC next day.
  EXPECT_EQ(parse_date_bound("2024-03-10", false), 1710046800);
  EXPECT_EQ(parse_date_bound("2024-03-10", true), 1710129599);
  EXPECT_EQ(parse_date_bound("+2024-03-10", false), 1710046800);
  for (const char* bad : {"2024/03/10", "2024-3", "yesterday", "2024-02-30", "2024-03-10T10:00", "2024--10", ""}) {
    EXPECT_FALSE(parse_date_bound(bad, false)) << bad;
  }
  EXPECT_TRUE(parse_date_bound("2024-02-29", false));
  EXPECT_FALSE(parse_date_bound("2023-02-29", false));

  add("before", 1710046799);
  add("first second", 1710046800);
  add("last second", 1710129599);
  add("after", 1710129600);
  auto day = search({{"date_from", "2024-03-10"}, {"date_to", "2024-03-10"}});
  ASSERT_TRUE(day) << day.error();
  EXPECT_EQ(**day->metadata, (json{{"count", 2}}));
  EXPECT_NE(day->output.find("1. [2024-03-10 23:59]\n   last second"), std::string::npos) << day->output;
  EXPECT_NE(day->output.find("2. [2024-03-10 00:00]\n   first second"), std::string::npos) << day->output;
  auto ignored = search({{"date_from", "2024/03/10"}, {"date_to", "2024-03-10"}});
  EXPECT_EQ(**ignored->metadata, (json{{"count", 3}}));
  auto reversed = search({{"date_from", "2024-03-11"}, {"date_to", "2024-03-10"}});
  EXPECT_EQ(reversed->output, "No transcriptions found.");
}

TEST_F(SearchTranscriptions, PreviewSnippetsCutAtFortyBytesOnCharacterBoundaries) {
  ZoneScope zone("UTC0");
  std::string chinese;
  for (int i = 0; i < 20; ++i) chinese += "\u4e2d";
  add(std::string(41, 'b'), 3);
  add(std::string(40, 'a'), 2);
  add(chinese, 1);
  auto result = search(json::object());
  EXPECT_EQ(result->preview, "- " + std::string(40, 'b') + "...\n- " + std::string(40, 'a') + "\n- " +
                                 chinese.substr(0, 39) + "...");
}

TEST_F(SearchTranscriptions, OldAndUnreadableHistories) {
  ZoneScope zone("UTC0");
  EXPECT_EQ(format_local_time(-86400), "1969-12-31 00:00");
  EXPECT_EQ(format_local_time(INT64_MAX), std::to_string(INT64_MAX));
  auto empty = SearchTranscriptionsTool().execute(json::object(), context(), {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->output, "No transcriptions found.");
  std::ofstream(transcription_storage::store_path(dir)) << "{broken";
  auto broken = SearchTranscriptionsTool().execute(json::object(), context(), {});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to load transcriptions: Failed to parse transcriptions: "))
      << broken.error();
}

}  // namespace
