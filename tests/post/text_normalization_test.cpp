#include "post/text_normalization.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/localized.hpp"
#include "base/logging.hpp"

namespace {

using text_normalization::apply_builtin_normalization;
using text_normalization::parse_normalization_rules;
using text_normalization::test_text_normalization;

struct BuiltinCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(BuiltinNormalization, RewritesTheThreeSpokenForms) {
  const BuiltinCase cases[] = {
      {"cloud code with several blanks", "use cloud    code now", "use Claude Code now"},
      {"capital first letters", "Cloud Code", "Claude Code"},
      {"all capitals stay", "CLOUD CODE", "CLOUD CODE"},
      {"tab and line feed are white space", "cloud\t\ncode", "Claude Code"},
      {"a Unicode blank is white space", "cloud\xE3\x80\x80" "code", "Claude Code"},
      {"open cloud", "open cloud", "Openclaw"},
      {"Open Cloud", "Open Cloud", "Openclaw"},
      {"dot md without blanks", "readme\xE7\x82\xB9md", "readme.md"},
      {"dot md with blanks and capitals", "notes\xE7\x82\xB9  MD", "notes.md"},
      {"no rule matches", "nothing to change", "nothing to change"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_builtin_normalization(c.input), c.expected) << c.name;
}

TEST(BuiltinNormalization, LogsTheRulesThatChangedSomethingOnce) {
  logging::Capture capture(logging::Level::Info);
  // Rule 1 fires twice and rule 3 once: two rules changed the text.
  std::string input = "cloud code and cloud code in a\xE7\x82\xB9md";
  std::string out = apply_builtin_normalization(input);
  EXPECT_EQ(out, "Claude Code and Claude Code in a.md");
  EXPECT_TRUE(capture.contains("[TextNorm] Built-in: applied 2 rule(s), 33 -> 35 chars"))
      << (capture.messages().empty() ? "" : capture.messages().back());
}

TEST(BuiltinNormalization, WritesNoLineWhenNothingChanged) {
  logging::Capture capture(logging::Level::Info);
  EXPECT_EQ(apply_builtin_normalization("plain"), "plain");
  EXPECT_FALSE(capture.contains("[TextNorm]"));
}

struct ParseCase {
  std::string name;
  std::string rules;
  std::string sample;
  std::string expected;
};

TEST(NormalizationRules, ApplyInOrderWithEscapesAndGroups) {
  const ParseCase cases[] = {
      {"default rules", "(um|uh|ah)[,.]? =>\n[.]$ =>", "um, so uh. it works.", " so  it works"},
      {"CR LF line ends", "a => b\r\nb => c\r\n", "a", "c"},
      {"split at the first arrow", "x => y => z", "x", "y => z"},
      {"a line ending in the arrow gives an empty replacement", "x =>", "axb", "ab"},
      {"an empty pattern matches at every position", "=> -", "ab", "-a-b-"},
      {"backslash n is a line feed", "x => 1\\n2", "x", "1\n2"},
      {"backslash s is a space, two backslashes one", "x => a\\sb\\\\c", "x", "a b\\c"},
      {"backslash d stays as it is", "x => \\d", "x", "\\d"},
      {"a trailing backslash stays", "x => a\\", "x", "a\\"},
      {"capture group by number", "(\\w+)@ => <$1>", "me@", "<me>"},
      {"capture group in braces and by name", "(?<w>\\w+)! => ${1}/${w}", "hi!", "hi/hi"},
      {"two dollar signs give one", "cost => $$5", "cost", "$5"},
      {"comments and blank lines are skipped", "# note\n\n  \nq => Q", "q", "Q"},
      {"Unicode classes", "\\p{Han}+ => [zh]", "abc\xE4\xB8\xAD\xE6\x96\x87", "abc[zh]"},
  };
  for (const auto& c : cases) {
    auto out = test_text_normalization(c.rules, c.sample);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    EXPECT_EQ(*out, c.expected) << c.name;
  }
}

// The start of the error the parser gives for a bad pattern on `line`.
std::string regex_error_on(int line) {
  return localized::format_localized("第 {} 行正则表达式错误", "Regex error on line {}", std::to_string(line)) + ": ";
}

TEST(NormalizationRules, ReportTheFirstBadLineWithItsNumber) {
  const std::pair<std::string, std::string> cases[] = {
      {"# comment\n\nno arrow here",
       localized::format_localized("第 {} 行格式错误，应为: pattern => replacement",
                                   "Invalid format on line {}. Expected: pattern => replacement", "3")},
      {"a => b\n(unclosed => x", regex_error_on(2)},
      {"# only a comment\n   \n", std::string(text_normalization::kNoValidRules)},
      {"", std::string(text_normalization::kNoValidRules)},
  };
  for (const auto& [rules, message] : cases) {
    auto parsed = parse_normalization_rules(rules);
    ASSERT_FALSE(parsed) << rules;
    EXPECT_TRUE(parsed.error().starts_with(message)) << parsed.error();
  }
  // The engine says what is wrong after the line.
  auto bad = parse_normalization_rules("(unclosed => x");
  ASSERT_FALSE(bad);
  EXPECT_GT(bad.error().size(), regex_error_on(1).size());
}

TEST(NormalizationRules, TheTestCommandRefusesEmptyInput) {
  EXPECT_EQ(test_text_normalization("a => b", "   ").error(), text_normalization::kEmptyTestText);
  EXPECT_EQ(test_text_normalization(" \n ", "text").error(), text_normalization::kEmptyRulesText);
}

// A rule that backtracks without end is stopped by the match limits: the
// answer is an error naming its line, not a hung dictation.
TEST(NormalizationRules, ARunawayPatternIsStoppedByItsLimits) {
  auto rules = parse_normalization_rules("ok => fine\n(a+)+$ => x");
  ASSERT_TRUE(rules) << rules.error();
  std::string subject(64, 'a');
  subject += '!';
  auto out = text_normalization::apply_normalization_rules(*rules, subject);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with(regex_error_on(2))) << out.error();
}

TEST(NormalizationRules, InvalidUtf8IsMatchedAsReplacementCharacters) {
  auto out = test_text_normalization("b => c", std::string("a\xFF" "b"));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "a\xEF\xBF\xBD" "c");
}

}  // namespace
