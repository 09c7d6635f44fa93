#pragma once
// The records a learning run leaves under memory/.total-recall/agent/: the
// run record with its steps, the candidates file, and the summary; their
// paths, readers and writers. Files are written whole through a temporary
// file, owner-only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "config/record.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall::learning_detail {

// What a learning run or detail is about: a segment or an episode.
struct LearningTarget {
  std::string id;
  std::vector<std::string> event_ids;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

struct TotalRecallLearningStep {
  std::string title;
  std::string status;  // "pending", "in_progress", "completed", "failed", "skipped"
  std::optional<std::string> detail;
  std::optional<std::string> tool;
  std::optional<std::uint64_t> duration_ms;
  bool operator==(const TotalRecallLearningStep&) const = default;
};

struct TotalRecallLearningUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<double> credits;
  bool estimated = false;
  std::uint64_t llm_calls = 0;
  std::uint64_t tool_calls = 0;
  std::uint64_t tool_duration_ms = 0;
  bool operator==(const TotalRecallLearningUsage&) const = default;
};

struct TotalRecallLearningInputStats {
  std::uint64_t frames_total = 0;
  std::uint64_t frames_used = 0;
  std::uint64_t events_total = 0;
  bool operator==(const TotalRecallLearningInputStats&) const = default;
};

struct TotalRecallLearningMemoryWrite {
  std::string target;
  std::uint64_t count = 0;
  bool operator==(const TotalRecallLearningMemoryWrite&) const = default;
};

struct StoredLearningRun {
  std::string run_id;
  std::optional<std::string> agent_run_id;
  std::string status;  // "learning", "completed", "failed"
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::uint64_t> duration_ms;
  std::optional<TotalRecallLearningUsage> usage;
  std::optional<TotalRecallLearningInputStats> input_stats;
  std::optional<std::string> summary_uri;
  std::vector<TotalRecallLearningMemoryWrite> memory_writes;
  std::vector<TotalRecallLearningStep> steps;
  bool operator==(const StoredLearningRun&) const = default;
};

// One proposed change to long-term memory, with its outcome in `status`.
struct TotalRecallLearningCandidate {
  std::string type;  // "dictionary" or "knowledge_note"
  std::optional<std::string> subject;
  std::optional<std::string> claim;
  std::optional<std::string> normalized_value;
  std::vector<std::string> evidence_ids;
  std::optional<std::string> episode_id;
  std::optional<std::string> source_role;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
  std::string status;
  std::optional<std::string> target_document;
  std::optional<std::string> new_content;
  std::optional<std::string> title;
  std::optional<std::string> section_title;
  std::optional<std::string> description;
  std::optional<std::string> backup_path;
  bool operator==(const TotalRecallLearningCandidate&) const = default;
};

struct CandidateDraft {
  std::vector<TotalRecallLearningCandidate> candidates;
};

const config::record::Record<TotalRecallLearningStep>& describe(config::record::Tag<TotalRecallLearningStep>);
const config::record::Record<TotalRecallLearningUsage>& describe(config::record::Tag<TotalRecallLearningUsage>);
const config::record::Record<TotalRecallLearningInputStats>& describe(
    config::record::Tag<TotalRecallLearningInputStats>);
const config::record::Record<TotalRecallLearningMemoryWrite>& describe(
    config::record::Tag<TotalRecallLearningMemoryWrite>);
const config::record::Record<StoredLearningRun>& describe(config::record::Tag<StoredLearningRun>);
const config::record::Record<TotalRecallLearningCandidate>& describe(config::record::Tag<TotalRecallLearningCandidate>);
const config::record::Record<CandidateDraft>& describe(config::record::Tag<CandidateDraft>);

std::filesystem::path summary_path(const std::filesystem::path& config_dir, std::string_view stem);
std::filesystem::path candidates_path(const std::filesystem::path& config_dir, std::string_view stem);
std::filesystem::path run_path(const std::filesystem::path& config_dir, std::string_view stem);

// The known candidates in file order (an empty status reads "reinforcing"),
// of several applied updates of one note section only the last; none when
// the file is missing.
Result<std::vector<TotalRecallLearningCandidate>> read_candidates(const std::filesystem::path& path);
Status write_candidates(const std::filesystem::path& config_dir, std::string_view stem,
                        std::vector<TotalRecallLearningCandidate> candidates);
Result<std::optional<StoredLearningRun>> read_learning_run(const std::filesystem::path& config_dir,
                                                           std::string_view stem);
std::optional<std::string> read_run_status(const std::filesystem::path& config_dir, std::string_view target_id);
Status write_learning_run(const std::filesystem::path& config_dir, std::string_view stem, const StoredLearningRun& run);
// The summary's body without its front matter, trimmed.
Result<std::optional<std::string>> read_summary(const std::filesystem::path& path);
// The whole summary file, front matter included, read within the store's bound.
Result<std::string> read_summary_text(const std::filesystem::path& path);
// The summary's text after its front matter, trimmed.
std::string summary_body(std::string_view text);
// The target's events by their ids, or (without ids) in its time window;
// oldest first.
Result<std::vector<TotalRecallEvent>> matching_events(const std::filesystem::path& config_dir,
                                                      const LearningTarget& target);
// "document::section" of a knowledge-note candidate; none without a document.
std::optional<std::string> knowledge_note_key(const TotalRecallLearningCandidate& candidate);
// The status of a proposal that qualified: its change waits for the user's
// review on the Memory page.
inline constexpr std::string_view kHeld = "held";
// A proposal that qualified: held, or "applied" as runs before holding wrote it.
bool put_forward(std::string_view status);
// Level and text of a markdown heading line (1 to 6 "#").
std::optional<std::pair<int, std::string>> parse_markdown_heading(std::string_view line);

}  // namespace total_recall::learning_detail
