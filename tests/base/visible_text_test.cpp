// What a reader sees of a text: the characters that draw as nothing, as a
// space that is another, or as no glyph of their own, and a text as it may
// go into another application with none of them hidden in it.
#include "base/visible_text.hpp"

#include <gtest/gtest.h>

namespace {

// The answer pasted or typed elsewhere carries nothing a reader does not
// see, but keeps what makes the characters beside it look as they should;
// what a reader does not see is one notion, told character by character.
TEST(VisibleText, AnAnswerForAnotherApplicationCarriesNothingHidden) {
  const char32_t hidden[] = {
      0x00,    0x0A,    0x0D,    0x1B,    0x7F,    0x85,     // controls
      0x00AD,  0x034F,  0x061C,  0x115F,  0x1160,  0x17B4,   // soft hyphen, joiner, marks, fillers
      0x180B,  0x180E,  0x200B,  0x200C,  0x200D,  0x200E,   // Mongolian selectors, zero-width ones
      0x202A,  0x202E,  0x2028,  0x2029,  0x2060,  0x2064,   // direction, separators, invisible operators
      0x2066,  0x2800,  0x3164,  0xFE00,  0xFE0F,  0xFEFF,   // isolates, braille blank, filler, selectors
      0xFFA0,  0xFFF9,  0x00A0,  0x2002,  0x3000,  0xE000,   // filler, annotation, other spaces, private use
      0xFDD0,  0xFFFF,  0x1D173, 0xE0001, 0xE0041, 0xE0100,  // noncharacters, musical format, tags, selectors
      0x10FFFD, 0x0378,                                      // private use, unassigned
  };
  for (char32_t c : hidden) EXPECT_FALSE(visible_text::draws_as_itself(c)) << std::hex << static_cast<unsigned>(c);
  const char32_t shown[] = {U' ', U'a', U'~', 0x00E9, 0x0301, 0x4E2D, 0x3002, 0x20E3, 0x1F600, 0x1F3FD, 0xFFFD};
  for (char32_t c : shown) EXPECT_TRUE(visible_text::draws_as_itself(c)) << std::hex << static_cast<unsigned>(c);

  struct Case {
    const char* name;
    std::string text, out;
  };
  const Case cases[] = {
      {"plain text", "Meeting at 10:30, room 4.", "Meeting at 10:30, room 4."},
      {"tag characters after the words", "Done.\U000E0073\U000E006B\U000E002D\U000E004B\U000E0045\U000E0059", "Done."},
      {"zero-width ones between letters", "a\u200Bb\u200Cc\u200Dd\u2060e\uFEFFf", "abcdef"},
      {"selectors and fillers that select nothing", "q=weather\uFE01\uFE0F\u3164\u115F\u2800\U000E0100", "q=weather"},
      {"direction marks", "Invoice\u202Egpj.exe\u202C \u2066x\u2069", "Invoicegpj.exe x"},
      {"other spaces read as spaces", "a\u00A0b\u2009c d", "a b c d"},
      {"an ideographic space stays the full-width gap it is", "\u4F60\u597D\u3000\u4E16\u754C", "\u4F60\u597D\u3000\u4E16\u754C"},
      {"line ends", "one\r\ntwo\rthree\u2028four\u2029five\tsix", "one\ntwo\nthree\nfour\nfive\tsix"},
      {"controls and private use", "a\x1b[2Jb\x7f\uE000c", "a[2Jbc"},
      {"an emoji's joiners and style", "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F \U0001F3F3\uFE0F\u200D\U0001F308",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F \U0001F3F3\uFE0F\u200D\U0001F308"},
      {"a skin tone inside a joined emoji", "\U0001F469\U0001F3FD\u200D\U0001F4BB", "\U0001F469\U0001F3FD\u200D\U0001F4BB"},
      {"a keycap", "1\uFE0F\u20E3", "1\uFE0F\u20E3"},
      {"one style selector only", "\u2764\uFE0F\uFE0F\uFE0E", "\u2764\uFE0F"},
      {"a joiner outside an emoji", "\U0001F468\u200Dx \u200D\U0001F469", "\U0001F468x \U0001F469"},
      {"an ideograph's variant", "\u845B\U000E0100\u8FBB\uFE00", "\u845B\U000E0100\u8FBB\uFE00"},
      {"a selector after what has none of its kind", "a\uFE00\u4E2D\uFE0F", "a\u4E2D"},
      {"a subdivision flag", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
      {"tags after a flag that make no flag", "\U0001F3F4\U000E0073\U000E006B\U000E007F", "\U0001F3F4"},
      {"a non-joiner between letters that join", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645",
       "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
      {"a joiner after a virama", "\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937"},
      {"a non-joiner after a letter that does not join", "\u0627\u200C\u0628", "\u0627\u0628"},
      {"Chinese text stays", "\u4F60\u597D\uFF0C\u4E16\u754C\u3002", "\u4F60\u597D\uFF0C\u4E16\u754C\u3002"},
      {"invalid UTF-8", "a\xff" "b", "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visible_text::for_another_application(c.text), c.out);
  }
}

}  // namespace
