#pragma once
// The learning agent's tools and their argument records. Each record is read
// from the model's JSON arguments as an object (keys in any order, unknown
// keys ignored) or as an array in field order; a failure is one message of
// the record reader ("missing field `segment_id`", "invalid type: null,
// expected a sequence", ...).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "config/record.hpp"

namespace agent::tools::total_recall_learning {

struct ReadEpisodeArgs {
  std::string segment_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> event_ids;
};

struct ReadMemoryDocumentArgs {
  std::string document;
};

struct ReadKnowledgeNoteArgs {
  std::string target_document;
};

struct LearnDictionaryOpArgs {
  std::string type;
  std::optional<std::string> term;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::vector<std::string> evidence_ids;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
};

struct LearnDictionaryArgs {
  std::string segment_id;
  std::vector<LearnDictionaryOpArgs> ops;
  std::optional<std::string> new_content;
  std::vector<std::string> evidence_ids;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
};

struct UpdateKnowledgeNoteArgs {
  std::string segment_id;
  std::string target_document;
  std::optional<std::string> matched_title;
  std::string mode;
  std::optional<std::string> append_content;
  std::optional<std::string> new_content;
  std::vector<std::string> evidence_ids;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
};

struct WriteEpisodeSummaryArgs {
  std::string segment_id;
  std::string run_id;
  std::string summary;
};

const config::record::Record<ReadEpisodeArgs>& describe(config::record::Tag<ReadEpisodeArgs>);
const config::record::Record<ReadMemoryDocumentArgs>& describe(config::record::Tag<ReadMemoryDocumentArgs>);
const config::record::Record<ReadKnowledgeNoteArgs>& describe(config::record::Tag<ReadKnowledgeNoteArgs>);
const config::record::Record<LearnDictionaryOpArgs>& describe(config::record::Tag<LearnDictionaryOpArgs>);
const config::record::Record<LearnDictionaryArgs>& describe(config::record::Tag<LearnDictionaryArgs>);
const config::record::Record<UpdateKnowledgeNoteArgs>& describe(config::record::Tag<UpdateKnowledgeNoteArgs>);
const config::record::Record<WriteEpisodeSummaryArgs>& describe(config::record::Tag<WriteEpisodeSummaryArgs>);

// The record read from the arguments, or the reader's one message.
template <class Args>
Result<Args> decode_args(const nlohmann::json& arguments) {
  return config::record::from_value<Args>(arguments);
}

}  // namespace agent::tools::total_recall_learning
