#include "agent/tools/tool_text.hpp"

#include <gtest/gtest.h>

#include "base/unicode_text.hpp"

namespace {

// The tools' character cut is the program's one cut: the same characters
// counted and the same bytes kept, valid or not.
TEST(ToolText, TheCharacterCutIsTheProgramsOwn) {
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"hello", 5, "hello"},
      {"hello!", 5, "hello..."},
      {"", 0, ""},
      {"a", 0, "..."},
      {"日本語テキスト", 3, "日本語..."},
      {"😀😀😀", 2, "😀😀..."},
      // A lone continuation byte and a cut-off sequence each count as one
      // character and come out as U+FFFD, as cut_chars decodes them.
      {"\x80\x80xyz", 2, "\xEF\xBF\xBD\xEF\xBF\xBD..."},
      {"ab\xE6\x97zz", 3, "ab\xEF\xBF\xBD..."},
      {"\xFF" "abc", 2, "\xEF\xBF\xBD" "a..."},
      // Invalid but short enough: left as it is.
      {"\xC3(", 5, "\xC3("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(agent::tools::truncate_chars(c.text, c.max), c.expected);
    EXPECT_EQ(agent::tools::truncate_chars(c.text, c.max), unicode_text::cut_chars(c.text, c.max, "..."));
  }
}

}  // namespace
