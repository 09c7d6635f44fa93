#include "base/json_input.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/unicode_text.hpp"

namespace json_input {
namespace {

const Limits kRoomy{1u << 24};

std::string nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Every way of reading applies the same limits.
using Reader = std::function<Status(std::string_view, const Limits&)>;
const std::vector<std::pair<std::string, Reader>>& readers() {
  static const std::vector<std::pair<std::string, Reader>> kReaders = {
      {"parse", [](std::string_view t, const Limits& l) -> Status {
         auto r = parse(t, l);
         if (!r) return fail(r.error());
         return {};
       }},
      {"parse_ordered", [](std::string_view t, const Limits& l) -> Status {
         auto r = parse_ordered(t, l);
         if (!r) return fail(r.error());
         return {};
       }},
      {"compact", [](std::string_view t, const Limits& l) -> Status {
         auto r = compact(t, l);
         if (!r) return fail(r.error());
         return {};
       }},
  };
  return kReaders;
}

TEST(JsonInput, NestingStopsAtTheHundredAndTwentyEighthLevelWhereverItIs) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {nested(127), true, ""},
      {nested(128), false, "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + nested(126) + "}", true, ""},
      {"{\"a\":\n" + nested(127) + "}", false, "recursion limit exceeded at line 2 column 127"},
      // Brackets inside strings do not count.
      {"[\"[[[[\\\"[[\"," + nested(126) + "]", true, ""},
      // The page message of the crash: about 58,000 levels, 114 KiB of "[".
      {R"({"id":1,"cmd":"x","args":{"a":)" + std::string(58000, '[') , false,
       "recursion limit exceeded at line 1 column 156"},
  };
  for (const auto& [name, read] : readers()) {
    for (const auto& c : cases) {
      auto result = read(c.text, kRoomy);
      EXPECT_EQ(result.has_value(), c.ok) << name << ": " << c.text.substr(0, 60);
      if (!c.ok && !result) {
        EXPECT_EQ(result.error(), c.error) << name;
      }
    }
  }
}

TEST(JsonInput, DepthLimitOfTheSourceApplies) {
  Limits shallow{1024, 3};
  EXPECT_TRUE(compact("[[1]]", shallow).has_value());
  auto refused = compact("[[[1]]]", shallow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 3");
}

TEST(JsonInput, TextOverTheSizeCapIsRefusedBeforeReading) {
  for (const auto& [name, read] : readers()) {
    auto result = read(R"(["0123456789"])", Limits{10});
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), "too large: 14 bytes (at most 10)") << name;
    EXPECT_TRUE(read(R"(["0123456"])", Limits{11}).has_value()) << name;
  }
}

TEST(JsonInput, SyntaxFaultsAndTrailingTextAreRefused) {
  for (const char* bad : {"", "[1,]", "{\"a\" 1}", "[1] x", "\"\xff\"", "nul", "[\"a\nb\"]"}) {
    for (const auto& [name, read] : readers()) {
      auto result = read(bad, kRoomy);
      ASSERT_FALSE(result.has_value()) << name << ": " << bad;
      EXPECT_NE(result.error().find("parse error"), std::string::npos) << result.error();
    }
  }
}

// The JSON library ends its input at a NUL byte: what follows one must not
// go unread. Only a file a crash can cut may end in zeros, and only where
// its reader says so.
TEST(JsonInput, ANulByteEndsNothingButAZeroFilledTailOfACrashCutFile) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool exact_ok;
    bool crash_cut_ok;
  };
  const std::vector<Case> cases = {
      {"-7\0"s + "150901", false, false},
      {"{\"a\":1}\0{\"b\":2}"s, false, false},
      {"[1,\0 2]"s, false, false},
      {"\"a\0b\""s, false, false},
      {"\0\0"s, false, false},
      {"{\"a\":1}\0\0\0\0"s, false, true},
      {"[1]\n\0"s, false, true},
      {"[1]\0\0 "s, false, false},
      {"{\"a\":1}"s, true, true},
  };
  for (const auto& [name, read] : readers()) {
    for (const auto& c : cases) {
      auto exact = read(c.text, kRoomy);
      EXPECT_EQ(exact.has_value(), c.exact_ok) << name << ": " << unicode_text::sanitize_utf8(c.text);
      if (!exact) {
        EXPECT_NE(exact.error().find("parse error"), std::string::npos) << exact.error();
      }
      EXPECT_EQ(read(c.text, crash_cut(kRoomy)).has_value(), c.crash_cut_ok) << name << " (crash-cut): " << c.text;
    }
  }
  auto value = parse("{\"a\":1}\0\0"s, crash_cut(kRoomy));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, nlohmann::json({{"a", 1}}));
  auto refused = parse("-7\0"s + "150901", kRoomy);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("line 1, column 3"), std::string::npos) << refused.error();
}

