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

TEST(PercentEncoding, PathSegmentsRoundTrip) {
  EXPECT_EQ(percent_encoding::encode_path_segment("deepseek-r1:free~v1.5_x@y"), "deepseek-r1:free~v1.5_x@y");
  EXPECT_EQ(percent_encoding::encode_path_segment("a b/c?d#%"), "a%20b%2Fc%3Fd%23%25");
  std::string bytes = "\x01\xff\xe4\xb8\xad";
  EXPECT_EQ(percent_encoding::decode_strict(percent_encoding::encode_path_segment(bytes)), bytes);
}
