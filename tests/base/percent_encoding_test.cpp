#include "base/percent_encoding.hpp"

#include <gtest/gtest.h>

TEST(PercentEncoding, StrictRefusesWhatLenientKeeps) {
  struct Case {
    const char* text;
    std::optional<std::string> strict;
    const char* lenient;
  } cases[] = {
      {"a%20b", "a b", "a b"},
      {"%2f%2F", "//", "//"},
      {"100%", std::nullopt, "100%"},
      {"%zz", std::nullopt, "%zz"},
      {"x%4", std::nullopt, "x%4"},
      {"%%41", std::nullopt, "%A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encoding::decode_strict(c.text), c.strict) << c.text;
    EXPECT_EQ(percent_encoding::decode_lenient(c.text), c.lenient) << c.text;
  }
  EXPECT_TRUE(percent_encoding::has_escape("a%2Eb"));
  EXPECT_FALSE(percent_encoding::has_escape("100%"));
  EXPECT_FALSE(percent_encoding::has_escape("%g1"));
}