TEST(JsonInput, ASyntaxErrorQuotesTheBadBytesOnlyAsValidUtf8) {
  // A service's reply quoted in an error ends up in records and logs.
  for (const char* bad : {"{\"text\":\"\xff\xfe\"}", "[\"\xC3\"]", "\xfe"}) {
    for (const auto& [name, read] : readers()) {
      auto result = read(bad, kRoomy);
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_TRUE(unicode_text::is_valid_utf8(result.error())) << name << ": " << result.error();
      EXPECT_NE(result.error().find("parse error"), std::string::npos) << result.error();
    }
  }
}

TEST(JsonInput, CompactRewritesWithoutChangingTheValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" { \"a\" : [ 1 , -2 , 3.50 , 1E+2 ] , \"b\" : null } ", R"({"a":[1,-2,3.50,1E+2],"b":null})"},
      {R"(["\u00e9\/\"\\\b\f\n\r\t\u0001\u007f"])", "[\"\xC3\xA9/\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\"]"},
      {R"({"":{},"x":[[],{}],"t":true,"f":false})", R"({"":{},"x":[[],{}],"t":true,"f":false})"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
  };
  for (const auto& [in, out] : cases) {
    auto written = compact(in, kRoomy);
    ASSERT_TRUE(written.has_value()) << in << ": " << written.error();
    EXPECT_EQ(*written, out);
    EXPECT_EQ(nlohmann::json::parse(*written), nlohmann::json::parse(in));
  }
}

TEST(JsonInput, ScriptFormEscapesLineSeparators) {
  EXPECT_EQ(compact("[\"a\u2028b\u2029c\"]", kRoomy, true).value(), R"(["a\u2028b\u2029c"])");
  EXPECT_EQ(compact("[\"a\u2028b\"]", kRoomy, false).value(), "[\"a\u2028b\"]");
  EXPECT_EQ(quote("x\u2029", true), R"("x\u2029")");
}

TEST(JsonInput, QuoteReplacesInvalidUtf8) {
  EXPECT_EQ(quote("a\xff" "b"), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(quote("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"") << "a surrogate is not UTF-8";
  EXPECT_EQ(quote("朗笺 \"q\""), "\"朗笺 \\\"q\\\"\"");
}

TEST(JsonInput, TreesMatchTheLibrarysOwnReader) {
  const std::string text = R"({"z":[1,2.5,"s",null,true],"a":{"k":1,"k":2},"m":-3})";
  auto tree = parse(text, kRoomy);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(*tree, nlohmann::json::parse(text));
  auto ordered = parse_ordered(text, kRoomy);
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump());
  EXPECT_EQ(ordered->begin().key(), "z");
}

// A reader that takes only an array of numbers.
class Numbers final : public Events {
 public:
  std::vector<double> seen;
  bool null() override { return refuse("null is not a number"); }
  bool boolean(bool) override { return refuse("not a number"); }
  bool integer(std::int64_t v) override { return take(static_cast<double>(v)); }
  bool unsigned_integer(std::uint64_t v) override { return take(static_cast<double>(v)); }
  bool floating(double v, std::string_view) override { return take(v); }
  bool string(std::string&) override { return refuse("not a number"); }
  bool key(std::string&) override { return refuse("not a number"); }
  bool begin_object() override { return refuse("not a number"); }
  bool end_object() override { return true; }
  bool begin_array() override { return true; }
  bool end_array() override { return true; }

 private:
  bool take(double v) {
    seen.push_back(v);
    return true;
  }
};

TEST(JsonInput, ARefusingReaderStopsAtOnceWithItsOwnText) {
  Numbers numbers;
  auto read = read_events("[1, -2, 0.5, null, 4]", kRoomy, numbers);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "null is not a number");
  EXPECT_EQ(numbers.seen, (std::vector<double>{1, -2, 0.5}));
}

}  // namespace
}  // namespace json_input
