#pragma once
// What the recall page shows of a segment's or an episode's learning: the
// stored run (status, steps, usage), its summary, candidates and memory
// writes, assembled anew from the files on every request.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"
#include "total_recall/learning_records.hpp"

namespace total_recall::learning_detail {

struct TotalRecallLearningDetail {
  std::string episode_id;
  std::string status;
  std::string status_label;
  std::optional<std::string> failure_reason;
  std::optional<std::string> run_id;
  std::optional<std::string> agent_run_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> duration_ms;
  std::optional<TotalRecallLearningUsage> usage;
  TotalRecallLearningInputStats input_stats;
  std::optional<std::string> summary_uri;
  std::optional<std::string> summary;
  std::vector<TotalRecallLearningCandidate> candidates;
  std::vector<TotalRecallLearningMemoryWrite> memory_writes;
  std::vector<TotalRecallLearningStep> steps;
  bool operator==(const TotalRecallLearningDetail&) const = default;
};
const config::record::Record<TotalRecallLearningDetail>& describe(config::record::Tag<TotalRecallLearningDetail>);

std::string_view learning_status_label(std::string_view status);
// Compact JSON, keys in declaration order, absent optional keys left out.
std::string learning_detail_to_json(const TotalRecallLearningDetail& detail);

Result<TotalRecallLearningDetail> get_learning_detail(const std::filesystem::path& config_dir,
                                                      const LearningTarget& target);
// The stem of another candidates file citing most of `event_ids` (ties: the
// stem that sorts first), nothing when none cites any.
Result<std::optional<std::string>> find_related_candidates_stem(const std::filesystem::path& config_dir,
                                                                const std::vector<std::string>& event_ids,
                                                                std::string_view own_stem);

}  // namespace total_recall::learning_detail
