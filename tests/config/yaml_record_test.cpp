#include "config/yaml_record.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace config::yaml_record;

TEST(YamlHeaders, SplitAtTheDashLines) {
  auto split = split_front_matter("---\na: 1\n---\n\n\nBody");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->yaml, "a: 1");
  EXPECT_EQ(split->body, "Body");
  EXPECT_EQ(split_front_matter("---\n---")->body, "");
  EXPECT_FALSE(split_front_matter("--- no line feed"));
  EXPECT_FALSE(split_front_matter("text\n---\n---\n"));
}

TEST(YamlHeaders, FieldsWithRequiredNullableAndSkippedKeys) {
  constexpr std::array<Field, 2> fields = {{{"name", true, false}, {"note", false, true}}};
  auto read = read_text_fields("name: 12\nnote: ~\nother: {x: [1]}", "Demo", fields);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)[0], "12");
  EXPECT_FALSE((*read)[1]);
  EXPECT_EQ(read_text_fields("name:", "Demo", fields).error().rfind("invalid type: unit value, expected a string", 0), 0u);
  EXPECT_EQ(read_text_fields("note: n", "Demo", fields).error(), "missing field `name` at line 1 column 1");
  EXPECT_EQ(read_text_fields("", "Demo", fields).error(), "missing field `name`");
  EXPECT_FALSE(read_text_fields("name: 'a", "Demo", fields));
  EXPECT_EQ(quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace
