#pragma once
// Dictionary proposals of the learning agent: each is checked against the
// recorded evidence and, when it qualifies, merged into the dictionary that
// waits for the user's review on the Memory page (memory::held_changes), as
// every memory change a model makes does: what learning read on a recalled
// screen (a window title, a page) must not steer later runs by itself. Every
// proposal is stored with its outcome in the target's candidates file, which
// is written before the change is held.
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
// Who holds learning's changes, as the Memory page names it.
inline constexpr std::string_view kHeldBy = "learning";

// What learning holds already for `path` (below memory/: "dictionary.md",
// "knowledge/<title>.md"), which its next change builds on; none when
// nothing is held there by learning.
Result<std::optional<std::string>> learning_held_text(const std::filesystem::path& config_dir, std::string_view path);
// Holds `text` as the whole new file at `path` for the user's review.
Status hold_for_review(const std::filesystem::path& config_dir, std::string_view path, std::string text);

struct DictionaryLearningResult {
  std::vector<TotalRecallLearningCandidate> candidates;
  std::vector<TotalRecallLearningMemoryWrite> memory_writes;
};

// `today` ("%Y-%m-%d") dates new sections. A rule qualifies only when the
// cited voice pastes recorded it (its "from" side in what was recognised or
// inserted, its "to" side in what was inserted). A candidate that arrives
// with a "rejected..." status keeps it. The dictionary is read under its lock
// of `locks`; the proposals build on what learning holds for it already.
Result<DictionaryLearningResult> record_dictionary_learning_candidates(
    memory::storage::CoreDocumentLocks& locks, const std::filesystem::path& config_dir, std::string_view episode_id,
    std::vector<TotalRecallLearningCandidate> candidates, std::string_view today);

// The trimmed text, ending in a full stop of either script.
std::string ensure_terminal_punctuation(std::string_view text);
// One learning-history line for a candidate put forward; failures are logged.
void append_learning_candidate_history(const std::filesystem::path& config_dir,
                                       const TotalRecallLearningCandidate& candidate);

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
// target's own recorded events, holds a qualified one for the user's review
// (built on what learning holds for the note already) and records the
// outcome in the target's candidates file. `target_events` are the events of
// the run's target: evidence must name at least one of them that is not a
// voice draft.
Result<KnowledgeLearningResult> record_knowledge_note_update_candidate(
    const std::filesystem::path& config_dir, std::string_view target_id,
    std::span<const TotalRecallEvent> target_events, TotalRecallLearningCandidate candidate);
// The note as the learning model reads it (pretty JSON: its status, body and
// description cleaned for a model and cut to size).
Result<std::string> read_knowledge_note_for_learning_agent(const std::filesystem::path& config_dir,
                                                           std::string_view target_document);
// The whole dictionary document ("dictionary" is the one document known).
Result<std::string> read_memory_document_for_learning_agent(const std::filesystem::path& config_dir,
                                                            std::string_view document);
// The text cut to `budget` characters with the truncation mark at its end.
std::pair<std::string, bool> truncate_for_model(std::string_view text, std::size_t budget);
// A new run of a target: its earlier candidates put forward no longer count.
Status supersede_existing_learning_candidates(const std::filesystem::path& config_dir, std::string_view stem);

}  // namespace total_recall::learning_detail
