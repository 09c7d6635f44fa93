#pragma once
// What the capture side needs of the learning runs: the files a segment's
// run leaves under agent/ (their names, their removal, their token totals)
// and the pending-segment bookkeeping that the automatic learning timers
// will act on. The runs themselves are not part of this module.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace total_recall {
struct TotalRecallEvent;
}

namespace total_recall::learning_detail {

struct LearningUsageTotals {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  bool estimated = false;
};

// The stem of a segment's run record, summary and candidates file: the id
// made file-safe, cut at 60 characters, "-" and 8 hex digits of its SHA-256.
std::string episode_file_stem(std::string_view segment_id);
// Sums the usage blocks of agent/runs/*.json; unreadable files are passed over.
Result<LearningUsageTotals> learning_usage_totals(const std::filesystem::path& config_dir);
// Removes the segment's run record, summary and candidates; failures are logged.
void purge_segment_artifacts(const std::filesystem::path& config_dir, std::string_view segment_id);

}  // namespace total_recall::learning_detail

namespace total_recall::auto_learning {

// The stretch of activity the automatic learning would take up next.
struct PendingSegment {
  std::string activity_key;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> event_ids;
};

// Thread-safe, all of them.
void notify_event_stored(const TotalRecallEvent& event);
void notify_target_scope_entered();
void notify_target_scope_left(std::int64_t now_ms);
void reset_runtime_state_after_clear();
std::optional<PendingSegment> pending_segment();
std::optional<std::int64_t> target_scope_left_at();

}  // namespace total_recall::auto_learning
