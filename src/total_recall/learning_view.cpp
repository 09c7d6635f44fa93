#include "total_recall/learning_view.hpp"

#include <fmt/core.h>

#include <set>
#include <system_error>

#include "base/unicode_text.hpp"
#include "total_recall/learning_files.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;
namespace rec = config::record;

const rec::Record<TotalRecallLearningDetail>& describe(rec::Tag<TotalRecallLearningDetail>) {
  using S = TotalRecallLearningDetail;
  return rec::described<S>("TotalRecallLearningDetail", [](auto& r) {
    r.field("episode_id", &S::episode_id);
    r.field("status", &S::status);
    r.field("status_label", &S::status_label);
    r.field("failure_reason", &S::failure_reason).omit_if_absent();
    r.field("run_id", &S::run_id).omit_if_absent();
    r.field("agent_run_id", &S::agent_run_id).omit_if_absent();
    r.field("provider", &S::provider).omit_if_absent();
    r.field("model", &S::model).omit_if_absent();
    r.field("duration_ms", &S::duration_ms).omit_if_absent();
    r.field("usage", &S::usage).omit_if_absent();
    r.field("input_stats", &S::input_stats);
    r.field("summary_uri", &S::summary_uri).omit_if_absent();
    r.field("summary", &S::summary).omit_if_absent();
    r.field("candidates", &S::candidates).or_default();
    r.field("memory_writes", &S::memory_writes).or_default();
    r.field("steps", &S::steps).or_default();
  });
}

std::string_view learning_status_label(std::string_view status) {
  if (status == "learning") return "Learning";
  if (status == "completed") return "Learned";
  if (status == "failed") return "Learning Failed";
  if (status == "not_started") return "Not Started";
  if (status == "manual_requested") return "Learning Requested";
  return "Unknown";
}

std::string learning_detail_to_json(const TotalRecallLearningDetail& detail) { return rec::to_compact(detail); }

namespace {

struct TargetFiles {
  std::optional<StoredLearningRun> run;
  std::optional<std::string> summary;
  std::vector<TotalRecallLearningCandidate> candidates;
  bool empty() const { return !run && !summary && candidates.empty(); }
};

Result<TargetFiles> read_target_files(const fs::path& config_dir, std::string_view stem) {
  TargetFiles out;
  auto run = read_learning_run(config_dir, stem);
  if (!run) return fail(run.error());
  out.run = std::move(*run);
  auto summary = read_summary(summary_path(config_dir, stem));
  if (!summary) return fail(summary.error());
  out.summary = std::move(*summary);
  auto candidates = read_candidates(candidates_path(config_dir, stem));
  if (!candidates) return fail(candidates.error());
  out.candidates = std::move(*candidates);
  return out;
}

std::vector<TotalRecallLearningStep> default_steps(std::size_t events, std::uint64_t deduplicated, bool summary,
                                                   bool candidates, bool completed) {
  using Step = TotalRecallLearningStep;
  std::vector<Step> steps;
  steps.push_back(
      Step{"Build Episode", "completed", fmt::format("{} screenshot(s), {} usable after deduplication", events, deduplicated),
           std::nullopt, std::nullopt});
  steps.push_back(Step{"Generate Recall Summary", summary ? "completed" : "pending",
                       summary ? std::nullopt
                               : std::optional<std::string>("Waiting for the memory learning Agent to write the summary"),
                       "write_recall_summary", std::nullopt});
  steps.push_back(Step{
      "Extract Long-Term Memory Candidates", candidates ? "completed" : "pending",
      candidates ? std::nullopt
                 : std::optional<std::string>("Waiting for the memory learning Agent to write long-term memory candidates"),
      "write_memory_candidates", std::nullopt});
  steps.push_back(Step{"Write Long-Term Memory", completed && candidates ? "completed" : "pending", std::nullopt,
                       "memory_signal_engine", std::nullopt});
  return steps;
}

}  // namespace

Result<TotalRecallLearningDetail> get_learning_detail(const fs::path& config_dir, const LearningTarget& target) {
  auto events = matching_events(config_dir, target);
  if (!events) return fail(events.error());
  std::uint64_t deduplicated = 0;
  std::set<std::uint64_t> hashes;
  for (const auto& e : *events) {
    if (!e.frame_hash) ++deduplicated;
    else hashes.insert(*e.frame_hash);
  }
  deduplicated += hashes.size();

  std::string stem = episode_file_stem(target.id);
  auto files = read_target_files(config_dir, stem);
  if (!files) return fail(files.error());
  if (files->empty()) {
    auto related = find_related_candidates_stem(config_dir, target.event_ids, stem);
    if (!related) return fail(related.error());
    if (*related) {
      stem = **related;
      files = read_target_files(config_dir, stem);
      if (!files) return fail(files.error());
    }
  }

  TotalRecallLearningDetail d;
  d.episode_id = target.id;
  const auto& run = files->run;
  if (run) d.status = run->status;
  else d.status = files->summary || !files->candidates.empty() ? "completed" : "not_started";
  if (files->summary) d.summary_uri = fmt::format("recall://summary/{}.md", stem);
  else if (run) d.summary_uri = run->summary_uri;
  d.summary = files->summary;
  if (run && !run->steps.empty()) {
    d.steps = run->steps;
  } else {
    d.steps = default_steps(events->size(), deduplicated, files->summary.has_value(), !files->candidates.empty(),
                            d.status == "completed");
  }
  if (d.status == "failed") {
    for (const auto& step : d.steps) {
      if (step.status != "failed") continue;
      if (step.detail && !unicode_text::trim(*step.detail).empty()) {
        d.failure_reason = std::string(unicode_text::trim(*step.detail));
      }
      break;
    }
  }
  d.status_label = std::string(learning_status_label(d.status));
  if (run) {
    d.run_id = run->run_id;
    d.agent_run_id = run->agent_run_id;
    d.provider = run->provider;
    d.model = run->model;
    d.duration_ms = run->duration_ms;
    d.usage = run->usage;
    d.memory_writes = run->memory_writes;
  }
  if (run && run->input_stats) {
    d.input_stats = *run->input_stats;
  } else {
    d.input_stats = {events->size(), deduplicated, events->size()};
  }
  d.candidates = std::move(files->candidates);
  return d;
}

Result<std::optional<std::string>> find_related_candidates_stem(const fs::path& config_dir,
                                                                const std::vector<std::string>& event_ids,
                                                                std::string_view own_stem) {
  if (event_ids.empty()) return std::optional<std::string>{};
  const fs::path dir = config_dir / "memory" / ".total-recall" / "agent" / "candidates";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::optional<std::string>{};
  const std::set<std::string> wanted(event_ids.begin(), event_ids.end());
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("Failed to read Total Recall candidates dir: {}", ec.message()));
  std::optional<std::string> best;
  std::uint64_t best_score = 0;
  for (const auto& entry : it) {
    const fs::path& path = entry.path();
    if (path.extension() != ".json") continue;
    const std::string stem = path.stem().string();
    if (stem == own_stem) continue;
    auto candidates = read_candidates(path);
    if (!candidates) continue;
    std::uint64_t score = 0;
    for (const auto& c : *candidates) {
      for (const auto& id : c.evidence_ids) score += wanted.contains(id) ? 1 : 0;
    }
    if (score == 0) continue;
    if (score > best_score || (score == best_score && best && stem < *best)) {
      best = stem;
      best_score = score;
    }
  }
  return best;
}

}  // namespace total_recall::learning_detail
