// The logging decision of `run` and its daily files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/lib.hpp"
#include "base/logging.hpp"
#include "config/app_config.hpp"
#include "support/temp_dir.hpp"

using lib::file_logging_enabled;
using lib::kKeptLogFiles;
using lib::setup_logging;
using lib::shell_settings_from;

namespace {

namespace fs = std::filesystem;

TEST(LoggingDecision, OnlyAReadableFileSayingFalseTurnsFilesOff) {
  test_support::TempDir dir;
  struct Case {
    std::optional<std::string> config;
    bool to_file;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true},
                                         {R"({"enable_logging": false, "theme": "dark"})", false},
                                         {R"({"enable_logging": true})", true},
                                         {R"({"enable_logging": null})", true},
                                         {R"({"theme": "dark"})", true},
                                         {R"({"enable_logging": false, "theme": )", true},
                                         {R"({"enable_logging": false} {})", true},
                                         {R"({"enable_logging": "false"})", true},
                                         {R"({"enable_logging": false, "config_version": "3"})", true},
                                         {R"({"enable_logging": false, "asr": null})", true},
                                         {R"({"enable_logging": false, "unknown_key": {"x": 1}})", false},
                                         {R"([false])", true}}) {
    fs::remove(dir / "config.json");
    if (c.config) std::ofstream(dir / "config.json") << *c.config;
    EXPECT_EQ(file_logging_enabled(dir.path()), c.to_file) << c.config.value_or("(no file)");
  }
  EXPECT_TRUE(file_logging_enabled(fail("Failed to get home directory")));
}

TEST(ShellSettings, TakenFromTheConfiguration) {
  auto config = config::record::from_text<config::AppConfig>(
      R"({"silent_start": true, "show_in_dock": false, "theme": "dark", "test_plan": true, "audio_device": "USB"})");
  ASSERT_TRUE(config.has_value()) << config.error();
  auto s = shell_settings_from(*config);
  EXPECT_EQ(s.silent_start, true);
  EXPECT_EQ(s.show_in_dock, false);
  EXPECT_EQ(s.test_plan, true);
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.audio_device, "USB");
  auto empty = shell_settings_from(*config::record::from_text<config::AppConfig>("{}"));
  EXPECT_FALSE(empty.silent_start.has_value());
  EXPECT_FALSE(empty.show_in_dock.has_value());
}

TEST(LoggingSetup, FileLoggingWritesTodaysFileInPrivateDirAndKeepsNewest) {
  test_support::TempDir dir;
  fs::create_directories(dir / "logs");
  for (int day = 1; day <= 20; ++day) {
    std::ofstream(dir / "logs" / fmt::format("plinva.2020-01-{:02}.log", day)) << "old\n";
  }
  std::ofstream(dir / "logs" / "notes.txt") << "kept\n";
  ASSERT_TRUE(setup_logging(dir.path()).has_value());
  logging::info("[Test] hello");
  logging::debug("[Test] not at info");
  logging::flush();
  std::string today = logging::file_name_for_utc_day(std::time(nullptr));
  std::string text = test_support::slurp(dir / "logs" / today);
  EXPECT_NE(text.find("[Logging] File logging enabled"), std::string::npos);
  EXPECT_NE(text.find("[Test] hello"), std::string::npos);
  EXPECT_EQ(text.find("not at info"), std::string::npos);
  std::size_t daily = 0;
  for (const auto& e : fs::directory_iterator(dir / "logs")) daily += e.path().extension() == ".log";
  EXPECT_EQ(daily, kKeptLogFiles);
  EXPECT_FALSE(fs::exists(dir / "logs" / "plinva.2020-01-01.log"));
  EXPECT_TRUE(fs::exists(dir / "logs" / "notes.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The logger is installed once per process.
  auto again = setup_logging(dir.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("failed to set global default subscriber"));
}

// The logger is installed once per process, so this runs in a process of its
// own even when the whole binary runs in one.
TEST(LoggingSetup, ConsoleOnlyWritesNoFiles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir dir;
  std::ofstream(dir / "config.json") << R"({"enable_logging": false})";
  EXPECT_EXIT(
      {
        logging::Capture capture;
        bool set = setup_logging(dir.path()).has_value();
        bool said = capture.contains("[Logging] Console-only logging enabled");
        bool no_files = !fs::exists(dir / "logs");
        std::fprintf(stderr, "set=%d said=%d no_files=%d\n", set, said, no_files);
        std::exit(set && said && no_files ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "set=1 said=1 no_files=1");
}

}  // namespace
