// The install record: one stable anonymous id per installation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "base/json_input.hpp"
#include "config/dir.hpp"
#include "shell/app_state.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

class AppStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = *app_state::app_state_path();
    fs::remove_all(path_);
  }
  void TearDown() override { fs::remove_all(path_); }
  void write(const std::string& text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::path path_;
};

TEST_F(AppStateTest, FirstCallCreatesRecordLaterCallsReuseIt) {
  EXPECT_TRUE(app_state::is_new_user());
  EXPECT_FALSE(fs::exists(path_));
  auto id = app_state::get_or_create_user_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::string text = test_support::slurp(path_);
  EXPECT_EQ(text, "{\n  \"user_id\": \"" + *id + "\",\n  \"created_date\": \"" + app_state::today_local() + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mtime = fs::last_write_time(path_);
  EXPECT_EQ(app_state::get_or_create_user_id(), id);
  EXPECT_EQ(fs::last_write_time(path_), mtime);
  EXPECT_TRUE(app_state::is_new_user());
}

TEST_F(AppStateTest, ConcurrentFirstCallsAgreeOnOneId) {
  std::vector<std::optional<std::string>> ids(8);
  std::vector<std::thread> threads;
  for (auto& slot : ids) threads.emplace_back([&slot] { slot = app_state::get_or_create_user_id(); });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct;
  for (const auto& id : ids) {
    ASSERT_TRUE(id.has_value());
    distinct.insert(*id);
  }
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(app_state::parse(test_support::slurp(path_))->user_id, *distinct.begin());
}

TEST_F(AppStateTest, StoredRecordsReadAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> id;  // nullopt: no id and the file is left alone
    bool new_user;
  };
  std::string today = app_state::today_local();
  for (const auto& c : std::vector<Case>{
           {R"({"user_id":"abc","created_date":")" + today + R"(","extra":[1]})", "abc", true},
           {R"({"created_date":"2001-01-01","user_id":"abc"})", "abc", false},
           {R"({"user_id":"abc","created_date":null})", "abc", false},
           {R"({"user_id":"abc"})", "abc", false},
           {R"({"user_id":"abc","created_date":"2001/01/01"})", "abc", false},
           {R"({"user_id":""})", "", false},
           {R"(["abc"])", "abc", false},
           {R"(["abc", ")" + today + R"("])", "abc", true},
           {R"([])", std::nullopt, false},
           {R"({"user_id":"a","user_id":"b"})", std::nullopt, false},
           {R"({"user_id":5})", std::nullopt, false},
           {R"({"created_date":"2001-01-01"})", std::nullopt, false},
           {R"({"user_id":"abc"} trailing)", std::nullopt, false},
           {"{not json", std::nullopt, false},
           {"{\"user_id\":\"\xff\"}", std::nullopt, false},
           // Nesting past the limit and a file past the size cap are refused unread.
           {R"({"user_id":"abc","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", std::nullopt,
            false},
           {R"({"user_id":"abc","pad":")" + std::string(json_input::kStateFile.max_bytes, ' ') + "\"}", std::nullopt,
            false},
       }) {
    write(c.text);
    EXPECT_EQ(app_state::get_or_create_user_id(), c.id) << c.text.substr(0, 60);
    EXPECT_EQ(app_state::is_new_user(), c.new_user) << c.text.substr(0, 60);
    EXPECT_EQ(test_support::slurp(path_), c.text) << "the stored file is never rewritten";
  }
}

TEST(AppStateText, LimitsGiveClearErrors) {
  auto deep = app_state::parse("[" + std::string(200, '[') + std::string(201, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST_F(AppStateTest, DirectoryInPlaceOfFileGivesNoId) {
  fs::create_directory(path_);
  EXPECT_EQ(app_state::get_or_create_user_id(), std::nullopt);
  EXPECT_FALSE(app_state::is_new_user());
  EXPECT_TRUE(fs::is_directory(path_));
}

}  // namespace
