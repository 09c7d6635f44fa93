#include "config/json_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

std::string library_dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares the writer with the library's dump for `value` alone, as an array
// item and as an object member, written after text already in the string.
void expect_library_text(const nlohmann::json& value, const std::string& label) {
  const nlohmann::json wrapped[] = {value, nlohmann::json::array({value, 7, value}),
                                    nlohmann::json::object({{"a", value}, {"b", value}})};
  for (const auto& v : wrapped) {
    std::string out = "prefix";
    config::json::append_library_compact(out, v);
    EXPECT_EQ(out, "prefix" + library_dump(v)) << label;
  }
  if (value.is_string()) {
    const auto as_key = nlohmann::json::object({{value.get<std::string>(), 1}, {"z", value}});
    std::string out;
    config::json::append_library_compact(out, as_key);
    EXPECT_EQ(out, library_dump(as_key)) << "as a key: " << label;
  }
}

TEST(JsonWriter, LibraryCompactTextIsTheLibrarysOwnForEveryKindOfValue) {
  using nlohmann::json;
  struct Case {
    const char* label;
    json value;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {"zero", 0},
      {"unsigned zero", 0u},
      {"negative", -42},
      {"int64 min", std::numeric_limits<std::int64_t>::min()},
      {"int64 max", std::numeric_limits<std::int64_t>::max()},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max()},
      {"0.1", 0.1},
      {"1e-6", 1e-6},
      {"1e20", 1e20},
      {"1.0", 1.0},
      {"-0.0", -0.0},
      {"denormal", std::numeric_limits<double>::denorm_min()},
      {"double max", std::numeric_limits<double>::max()},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"empty string", ""},
      {"escapes", "q\"b\\n\nr\rt\tb\bf\f/"},
      {"controls", std::string("\0\x01\x1f\x7f", 4)},
      {"non-ASCII", "é 确认 \xF0\x9F\x98\x80"},
      {"edges of UTF-8", "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF "
                         "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF"},
      {"cut short at the end", "ok \xC3"},
      {"cut short of three", "ok \xE7\xA1"},
      {"cut short of four", "\xF0\x9F\x98 then more"},
      {"cut short before ASCII", "\xE7\xA1x\"y"},
      {"overlong slash", "\xC0\xAF"},
      {"overlong three bytes", "a\xE0\x80\xAF" "b"},
      {"overlong four bytes", "\xF0\x80\x80\xAF"},
      {"C1 lead", "\xC1\xBF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "x\xED\xBF\xBFx"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
      {"F5 lead", "\xF5\x80\x80\x80"},
      {"lone continuation", "\x80"},
      {"continuations", "ab\xBF\x80\x80" "cd"},
      {"FE FF", "\xFE\xFF"},
      {"invalid among escapes", "\n\xFF\"\xC3\\\x01"},
      {"empty array", json::array()},
      {"empty object", json::object()},
      {"nested empties", json::array({json::array(), json::object(), json::array({json::object()})})},
      {"nested", json::parse(R"({"b":[1,{"c":null,"a":[true,"x"]}],"a":{"d":{}}})")},
      {"keys needing escapes",
       json::object({{"\"q\"", 1}, {"line\nbreak", 2}, {std::string("\0", 1), 3}, {"\\", 4}, {"é", 5}})},
      {"binary", json::binary({1, 2, 255})},
      {"binary with subtype", json::binary({}, 7)},
      {"discarded", json(json::value_t::discarded)},
  };
  for (const auto& c : cases) expect_library_text(c.value, c.label);
}

// The text is crossed a word at a time: every byte at every place around a
// word's edges comes out as the library writes it, in a value and in a key.
TEST(JsonWriter, LibraryCompactTextOfEveryByteAtEveryPlaceOfAWord) {
  for (int byte = 0; byte <= 0xFF; ++byte) {
    for (std::size_t at : {0, 1, 6, 7, 8, 9, 15, 16, 17, 23}) {
      const std::string text = std::string(at, 'a') + static_cast<char>(byte) + std::string(20, 'b');
      expect_library_text(text, "byte " + std::to_string(byte) + " at " + std::to_string(at));
    }
  }
}

// Model replies can nest as deep as they like: the writer keeps its own stack.
// (The library's dump recurses, so the expected text is built here.)
TEST(JsonWriter, LibraryCompactTextOfAValueNestedAHundredThousandLevels) {
  constexpr int kDepth = 100000;
  nlohmann::json root = nlohmann::json::array();
  nlohmann::json* at = &root;
  std::string opening = "[", closing;
  for (int level = 1; level < kDepth; ++level) {
    if (level % 2 == 1) {
      at->push_back(nlohmann::json::object());
      at = &at->back();
      opening += "{";
      closing += ']';
    } else {
      at = &((*at)["k"] = nlohmann::json::array());
      opening += "\"k\":[";
      closing += '}';
    }
  }
  (*at)["leaf"] = "a\n";
  std::reverse(closing.begin(), closing.end());
  const std::string expected = opening + "\"leaf\":\"a\\n\"}" + closing;
  std::string out;
  config::json::append_library_compact(out, root);
  EXPECT_EQ(out.size(), expected.size());
  EXPECT_TRUE(out == expected);
  // The library's destructor takes nested values apart with its own stack.
}

// Random values of every kind, seeded so that a failure repeats.
TEST(JsonWriter, LibraryCompactTextOfRandomValues) {
  std::mt19937_64 rng(20240611);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string pieces[] = {"a",    "Z",    " ",          "\"",       "\\",       "\n",  "\t",  "\x01", "\x1f",
                                "\x7f", "é",   "确",         "\xF0\x9F\x98\x80", "\xFF",     "\xC3", "\x80", "\xED\xA0\x80",
                                "\xC0\xAF", "/", "plain words"};
  const auto text = [&] {
    std::string s;
    const std::size_t n = pick(24);
    // Mostly valid text, so that the run writer is what is compared.
    const std::size_t kinds = pick(4) == 0 ? std::size(pieces) : 13;
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(kinds)];
    return s;
  };
  std::function<nlohmann::json(int)> make = [&](int depth) -> nlohmann::json {
    switch (pick(depth > 3 ? 7 : 9)) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      case 2: return static_cast<std::int64_t>(rng());
      case 3: return rng();
      case 4: {
        const double values[] = {std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(pick(200)) - 100),
                                 -0.5, 0.1, 3.0, 1e300};
        return values[pick(std::size(values))];
      }
      case 5:
      case 6: return text();
      case 7: {
        auto array = nlohmann::json::array();
        for (std::size_t n = pick(5); n > 0; --n) array.push_back(make(depth + 1));
        return array;
      }
      default: {
        auto object = nlohmann::json::object();
        for (std::size_t n = pick(5); n > 0; --n) object[text()] = make(depth + 1);
        return object;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const nlohmann::json value = make(0);
    std::string out;
    config::json::append_library_compact(out, value);
    ASSERT_EQ(out, library_dump(value)) << "value " << i;
  }
}

}  // namespace
