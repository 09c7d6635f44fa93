// The record engine against a small family of records that uses every rule:
// required, defaulted and optional fields, enums, nested records, lists,
// arrays as records and a flattened sub-record.
#include "config/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/json_writer.hpp"

namespace enginetest {

using config::record::Record;
using config::record::Tag;

enum class Btn { Left, Right, Middle };
struct Combo {
  std::vector<std::string> keys;
  bool block_keys = true;
};
struct Inner {
  std::uint32_t a = 0;
  std::optional<std::string> b;
  std::optional<Btn> c;
  bool operator==(const Inner&) const = default;
};
struct Flat {
  std::optional<Combo> hk;
  std::string name = "dflt";
  std::optional<Btn> act;
};
struct Top {
  std::optional<std::uint32_t> v;
  std::optional<Inner> inner;
  std::optional<std::vector<Inner>> list;
  std::optional<double> f;
  Flat flat;
};

const config::record::Enum<Btn>& describe(Tag<Btn>) {
  static const config::record::Enum<Btn> e{{{Btn::Left, "left"}, {Btn::Right, "right"}, {Btn::Middle, "middle"}}};
  return e;
}
const Record<Combo>& describe(Tag<Combo>) {
  return config::record::described<Combo>("Combo", [](auto& r) {
    r.field("keys", &Combo::keys);
    r.field("block_keys", &Combo::block_keys).or_default();
  });
}
const Record<Inner>& describe(Tag<Inner>) {
  return config::record::described<Inner>("Inner", [](auto& r) {
    r.field("a", &Inner::a);
    r.field("b", &Inner::b).or_default().omit_if_absent();
    r.field("c", &Inner::c);
  });
}
const Record<Flat>& describe(Tag<Flat>) {
  return config::record::described<Flat>("Flat", [](auto& r) {
    r.field("hk", &Flat::hk);
    r.field("name", &Flat::name).or_default();
    r.field("act", &Flat::act);
  });
}
const Record<Top>& describe(Tag<Top>) {
  return config::record::described<Top>("Top", [](auto& r) {
    r.field("v", &Top::v);
    r.field("inner", &Top::inner);
    r.flatten(&Top::flat);
    r.field("list", &Top::list).omit_if_absent();
    r.field("f", &Top::f);
  });
}

}  // namespace enginetest

namespace {

using namespace enginetest;
namespace record = config::record;

struct Case {
  const char* text;
  const char* from_text;   // "OK" or the error
  const char* from_value;  // "OK", the error, or "-" when the text is not JSON
};

std::string unescape_lines(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One table for both input forms, so that text and value readers cannot
// drift apart. Enumerations given as numbers or arrays are refused as the
// wrong type in every form.
const Case kCases[] = {
#include "record_cases.inc"
};

TEST(RecordEngine, TextAndValueReadersGiveTheExpectedResultForEveryCase) {
  for (const auto& c : kCases) {
    std::string text = unescape_lines(c.text);
    auto got = record::from_text<Top>(text);
    EXPECT_EQ(got ? std::string("OK") : got.error(), c.from_text) << "text: " << text;
    if (std::string(c.from_value) == "-") continue;
    auto value = nlohmann::json::parse(text);
    auto from_value = record::from_value<Top>(value);
    EXPECT_EQ(from_value ? std::string("OK") : from_value.error(), c.from_value) << "value: " << text;
  }
}

}  // namespace

namespace {

TEST(RecordEngine, WritesFieldsInDeclarationOrderWithFlattenedKeysInPlace) {
  Top top;
  EXPECT_EQ(record::to_compact(top),
            R"({"v":null,"inner":null,"hk":null,"name":"dflt","act":null,"f":null})");
  top.list = std::vector<Inner>{};
  top.inner = Inner{7, std::nullopt, Btn::Middle};
  top.flat.hk = Combo{{"RCmd"}, false};
  EXPECT_EQ(record::to_compact(top),
            R"({"v":null,"inner":{"a":7,"c":"middle"},"hk":{"keys":["RCmd"],"block_keys":false},)"
            R"("name":"dflt","act":null,"list":[],"f":null})");
  EXPECT_EQ(record::to_value(top).dump(),
            R"({"act":null,"f":null,"hk":{"block_keys":false,"keys":["RCmd"]},"inner":{"a":7,"c":"middle"},)"
            R"("list":[],"name":"dflt","v":null})");
}

TEST(RecordEngine, EveryWriterReadsBackToTheSameRecord) {
  Top top;
  top.v = 4294967295u;
  top.inner = Inner{1, "b\n\"é", Btn::Left};
  top.list = std::vector<Inner>{{2, std::nullopt, std::nullopt}, {3, "", Btn::Right}};
  top.f = 0.1;
  top.flat.hk = Combo{{"a", "b"}, true};
  top.flat.name = "";
  top.flat.act = Btn::Right;
  std::string pretty = record::to_pretty(top);
  for (const auto& text : {pretty, record::to_compact(top)}) {
    auto back = record::from_text<Top>(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(record::to_pretty(*back), pretty);
  }
  auto from_value = record::from_value<Top>(record::to_value(top));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(record::to_pretty(*from_value), pretty);
}

TEST(RecordEngine, ArrayFormFillsDefaultedPositionsAndRefusesMissingOnes) {
  // `b` is defaulted, so a one-element array fails at `c` (position 2).
  auto one = record::from_node<Inner>(config::json::from_library(nlohmann::json::parse("[5]")));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "invalid length 2, expected struct Inner with 3 elements");
  auto full = record::from_text<Inner>(R"([5, null, {"right": null}])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, (Inner{5, std::nullopt, Btn::Right}));
}

TEST(RecordEngine, RecordsNestInListsAndMapsAsInTheirOwnForm) {
  auto list = record::from_text<std::vector<Inner>>("[{\"a\":1},[2,\"x\",null]]");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], (Inner{2, "x", std::nullopt}));
  auto map = record::from_text<std::map<std::string, bool>>(R"({"a":true,"b":1})");
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error(), "invalid type: integer `1`, expected a boolean at line 1 column 15");
}

}  // namespace
