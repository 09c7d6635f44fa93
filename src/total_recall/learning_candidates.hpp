#pragma once
// Dictionary proposals of the learning agent: each is checked against the
// recorded evidence and, when it qualifies, merged into memory/dictionary.md.
// Every proposal is stored with its outcome in the target's candidates file,
// which is written before the dictionary changes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "total_recall/learning_records.hpp"

namespace total_recall::learning_detail {

inline constexpr std::string_view kDictionaryUri = "memory://dictionary.md";

struct DictionaryLearningResult {
  std::vector<TotalRecallLearningCandidate> candidates;
  std::vector<TotalRecallLearningMemoryWrite> memory_writes;
};

// `today` ("%Y-%m-%d") dates new sections; `now_ms` names backups.
Result<DictionaryLearningResult> record_dictionary_learning_candidates(
    const std::filesystem::path& config_dir, std::string_view episode_id,
    std::vector<TotalRecallLearningCandidate> candidates, std::string_view today, std::uint64_t now_ms);

// The trimmed text, ending in a full stop of either script.
std::string ensure_terminal_punctuation(std::string_view text);
// One learning-history line for an applied candidate; failures are logged.
void append_learning_candidate_history(const std::filesystem::path& config_dir,
                                       const TotalRecallLearningCandidate& candidate);
// Keeps the five newest "<name>.<ms>.backup.md" files of `dir`.
void prune_backups(const std::filesystem::path& dir, std::string_view name);

}  // namespace total_recall::learning_detail
