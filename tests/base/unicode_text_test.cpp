#include "base/unicode_text.hpp"

#include <gtest/gtest.h>

TEST(UnicodeText, ValidPrefixStopsAtTheFirstMalformedSequence) {
  EXPECT_EQ(unicode_text::valid_utf8_prefix("abc"), 3u);
  EXPECT_EQ(unicode_text::valid_utf8_prefix("ab\xC3\xA9z"), 5u);
  EXPECT_EQ(unicode_text::valid_utf8_prefix("ab\xC3"), 2u);          // cut inside a character
  EXPECT_EQ(unicode_text::valid_utf8_prefix("a\xC0\xAF"), 1u);       // overlong
  EXPECT_EQ(unicode_text::valid_utf8_prefix("a\xED\xA0\x80"), 1u);   // surrogate
  EXPECT_TRUE(unicode_text::is_valid_utf8(""));
  EXPECT_FALSE(unicode_text::is_valid_utf8("\xFF"));
}
