#include "config/companion_records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "record_forms.hpp"

namespace {

using namespace config;
namespace record = config::record;
using record_forms::expect_all_forms;

TEST(DictionaryEntry, ObjectAndArrayForms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"1","term":"Plinva"})", R"({"id":"1","term":"Plinva"})"},
      {R"({"id":"1","term":"t","replacement":"","note":null,"x":[1]})", R"({"id":"1","term":"t","replacement":""})"},
      {"{}", "error: missing field `id`"},
      {R"({"id":"1"})", "error: missing field `term`"},
      {R"({"id":"1","term":null})", "error: invalid type: null, expected a string"},
      {R"(["1","t","r"])", "error: invalid length 3, expected struct DictionaryEntry with 4 elements"},
      {R"(["1","t",null,null])", R"({"id":"1","term":"t"})"},
      {R"(["1","t","r","n"])", R"({"id":"1","term":"t","replacement":"r","note":"n"})"},
  };
  for (const auto& [json, expected] : cases) expect_all_forms<DictionaryEntry>(json, expected);
}

TEST(DictionaryEntry, ListIsWrittenOneEntryPerIndentedBlock) {
  std::vector<DictionaryEntry> entries = {{"1", "Plinva", "plinva", std::nullopt}, {"2", "朗笺", std::nullopt, "产品名"}};
  EXPECT_EQ(record::to_pretty(entries),
            "[\n  {\n    \"id\": \"1\",\n    \"term\": \"Plinva\",\n    \"replacement\": \"plinva\"\n  },\n"
            "  {\n    \"id\": \"2\",\n    \"term\": \"朗笺\",\n    \"note\": \"产品名\"\n  }\n]");
  auto back = record::from_text<std::vector<DictionaryEntry>>(record::to_pretty(entries));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entries);
  auto bad = record::from_text<std::vector<DictionaryEntry>>("[{\"id\":\"1\",\"term\":\"a\"},\n {\"id\":\"2\"}]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `term` at line 2 column 11");
}

TEST(UiState, ReadsAndWritesItsOneKey) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"other":1})", "{}"},
      {"[true]", R"({"demo_hint_dismissed":true})"},
      {"[]", "{}"},
      {R"({"demo_hint_dismissed":false})", R"({"demo_hint_dismissed":false})"},
      {"[true,true]", "error: invalid length 2, expected fewer elements in array"},
  };
  for (const auto& [json, expected] : cases) {
    expect_all_forms<UiState>(json, expected,
                              expected.rfind("error", 0) == 0 ? "error: trailing characters" : "");
  }
}

TEST(ModelDownloadState, WritesSixMembersWithOptionalOnesLeftOut) {
  ModelDownloadState idle;
  EXPECT_EQ(record::to_compact(idle), R"({"in_progress":false,"model_type":null,"stage":"idle","progress":0.0})");
  ModelDownloadState busy{true, "parakeet-tdt-0.6b-v3-int8", "downloading", 0.1f, "50 MB", "timeout"};
  EXPECT_EQ(record::to_compact(busy),
            R"({"in_progress":true,"model_type":"parakeet-tdt-0.6b-v3-int8","stage":"downloading",)"
            R"("progress":0.1,"message":"50 MB","last_error":"timeout"})");
  busy.progress = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(record::to_compact(busy).find(R"("progress":null)"), std::string::npos);
  busy.progress = 0.1f;
  EXPECT_EQ(record::to_value(busy)["progress"].get<double>(), static_cast<double>(0.1f));
}

}  // namespace
