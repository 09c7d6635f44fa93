#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/tools/total_recall_learning.hpp"

namespace {

using namespace agent::tools::total_recall_learning;
using nlohmann::json;

template <class Args>
std::string error_of(const char* text) {
  auto decoded = decode_args<Args>(json::parse(text));
  return decoded ? std::string("(decoded)") : decoded.error();
}

TEST(LearningToolArgs, DecodeErrorsAreTheReadersMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {error_of<ReadEpisodeArgs>(R"({"segment_id":"e1","start_ms":1,"end_ms":2,"event_ids":null})"),
       "invalid type: null, expected a sequence"},
      {error_of<ReadEpisodeArgs>(R"({"segment_id":"e1","start_ms":1000.0,"end_ms":2})"), "invalid type: floating point `1000.0`, expected i64"},
      {error_of<ReadEpisodeArgs>(R"({"segment_id":"e1","start_ms":9223372036854775808,"end_ms":2})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {error_of<ReadEpisodeArgs>(R"({"segment_id":"e1","start_ms":"1700","end_ms":2})"),
       "invalid type: string \"1700\", expected i64"},
      {error_of<ReadEpisodeArgs>(R"({"start_ms":true,"end_ms":[1]})"), "invalid type: sequence, expected i64"},
      {error_of<ReadEpisodeArgs>(R"({"start_ms":1,"end_ms":2})"), "missing field `segment_id`"},
      {error_of<ReadEpisodeArgs>(R"({"segment_id":"e"})"), "missing field `start_ms`"},
      {error_of<ReadKnowledgeNoteArgs>(R"({"Target_Document":"x"})"), "missing field `target_document`"},
      {error_of<ReadKnowledgeNoteArgs>(R"({"target_document":null})"), "invalid type: null, expected a string"},
      {error_of<ReadMemoryDocumentArgs>(R"({"document":7})"), "invalid type: integer `7`, expected a string"},
      {error_of<ReadEpisodeArgs>(R"(["e1",1])"), "invalid length 2, expected struct ReadEpisodeArgs with 4 elements"},
      {error_of<ReadEpisodeArgs>(R"(["e1",1,2,[],5])"), "invalid length 5, expected fewer elements in array"},
      {error_of<ReadMemoryDocumentArgs>("[]"), "invalid length 0, expected struct ReadMemoryDocumentArgs with 1 element"},
      {error_of<LearnDictionaryArgs>(R"(["s", null])"), "invalid type: null, expected a sequence"},
      {error_of<LearnDictionaryArgs>(R"({"segment_id":"s","confidence":"high"})"), "invalid type: string \"high\", expected f32"},
      {error_of<LearnDictionaryArgs>(R"({"segment_id":"s","ops":[{"type":"term"},{}]})"), "missing field `type`"},
      {error_of<LearnDictionaryArgs>(R"({"segment_id":"s","ops":[5]})"),
       "invalid type: integer `5`, expected struct LearnDictionaryOpArgs"},
      {error_of<LearnDictionaryArgs>(R"({"segment_id":"s","ops":{}})"), "invalid type: map, expected a sequence"},
      {error_of<LearnDictionaryArgs>(R"({"segment_id":"s","evidence_ids":["a",2]})"),
       "invalid type: integer `2`, expected a string"},
      {error_of<UpdateKnowledgeNoteArgs>(R"({"segment_id":"s","target_document":"t"})"), "missing field `mode`"},
      {error_of<UpdateKnowledgeNoteArgs>(R"(["s","t"])"),
       "invalid length 3, expected struct UpdateKnowledgeNoteArgs with 10 elements"},
      {error_of<WriteEpisodeSummaryArgs>("null"), "invalid type: null, expected struct WriteEpisodeSummaryArgs"},
      {error_of<WriteEpisodeSummaryArgs>("true"), "invalid type: boolean `true`, expected struct WriteEpisodeSummaryArgs"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(LearningToolArgs, ObjectsAndArraysDecodeWithDefaults) {
  auto episode = decode_args<ReadEpisodeArgs>(json::parse(R"({"segment_id":"e1","start_ms":-5,"end_ms":2})"));
  ASSERT_TRUE(episode) << episode.error();
  EXPECT_EQ(episode->start_ms, -5);
  EXPECT_TRUE(episode->event_ids.empty());
  auto array = decode_args<ReadEpisodeArgs>(json::parse(R"(["e1",1,2])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->end_ms, 2);
  auto note = decode_args<ReadKnowledgeNoteArgs>(
      json::parse(R"({"target_document":"memory/knowledge/a.md","extra":{"x":1}})"));
  EXPECT_EQ(note->target_document, "memory/knowledge/a.md");
  auto dictionary = decode_args<LearnDictionaryArgs>(json::parse(R"(["s"])"));
  ASSERT_TRUE(dictionary) << dictionary.error();
  EXPECT_TRUE(dictionary->ops.empty());
  EXPECT_FALSE(dictionary->confidence);
  auto confident = decode_args<LearnDictionaryArgs>(json::parse(R"({"segment_id":"s","confidence":1})"));
  EXPECT_EQ(confident->confidence, 1.0f);
  auto mode = decode_args<UpdateKnowledgeNoteArgs>(json::parse(R"({"segment_id":"s","target_document":"t","mode":"any"})"));
  EXPECT_EQ(mode->mode, "any");
  auto empty_summary = decode_args<WriteEpisodeSummaryArgs>(json::parse(R"({"segment_id":"s","run_id":"r","summary":""})"));
  EXPECT_TRUE(empty_summary);
}

}  // namespace

#include "agent/tools/total_recall_context.hpp"

namespace {

namespace recall = agent::tools::total_recall_context;

template <class Args>
std::string recall_error(const char* text) {
  auto decoded = recall::decode_args<Args>(nlohmann::json::parse(text));
  return decoded ? std::string("(decoded)") : decoded.error();
}

TEST(RecallToolArgs, DecodeErrorsAreTheReadersMessages) {
  using recall::LoadArgs;
  using recall::TotalRecallContextArgs;
  const std::pair<std::string, std::string> cases[] = {
      {recall_error<TotalRecallContextArgs>("{}"), "missing field `mode`"},
      {recall_error<TotalRecallContextArgs>(R"({"mode":null})"), "invalid type: null, expected a string"},
      {recall_error<TotalRecallContextArgs>(R"({"mode":"search","limit":-1})"),
       "invalid value: integer `-1`, expected u64"},
      {recall_error<TotalRecallContextArgs>(R"({"mode":"search","limit":20.0})"),
       "invalid type: floating point `20.0`, expected u64"},
      {recall_error<TotalRecallContextArgs>(R"({"mode":"search","limit":"20"})"),
       "invalid type: string \"20\", expected u64"},
      {recall_error<TotalRecallContextArgs>(R"({"mode":"read","episode_id":42})"),
       "invalid type: integer `42`, expected a string"},
      {recall_error<TotalRecallContextArgs>(R"({"mode":"read","include_images":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {recall_error<TotalRecallContextArgs>(R"({"query":5,"mode":7})"), "invalid type: integer `7`, expected a string"},
      {recall_error<TotalRecallContextArgs>("[]"),
       "invalid length 0, expected struct TotalRecallContextArgs with 11 elements"},
      {recall_error<TotalRecallContextArgs>(R"(["search",null,null,null,null,null,null,null,null,null,null,null])"),
       "invalid length 12, expected fewer elements in array"},
      {recall_error<TotalRecallContextArgs>("null"), "invalid type: null, expected struct TotalRecallContextArgs"},
      {recall_error<LoadArgs>(R"({"cursor":"abc"})"), "invalid type: string \"abc\", expected u64"},
      {recall_error<LoadArgs>(R"({"max_images":-2})"), "invalid value: integer `-2`, expected u64"},
      {recall_error<LoadArgs>("[null,null,null,null]"), "invalid length 4, expected fewer elements in array"},
      {recall_error<LoadArgs>("null"), "invalid type: null, expected struct LoadArgs"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(RecallToolArgs, OptionalFieldsDecodeAsNone) {
  auto search = recall::decode_args<recall::TotalRecallContextArgs>(
      nlohmann::json::parse(R"({"mode":"search","limit":0,"Limit":5,"include_images":null})"));
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(search->limit, 0u);
  EXPECT_FALSE(search->include_images);
  auto array = recall::decode_args<recall::TotalRecallContextArgs>(nlohmann::json::parse(R"(["search",null,"Notes"])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->app, "Notes");
  EXPECT_FALSE(array->date);
  for (const char* text : {"{}", "[]", R"({"other":1})"}) {
    auto load = recall::decode_args<recall::LoadArgs>(nlohmann::json::parse(text));
    ASSERT_TRUE(load) << text << ": " << load.error();
    EXPECT_FALSE(load->reason || load->max_images || load->cursor);
  }
}

}  // namespace
