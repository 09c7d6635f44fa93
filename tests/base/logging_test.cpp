#include "base/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include "support/temp_dir.hpp"

TEST(LogFilter, ParsesLevelsAndComponentDirectives) {
  struct Case {
    const char* text;
    bool valid;
    logging::Level asr;
    logging::Level config;
  };
  using L = logging::Level;
  const Case cases[] = {
      {"info", true, L::Info, L::Info},
      {"DEBUG", true, L::Debug, L::Debug},
      {"warn,ASR=trace", true, L::Trace, L::Warn},
      {"ASR=debug", true, L::Debug, L::Info},
      {"error, Config = debug ,asr=off", true, L::Off, L::Debug},
      {"loud", false, L::Info, L::Info},
      {"info,ASR=", false, L::Info, L::Info},
      {"=debug", false, L::Info, L::Info},
      {"", false, L::Info, L::Info},
  };
  for (const auto& c : cases) {
    auto f = logging::Filter::parse(c.text);
    ASSERT_EQ(f.has_value(), c.valid) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->level_for("ASR"), c.asr) << c.text;
    EXPECT_EQ(f->level_for("Config"), c.config) << c.text;
  }
}

TEST(LogFilter, InvalidEnvironmentValueFallsBackToInfo) {
  ::setenv(logging::kFilterEnvVar, "chatty", 1);
  auto f = logging::Filter::from_env();
  ::unsetenv(logging::kFilterEnvVar);
  EXPECT_EQ(f.default_level, logging::Level::Info);
  EXPECT_TRUE(f.directives.empty());
}

TEST(LogLine, HasVersionedTimePrefixAndRightAlignedLevel) {
  std::string line = logging::format_line(logging::Level::Info, "[ASR] ready");
  std::regex shape(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[v[0-9.]+\]  INFO \[ASR\] ready$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_NE(logging::format_line(logging::Level::Error, "x").find("] ERROR x"), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(LogLine, FileNameFollowsTheUtcDate) {
  // 2025-03-01 23:30 UTC is already 2 March east of UTC; the file keeps the UTC date.
  EXPECT_EQ(logging::file_name_for_utc_day(1740871800), "plinva.2025-03-01.log");
  EXPECT_EQ(logging::file_name_for_utc_day(1740873600), "plinva.2025-03-02.log");
}

TEST(LogColour, NoColorOnlyWhenNonEmpty) {
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(logging::colour_from_env());
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(logging::colour_from_env());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(logging::colour_from_env());
}

TEST(LogCapture, TextValuesAreCutAndTheRestOfTheLineKept) {
  logging::Capture capture;
  const std::string huge(10u << 20, 'x');
  // A two-byte character across the cut is left out whole.
  const std::string across = std::string(logging::kMaxValueBytes - 1, 'a') + "\xc3\xa9" + "tail";
  logging::info("[Notification] Showing notification: {}, device: {} end", huge, std::string_view(across));
  logging::info("[Retry] {} of {:>3}", "short", std::string("ab"));
  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LT(lines[0].size(), 3 * logging::kMaxValueBytes);
  EXPECT_TRUE(lines[0].starts_with("[Notification] Showing notification: " + std::string(logging::kMaxValueBytes, 'x') +
                                   "…[+" + std::to_string(huge.size() - logging::kMaxValueBytes) + " bytes], device: "))
      << lines[0].substr(0, 600);
  EXPECT_TRUE(lines[0].ends_with(std::string(logging::kMaxValueBytes - 1, 'a') + "…[+6 bytes] end"));
  EXPECT_EQ(lines[1], "[Retry] short of  ab");
  EXPECT_EQ(logging::bounded("short"), "short");
}

TEST(LogCapture, SeesFormattedMessages) {
  logging::Capture capture;
  logging::info("[Config] saved {} keys", 3);
  EXPECT_TRUE(capture.contains("[Config] saved 3 keys"));
  EXPECT_EQ(logging::component_of("[AI Correction] x"), "AI Correction");
  EXPECT_EQ(logging::component_of("no tag"), "");
}

TEST(Masking, HidesSecretsInKeyValueTextAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://h/x?api_key=abc123&lang=zh", "https://h/x?api_key=***REDACTED***&lang=zh"},
      {"token=t0k secret=s3 user=bob", "token=***REDACTED*** secret=***REDACTED*** user=bob"},
      {"X-Signature=deadbeef; mode=fast", "X-Signature=***REDACTED***; mode=fast"},
      {"no pairs here", "no pairs here"},
      {"access_token=", "access_token="},
      {"a==b", "a==b"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::redact_key_values(c.in), c.out) << c.in;
  EXPECT_EQ(logging::mask_secret("sk-live-123"), "***");
  EXPECT_EQ(logging::mask_secret(""), "");
  EXPECT_EQ(logging::mask_middle("sk-1234567890abcdef"), "sk-1***cdef");
  EXPECT_EQ(logging::mask_middle("short"), "***");
}

namespace {
// Runs in a child process: the logger can be installed once per process only.
[[noreturn]] void install_file_logger_and_check(const std::filesystem::path& dir) {
  logging::Options options;
  options.filter = *logging::Filter::parse("info");
  options.console = false;
  options.colour = true;
  options.file_dir = dir;
  if (!logging::install(options)) std::_Exit(2);
  auto again = logging::install(options);
  if (again || again.error().rfind("failed to set global default subscriber", 0) != 0) std::_Exit(3);
  logging::debug("[ASR] hidden detail");
  logging::info("[ASR] model loaded");
  logging::flush();
  auto name = logging::file_name_for_utc_day(std::time(nullptr));
  std::string text;
  for (int i = 0; i < 3 && text.find("model loaded") == std::string::npos; ++i) {
    text = test_support::slurp(dir / name);
  }
  if (text.find(" INFO [ASR] model loaded\n") == std::string::npos) std::_Exit(4);
  if (text.find("hidden detail") != std::string::npos) std::_Exit(5);
  if (text.find('\x1b') != std::string::npos) std::_Exit(6);
  struct stat st{};
  if (::stat((dir / name).c_str(), &st) != 0 || (st.st_mode & 0777) != 0600) std::_Exit(7);
  std::_Exit(0);
}
}  // namespace

TEST(LogFile, WritesFilteredLinesWithoutColourToTodaysUtcFile) {
  test_support::TempDir dir;
  // Even where the process would let others read new files, the log is the owner's.
  const mode_t before = ::umask(022);
  EXPECT_EXIT(install_file_logger_and_check(dir.path()), ::testing::ExitedWithCode(0), "");
  ::umask(before);
}

TEST(LogFile, UnopenableFileStopsInstallWithMessage) {
  test_support::TempDir dir;
  EXPECT_EXIT(
      {
        logging::Options options;
        options.file_dir = dir / "missing" / "logs";
        auto r = logging::install(options);
        std::_Exit(!r && r.error().rfind("Failed to initialize rolling file appender", 0) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
