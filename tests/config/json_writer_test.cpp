#include "config/json_writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"
#include "config/json_reader.hpp"

namespace {

using config::json::Node;

TEST(JsonWriter, FormatsFloatsAsShortestTextInTheirOwnWidth) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case doubles[] = {
      {3.0, "3.0"},          {0.1, "0.1"},
      {-2.5, "-2.5"},        {0.0, "0.0"},
      {123456.0, "123456.0"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},        {1e20, "1e20"},
      {1.5e-7, "1.5e-7"},    {0.0001, "0.0001"},
      {0.00001, "0.00001"}, {1e-6, "1e-6"},{1.8446744073709552e19, "1.8446744073709552e19"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : doubles) EXPECT_EQ(config::json::format_double(c.value), c.expected) << c.value;

  struct FloatCase {
    float value;
    const char* expected;
  };
  const FloatCase floats[] = {
      {0.1f, "0.1"},          {0.3f, "0.3"},       {1.0f, "1.0"},
      {1e12f, "1000000000000.0"}, {1e13f, "1e13"}, {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},        {16777216.0f, "16777216.0"},
  };
  for (const auto& c : floats) EXPECT_EQ(config::json::format_float(c.value), c.expected) << c.value;

  EXPECT_EQ(config::json::format_double(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(config::json::format_double(std::numeric_limits<double>::infinity()), "null");
}

Node sample() {
  Node root = Node::object();
  root.add("text", Node::string_value("line\nbreak \"quoted\" \\ é\x01"));
  root.add("empty_object", Node::object());
  root.add("empty_array", Node::array());
  Node list = Node::array();
  list.mutable_items().push_back(Node::uint_value(1));
  list.mutable_items().push_back(Node::int_value(-2));
  list.mutable_items().push_back(Node::float_value(0.1, true));
  root.add("list", std::move(list));
  Node inner = Node::object();
  inner.add("b", Node::boolean_value(true));
  inner.add("a", Node::null());
  root.add("inner", std::move(inner));
  return root;
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  EXPECT_EQ(config::json::write_pretty(sample()),
            "{\n"
            "  \"text\": \"line\\nbreak \\\"quoted\\\" \\\\ é\\u0001\",\n"
            "  \"empty_object\": {},\n"
            "  \"empty_array\": [],\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    0.1\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"b\": true,\n"
            "    \"a\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(config::json::write_compact(sample()),
            "{\"text\":\"line\\nbreak \\\"quoted\\\" \\\\ é\\u0001\",\"empty_object\":{},"
            "\"empty_array\":[],\"list\":[1,-2,0.1],\"inner\":{\"b\":true,\"a\":null}}");
}

TEST(JsonWriter, LibraryValueSortsKeysAndWidensSingleFloats) {
  nlohmann::json v = config::json::to_library(sample());
  EXPECT_EQ(v.dump(), "{\"empty_array\":[],\"empty_object\":{},\"inner\":{\"a\":null,\"b\":true},"
                      "\"list\":[1,-2,0.10000000149011612],\"text\":\"line\\nbreak \\\"quoted\\\" "
                      "\\\\ é\\u0001\"}");
  EXPECT_TRUE(config::json::to_library(Node::float_value(std::nan(""))).is_null());
}

// Plain runs are copied whole: the escaped bytes at a run's start, its end,
// side by side and alone still come out escaped, and nothing else does.
TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControlBytesWhereverTheyStand) {
  struct Case {
    std::string in;
    const char* written;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text / with 'slash' and \x7f", "\"plain text / with 'slash' and \x7f\""},
      {"\"starts", "\"\\\"starts\""},
      {"ends\\", "\"ends\\\\\""},
      {"\n", "\"\\n\""},
      {"a\"\\\n\r\t\b\fz", "\"a\\\"\\\\\\n\\r\\t\\b\\fz\""},
      {std::string("nul\0in", 6), "\"nul\\u0000in\""},
      {"\x01\x1f \x1e", "\"\\u0001\\u001f \\u001e\""},
      {"确认\n发布", "\"确认\\n发布\""},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    config::json::append_quoted(out, c.in);
    EXPECT_EQ(out, std::string("prefix") + c.written) << c.in;
    Node doc = Node::object();
    doc.mutable_members().push_back({"text", Node::string_value(c.in)});
    auto read = config::json::parse_text(config::json::write_compact(doc));
    ASSERT_FALSE(read.fault) << c.in;
    EXPECT_EQ(read.root.find("text")->text(), c.in);
  }
}

TEST(JsonWriter, BytesThatAreNotUtf8AreReplacedSoTheTextReadsBack) {
  struct Case {
    const char* in;
    const char* written;
  };
  const Case cases[] = {
      {"\xff\xfe", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"ok \xC3", "\"ok \xEF\xBF\xBD\""},                      // a character cut short
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"é\"\x80", "\"é\\\"\xEF\xBF\xBD\""},
      {"朗笺", "\"朗笺\""},
  };
  for (const auto& c : cases) {
    std::string out;
    config::json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.written) << c.in;
    EXPECT_TRUE(unicode_text::is_valid_utf8(out));
    Node doc = Node::object();
    doc.mutable_members().push_back({"text", Node::string_value(c.in)});
    EXPECT_FALSE(config::json::parse_text(config::json::write_pretty(doc)).fault) << c.in;
  }
}

