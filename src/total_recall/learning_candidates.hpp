#pragma once
// Dictionary proposals of the learning agent: each is checked against the
// recorded evidence and, when it qualifies, merged into memory/dictionary.md.
// Every proposal is stored with its outcome in the target's candidates file,
// which is written before the dictionary changes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "memory/storage.hpp"
#include "total_recall/learning_records.hpp"

namespace total_recall::learning_detail {

inline constexpr std::string_view kDictionaryUri = "memory://dictionary.md";

struct DictionaryLearningResult {
  std::vector<TotalRecallLearningCandidate> candidates;
  std::vector<TotalRecallLearningMemoryWrite> memory_writes;
};

// `today` ("%Y-%m-%d") dates new sections; `now_ms` names backups. A rule
// qualifies only when the cited voice pastes recorded it (its "from" side in
// what was recognised or inserted, its "to" side in what was inserted). A
// candidate that arrives with a "rejected..." status keeps it. The dictionary
// is changed under its lock of `locks`.
Result<DictionaryLearningResult> record_dictionary_learning_candidates(
    memory::storage::CoreDocumentLocks& locks, const std::filesystem::path& config_dir, std::string_view episode_id,
    std::vector<TotalRecallLearningCandidate> candidates, std::string_view today, std::uint64_t now_ms);

// The trimmed text, ending in a full stop of either script.
std::string ensure_terminal_punctuation(std::string_view text);
// One learning-history line for an applied candidate; failures are logged.
void append_learning_candidate_history(const std::filesystem::path& config_dir,
                                       const TotalRecallLearningCandidate& candidate);
// Keeps the five newest "<name>.<ms><suffix>" files of `dir`; others stay.
void prune_backups(const std::filesystem::path& dir, std::string_view name, std::string_view suffix);

// A knowledge note named by the learning tools.
struct KnowledgeTarget {
  std::string title;
  std::string relative_path;  // "memory/knowledge/<title>.md"
  std::string uri;            // "memory://knowledge/<title>.md"
};
std::optional<KnowledgeTarget> resolve_knowledge_target(std::string_view text);

struct KnowledgeLearningResult {
  TotalRecallLearningCandidate candidate;
  std::vector<TotalRecallLearningMemoryWrite> memory_writes;
};
// Checks a proposed update of an existing note against fixed rules and the
// target's own recorded events, applies an accepted one at once (a replaced
// section or body is backed up first) and records the outcome in the
// target's candidates file. `target_events` are the events of the run's
// target: evidence must name at least one of them that is not a voice draft.
Result<KnowledgeLearningResult> record_knowledge_note_update_candidate(
    const std::filesystem::path& config_dir, std::string_view target_id,
    std::span<const TotalRecallEvent> target_events, TotalRecallLearningCandidate candidate, std::uint64_t now_ms);
// The note as the learning model reads it (pretty JSON: its status, body and
// description cleaned for a model and cut to size).
Result<std::string> read_knowledge_note_for_learning_agent(const std::filesystem::path& config_dir,
                                                           std::string_view target_document);
// The whole dictionary document ("dictionary" is the one document known).
Result<std::string> read_memory_document_for_learning_agent(const std::filesystem::path& config_dir,
                                                            std::string_view document);
// The text cut to `budget` characters with the truncation mark at its end.
std::pair<std::string, bool> truncate_for_model(std::string_view text, std::size_t budget);
// A new run of a target: its earlier applied candidates no longer count.
Status supersede_existing_learning_candidates(const std::filesystem::path& config_dir, std::string_view stem);

}  // namespace total_recall::learning_detail
