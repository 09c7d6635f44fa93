#pragma once
// The learning agent's tools and their argument records. Each record is read
// from the model's JSON arguments as an object (keys in any order, unknown
// keys ignored) or as an array in field order; a failure is one message of
// the record reader ("missing field `segment_id`", "invalid type: null,
// expected a sequence", ...).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_registry.hpp"
#include "base/result.hpp"
#include "config/record.hpp"
#include "total_recall/learning_records.hpp"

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

// One learning candidate as the learning store records it.
using TotalRecallLearningCandidate = total_recall::learning_detail::TotalRecallLearningCandidate;
nlohmann::json candidate_to_json(const TotalRecallLearningCandidate& candidate);

using TotalRecallLearningMemoryWrite = total_recall::learning_detail::TotalRecallLearningMemoryWrite;
nlohmann::json memory_writes_json(const std::vector<TotalRecallLearningMemoryWrite>& writes);

struct RecordedCandidates {
  std::vector<TotalRecallLearningCandidate> candidates;
  std::vector<TotalRecallLearningMemoryWrite> memory_writes;
};

// What the learning tools read and write through: the learning store as the
// learning run binds it to its own run, handed to the tools in the run's tool
// context (`ToolContext::learning`); without one every learning tool fails
// with kLearningUnavailable. Thread-safe.
class LearningBackend {
 public:
  virtual ~LearningBackend() = default;
  virtual Result<std::string> read_episode(const std::filesystem::path& dir, const ReadEpisodeArgs& args) const = 0;
  virtual Result<std::string> read_memory_document(const std::filesystem::path& dir,
                                                   const std::string& document) const = 0;
  virtual Result<std::string> read_knowledge_note(const std::filesystem::path& dir,
                                                  const std::string& target_document) const = 0;
  virtual Result<RecordedCandidates> record_dictionary_candidates(
      const std::filesystem::path& dir, const std::string& segment_id,
      std::vector<TotalRecallLearningCandidate> candidates) const = 0;
  virtual Result<RecordedCandidates> record_knowledge_note_candidate(const std::filesystem::path& dir,
                                                                     const std::string& segment_id,
                                                                     TotalRecallLearningCandidate candidate) const = 0;
  virtual Result<std::string> write_summary(const std::filesystem::path& dir, const std::string& segment_id,
                                            const std::string& run_id, const std::string& summary) const = 0;
};
inline constexpr std::string_view kLearningUnavailable = "Total Recall learning is not available in this build";

// The status of a dictionary operation whose term, "from" or "to" holds a
// line break or another control character; the recording keeps it.
inline constexpr std::string_view kRejectedControlCharacters = "rejected_control_characters";

// The dictionary candidate of one resolved operation.
TotalRecallLearningCandidate dictionary_learning_candidate(std::string content, std::vector<std::string> evidence_ids,
                                                           std::optional<float> confidence,
                                                           std::optional<std::string> risk,
                                                           std::optional<std::string> reason);

// The six tools of a learning run. Each refuses a segment id that is not the
// run's own (ToolContext::learning_segment_id). Thread-safe: no state.
class ReadEpisodeTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "read_episode"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};
class ReadMemoryDocumentTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "read_memory_document"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};
class WriteEpisodeSummaryTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "write_episode_summary"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};
class LearnDictionaryTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "learn_dictionary"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};
class ReadKnowledgeNoteTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "read_knowledge_note"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};
class UpdateKnowledgeNoteTool final : public tool_registry::AgentTool {
 public:
  std::string_view name() const override { return "update_knowledge_note"; }
  types::ToolDefinition definition() const override;
  Result<types::ToolResult> execute(nlohmann::json arguments, const types::ToolContext& context,
                                    std::stop_token stop) const override;
};

}  // namespace agent::tools::total_recall_learning