TEST(JsonWriter, CountsTheCharactersOfTheCompactTextWithoutWritingIt) {
  Node nested = Node::object();
  nested.add("path", Node::string_value("/home/user/notes-1.md"));
  nested.add("\u6807\u9898 \"q\"", Node::array());
  Node list = Node::array();
  list.mutable_items().push_back(Node::object());
  list.mutable_items().push_back(Node::float_value(0.1f, true));
  list.mutable_items().push_back(Node::int_value(-42));
  list.mutable_items().push_back(Node::boolean_value(false));
  list.mutable_items().push_back(Node::null());
  nested.add("list", std::move(list));
  Node invalid;
  invalid.kind = config::json::Kind::Invalid;
  const Node cases[] = {
      Node::null(),
      invalid,
      Node::uint_value(18446744073709551615ull),
      Node::float_value(1e20),
      Node::float_value(std::numeric_limits<double>::infinity()),
      Node::string_value(""),
      Node::string_value("tab\there, quote \" backslash \\ bell \x07 nul-free \x1f end"),
      Node::string_value("\xe7\xa1\xae\xe8\xae\xa4 \xf0\x9f\x98\x80 \r\n\b\f"),
      Node::string_value("broken \xff\xfe utf-8 \xe7\xa1"),
      Node::array(),
      Node::object(),
      nested,
  };
  for (const Node& node : cases) {
    const std::string text = config::json::write_compact(node);
    EXPECT_EQ(config::json::compact_chars(node), unicode_text::count_chars(text)) << text;
  }
}

// The writer and the count cross runs a word at a time: a byte to escape at
// every place of a word is escaped, read back as it was, and counted.
TEST(JsonWriter, EscapesAndCountsABytePlacedAnywhereInALongString) {
  for (std::string_view special : {"\"", "\\", "\n", "\x01", "\x1F", "\xE7\xA1\xAE", "\xFF"}) {
    for (std::size_t at = 0; at < 19; ++at) {
      const std::string value = std::string(at, 'a') + std::string(special) + std::string(21, 'b');
      const Node node = Node::string_value(value);
      const std::string text = config::json::write_compact(node);
      EXPECT_EQ(config::json::compact_chars(node), unicode_text::count_chars(text)) << at << " " << text;
      const auto back = config::json::parse_text(text);
      ASSERT_FALSE(back.fault) << text;
      const std::string expected = special == "\xFF" ? unicode_text::sanitize_utf8(value) : value;
      EXPECT_EQ(back.root.text(), expected) << at;
    }
  }
}

}  // namespace
