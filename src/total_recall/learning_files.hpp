#pragma once
// What the capture side needs of the learning runs' files: the names of
// those a segment's run leaves under agent/, their removal and their token
// totals. The runs themselves are not part of this module.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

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
