// Engine rules that only some records use: the size cap on values copied
// from a peer, and the wording of a one-field record's array length error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/record.hpp"
#include "record_forms.hpp"

namespace exttest {

using config::record::Record;
using config::record::Tag;

struct Capped {
  std::optional<config::json::Node> blob;
  std::vector<std::string> names;
  bool operator==(const Capped&) const = default;
};
struct OneField {
  std::string document;
};

const Record<Capped>& describe(Tag<Capped>) {
  static const auto r = [] {
    Record<Capped> r("Capped");
    r.field("blob", &Capped::blob).or_default().max_written_size(12);
    r.field("names", &Capped::names).or_default().max_written_size(12);
    return r;
  }();
  return r;
}
const Record<OneField>& describe(Tag<OneField>) {
  static const auto r = [] {
    Record<OneField> r("OneField");
    r.field("document", &OneField::document);
    return r;
  }();
  return r;
}

TEST(RecordExtensions, SizeCapCountsTheCompactWrittenForm) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"blob":{"a":[12,3]}})", R"({"blob":{"a":[12,3]},"names":[]})"},
      {R"({"blob":{"a" : [12, 3] }})", R"({"blob":{"a":[12,3]},"names":[]})"},  // white space is not counted
      {R"({"blob":{"a":[12,34]}})", "error: value of `blob` is too large: 13 bytes, at most 12"},
      {R"({"blob":"0123456789"})", R"({"blob":"0123456789","names":[]})"},
      {R"({"blob":"0123456789a"})", "error: value of `blob` is too large: 13 bytes, at most 12"},
      {R"({"blob":null,"names":["abcd","e"]})", R"({"blob":null,"names":["abcd","e"]})"},
      {R"({"names":["abcd","efgh"]})", "error: value of `names` is too large: 15 bytes, at most 12"},
      {R"([null,["abcd","efgh"]])", "error: value of `names` is too large: 15 bytes, at most 12"},
  };
  for (const auto& [json, expected] : cases) record_forms::expect_all_forms<Capped>(json, expected);
  auto positioned = config::record::from_text<Capped>("{\n  \"blob\": [1, 2, 3, 4, 5, 6]\n}");
  ASSERT_FALSE(positioned);
  EXPECT_EQ(positioned.error(), "value of `blob` is too large: 13 bytes, at most 12 at line 2 column 10");
}

TEST(RecordExtensions, OneFieldRecordNamesASingleElement) {
  record_forms::expect_all_forms<OneField>(
      "[]", "error: invalid length 0, expected struct OneField with 1 element");
  record_forms::expect_all_forms<OneField>("{}", "error: missing field `document`");
  record_forms::expect_all_forms<OneField>(R"(["a","b"])", "error: invalid length 2, expected fewer elements in array",
                                           "error: trailing characters");
}

}  // namespace exttest
