#include "config/json_reader.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using config::json::Kind;
using config::json::Node;

Node list(std::initializer_list<Node> items) {
  Node n = Node::array();
  for (const Node& item : items) n.mutable_items().push_back(item);
  return n;
}

// Containers of every depth next to each other, empty ones among them: each
// keeps exactly its own entries, in order, with repeated keys.
TEST(JsonReader, SiblingContainersAtEveryDepthKeepTheirOwnEntries) {
  const std::string text = R"({"a": [[1, 2], [], [3, [4, {"k": 5, "k": [6]}]], {}], "b": {"c": [7], "d": {}}, "e": []})";
  const auto doc = config::json::parse_text(text);
  ASSERT_FALSE(doc.fault);
  ASSERT_FALSE(doc.trailing);

  Node inner = Node::object();
  inner.add("k", Node::uint_value(5));
  inner.add("k", list({Node::uint_value(6)}));
  Node b = Node::object();
  b.add("c", list({Node::uint_value(7)}));
  b.add("d", Node::object());
  Node expected = Node::object();
  expected.add("a", list({list({Node::uint_value(1), Node::uint_value(2)}), Node::array(),
                          list({Node::uint_value(3), list({Node::uint_value(4), inner})}), Node::object()}));
  expected.add("b", b);
  expected.add("e", Node::array());
  EXPECT_EQ(doc.root, expected);

  // Where each value stood in the text.
  const Node& a = doc.root.members()[0].value;
  EXPECT_EQ(text.substr(a.begin, a.end - a.begin), R"([[1, 2], [], [3, [4, {"k": 5, "k": [6]}]], {}])");
  const Node& deep = a.items()[2].items()[1].items()[1];
  EXPECT_EQ(text.substr(deep.begin, deep.end - deep.begin), R"({"k": 5, "k": [6]})");
  EXPECT_EQ(text.substr(doc.root.members()[1].colon, 1), ":");
}

// A text that breaks off deep inside keeps every container read so far, each
// marked broken, and the fault's text and place.
TEST(JsonReader, AFaultDeepInsideKeepsWhatWasReadAroundIt) {
  struct Case {
    const char* text;
    const char* fault;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"{\"a\": [1, {\"b\": [2, 3", "EOF while parsing a list", 1, 21},
      {"{\"a\": [1, {\"b\": [2, 3,]}]}", "trailing comma", 1, 23},
      {"{\"a\": [1, {\"b\": [2, 3]\n x}]}", "expected `,` or `}`", 2, 2},
  };
  for (const auto& c : cases) {
    const auto doc = config::json::parse_text(c.text);
    ASSERT_TRUE(doc.fault) << c.text;
    EXPECT_EQ(doc.fault->message, c.fault) << c.text;
    EXPECT_EQ(doc.fault->where.line, c.line) << c.text;
    EXPECT_EQ(doc.fault->where.column, c.column) << c.text;
    ASSERT_EQ(doc.root.kind, Kind::Object) << c.text;
    EXPECT_TRUE(doc.root.broken);
    const Node& a = doc.root.members().at(0).value;
    ASSERT_EQ(a.items().size(), 2u) << c.text;
    EXPECT_TRUE(a.broken);
    EXPECT_EQ(a.items()[0], Node::uint_value(1));
    const Node& b = a.items()[1].members().at(0).value;
    EXPECT_EQ(b.items().size(), 2u) << c.text;
    EXPECT_EQ(b.items()[1], Node::uint_value(3));
  }
}

// A text read after a broken one is read whole: nothing of the earlier text
// is left over in the next.
TEST(JsonReader, EachTextStartsFresh) {
  (void)config::json::parse_text(R"([[1, 2, [3, 4)");
  const auto doc = config::json::parse_text(R"([[5], [6, [7]]])");
  ASSERT_FALSE(doc.fault);
  EXPECT_EQ(doc.root, list({list({Node::uint_value(5)}), list({Node::uint_value(6), list({Node::uint_value(7)})})}));
}

// Strings are crossed a word at a time up to the byte that ends a run: each
// such byte, at every place of a word, is read as itself (escapes decoded,
// a raw control character and broken UTF-8 refused).
TEST(JsonReader, EveryByteThatEndsARunIsSeenAtEveryPlaceOfALongString) {
  struct Case {
    const char* written;  // as it stands between the quotes
    const char* read;     // nullptr: the text is refused
  };
  const Case cases[] = {
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u0001", "\x01"}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\xE7\xA1\xAE", "\xE7\xA1\xAE"}, {"\x7F", "\x7F"}, {"\x01", nullptr}, {"\x1F", nullptr}, {"\n", nullptr},
      {"\xFF", nullptr}, {"\xE7\xA1", nullptr},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 19; ++at) {
      const std::string before(at, 'a'), after(21, 'b');
      const std::string text = "[\"" + before + c.written + after + "\", 1]";
      const auto doc = config::json::parse_text(text);
      if (c.read == nullptr) {
        EXPECT_TRUE(doc.fault) << at << " " << c.written;
        continue;
      }
      ASSERT_FALSE(doc.fault) << at << " " << c.written << ": " << doc.fault->message;
      ASSERT_EQ(doc.root.items().size(), 2u);
      EXPECT_EQ(doc.root.items()[0].text(), before + c.read + after) << at << " " << c.written;
    }
  }
}

}  // namespace
