#pragma once
// What a learning run is given and what it leaves: the chosen screenshots,
// the input figures and progress steps of a run, the episode summary, the
// memory writes counted from the candidates, and the start-up repair of runs
// an earlier process left working.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/edition.hpp"
#include "base/result.hpp"
#include "total_recall/learning_records.hpp"

namespace total_recall::learning_detail {

// A learning run whose model never wrote this stretch's summary.
inline constexpr std::string_view kNoSummaryWritten =
    edition::text("学习模型没有写出这段活动的总结，本次学习未完成", "The learning model did not write a summary of this stretch, so the learning did not finish");

inline constexpr std::size_t kMaxLearningScreenshots = 16;

// Repeated frames once each, at most 16, spread over the stretch with the
// moments that matter (switches, sends, pastes) first.
std::vector<TotalRecallEvent> select_learning_screenshots(std::span<const TotalRecallEvent> events);
TotalRecallLearningInputStats input_stats_for_events(std::span<const TotalRecallEvent> events);
// The five progress steps of a run; `model_status` and `write_status` are
// those of the third and fourth.
std::vector<TotalRecallLearningStep> direct_learning_steps(const TotalRecallLearningInputStats& stats,
                                                           std::size_t attached_images, std::string_view model_status,
                                                           std::string_view write_status,
                                                           const std::optional<std::string>& error, bool retry);

// The summary written by this run (`run_id`): a summary of an earlier run of
// the target does not count.
Result<std::string> ensure_agent_summary(const std::filesystem::path& config_dir, std::string_view stem,
                                         std::string_view run_id);
Result<std::string> write_learning_agent_summary(const std::filesystem::path& config_dir, std::string_view episode_id,
                                                 std::string_view run_id, std::string_view summary);
std::vector<TotalRecallLearningMemoryWrite> memory_writes_from_candidates(
    std::span<const TotalRecallLearningCandidate> candidates);
void apply_memory_write_step_status(std::vector<TotalRecallLearningStep>& steps,
                                    std::span<const TotalRecallLearningMemoryWrite> writes);
// Runs still "learning" from an earlier process become failed; the number.
Result<std::size_t> reconcile_stale_learning_runs(const std::filesystem::path& config_dir);
std::string compact_lines(std::string_view text);

}  // namespace total_recall::learning_detail
