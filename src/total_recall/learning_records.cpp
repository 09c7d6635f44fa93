#include "total_recall/learning_records.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/json_input.hpp"
#include "base/unicode_text.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/store_root.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;
namespace rec = config::record;

namespace {

fs::path agent_dir(const fs::path& config_dir) { return total_recall_root(config_dir) / "agent"; }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

std::string trimmed(const std::optional<std::string>& text) {
  return std::string(unicode_text::trim(text.value_or("")));
}

Status write_record(const fs::path& path, const std::string& text, std::string_view what) {
  if (auto made = make_store_dir(path.parent_path()); !made) {
    return fail(fmt::format("Failed to create Total Recall {} dir: {}", what, made.error()));
  }
  if (auto written = write_store_file(path, text); !written) {
    return fail(fmt::format("Failed to write Total Recall {}: {}", what, written.error()));
  }
  return {};
}

}  // namespace

const rec::Record<TotalRecallLearningStep>& describe(rec::Tag<TotalRecallLearningStep>) {
  using S = TotalRecallLearningStep;
  return rec::described<S>("TotalRecallLearningStep", [](auto& r) {
    r.field("title", &S::title);
    r.field("status", &S::status);
    r.field("detail", &S::detail).omit_if_absent();
    r.field("tool", &S::tool).omit_if_absent();
    r.field("duration_ms", &S::duration_ms).omit_if_absent();
  });
}

const rec::Record<TotalRecallLearningUsage>& describe(rec::Tag<TotalRecallLearningUsage>) {
  using S = TotalRecallLearningUsage;
  return rec::described<S>("TotalRecallLearningUsage", [](auto& r) {
    r.field("input_tokens", &S::input_tokens);
    r.field("output_tokens", &S::output_tokens);
    r.field("total_tokens", &S::total_tokens);
    r.field("credits", &S::credits).omit_if_absent();
    r.field("estimated", &S::estimated).or_default();
    r.field("llm_calls", &S::llm_calls).or_default();
    r.field("tool_calls", &S::tool_calls).or_default();
    r.field("tool_duration_ms", &S::tool_duration_ms).or_default();
  });
}

const rec::Record<TotalRecallLearningInputStats>& describe(rec::Tag<TotalRecallLearningInputStats>) {
  using S = TotalRecallLearningInputStats;
  return rec::described<S>("TotalRecallLearningInputStats", [](auto& r) {
    r.field("frames_total", &S::frames_total);
    r.field("frames_used", &S::frames_used);
    r.field("events_total", &S::events_total);
  });
}

const rec::Record<TotalRecallLearningMemoryWrite>& describe(rec::Tag<TotalRecallLearningMemoryWrite>) {
  using S = TotalRecallLearningMemoryWrite;
  return rec::described<S>("TotalRecallLearningMemoryWrite", [](auto& r) {
    r.field("target", &S::target);
    r.field("count", &S::count);
  });
}

const rec::Record<StoredLearningRun>& describe(rec::Tag<StoredLearningRun>) {
  using S = StoredLearningRun;
  return rec::described<S>("StoredLearningRun", [](auto& r) {
    r.field("run_id", &S::run_id);
    r.field("agent_run_id", &S::agent_run_id).omit_if_absent();
    r.field("status", &S::status);
    r.field("provider", &S::provider).omit_if_absent();
    r.field("model", &S::model).omit_if_absent();
    r.field("duration_ms", &S::duration_ms).omit_if_absent();
    r.field("usage", &S::usage).omit_if_absent();
    r.field("input_stats", &S::input_stats).omit_if_absent();
    r.field("summary_uri", &S::summary_uri).omit_if_absent();
    r.field("memory_writes", &S::memory_writes).or_default();
    r.field("steps", &S::steps).or_default();
  });
}

const rec::Record<TotalRecallLearningCandidate>& describe(rec::Tag<TotalRecallLearningCandidate>) {
  using S = TotalRecallLearningCandidate;
  return rec::described<S>("TotalRecallLearningCandidate", [](auto& r) {
    r.field("type", &S::type);
    r.field("subject", &S::subject).omit_if_absent();
    r.field("claim", &S::claim).omit_if_absent();
    r.field("normalized_value", &S::normalized_value).omit_if_absent();
    r.field("evidence_ids", &S::evidence_ids).or_default();
    r.field("episode_id", &S::episode_id).omit_if_absent();
    r.field("source_role", &S::source_role).omit_if_absent();
    r.field("confidence", &S::confidence).omit_if_absent();
    r.field("risk", &S::risk).omit_if_absent();
    r.field("reason", &S::reason).omit_if_absent();
    r.field("status", &S::status).or_default();
    r.field("target_document", &S::target_document).omit_if_absent();
    r.field("new_content", &S::new_content).omit_if_absent();
    r.field("title", &S::title).omit_if_absent();
    r.field("section_title", &S::section_title).omit_if_absent();
    r.field("description", &S::description).omit_if_absent();
    r.field("backup_path", &S::backup_path).omit_if_absent();
  });
}

const rec::Record<CandidateDraft>& describe(rec::Tag<CandidateDraft>) {
  using S = CandidateDraft;
  return rec::described<S>("CandidateDraft", [](auto& r) { r.field("candidates", &S::candidates).or_default(); });
}

fs::path summary_path(const fs::path& config_dir, std::string_view stem) {
  return agent_dir(config_dir) / "summaries" / (std::string(stem) + ".md");
}
fs::path candidates_path(const fs::path& config_dir, std::string_view stem) {
  return agent_dir(config_dir) / "candidates" / (std::string(stem) + ".json");
}
fs::path run_path(const fs::path& config_dir, std::string_view stem) {
  return agent_dir(config_dir) / "runs" / (std::string(stem) + ".json");
}

Result<std::vector<TotalRecallLearningCandidate>> read_candidates(const fs::path& path) {
  if (!file_exists(path)) return std::vector<TotalRecallLearningCandidate>{};
  auto text = fs_util::read_file(path, json_input::kHistoryFile.max_bytes);
  if (!text) return fail(fmt::format("Failed to read Total Recall candidates: {}", text.error()));
  auto draft = rec::from_text<CandidateDraft>(*text);
  if (!draft) return fail(fmt::format("Failed to parse Total Recall candidates: {}", draft.error()));
  std::vector<TotalRecallLearningCandidate> kept;
  for (auto& c : draft->candidates) {
    if (c.type != "dictionary" && c.type != "knowledge_note") continue;
    if (unicode_text::trim(c.status).empty()) c.status = "reinforcing";
    kept.push_back(std::move(c));
  }
  // Of several updates of one note section put forward only the last counts.
  std::set<std::string> seen;
  std::vector<bool> keep(kept.size(), true);
  for (std::size_t i = kept.size(); i-- > 0;) {
    if (kept[i].type != "knowledge_note" || !put_forward(kept[i].status)) continue;
    auto key = knowledge_note_key(kept[i]);
    if (key && !seen.insert(*key).second) keep[i] = false;
  }
  std::vector<TotalRecallLearningCandidate> out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (keep[i]) out.push_back(std::move(kept[i]));
  }
  return out;
}

Status write_candidates(const fs::path& config_dir, std::string_view stem,
                        std::vector<TotalRecallLearningCandidate> candidates) {
  CandidateDraft draft{std::move(candidates)};
  return write_record(candidates_path(config_dir, stem), rec::to_pretty(draft), "candidates");
}

Result<std::optional<StoredLearningRun>> read_learning_run(const fs::path& config_dir, std::string_view stem) {
  const fs::path path = run_path(config_dir, stem);
  if (!file_exists(path)) return std::optional<StoredLearningRun>{};
  auto text = fs_util::read_file(path, json_input::kHistoryFile.max_bytes);
  if (!text) return fail(fmt::format("Failed to read Total Recall learning run: {}", text.error()));
  auto run = rec::from_text<StoredLearningRun>(*text);
  if (!run) return fail(fmt::format("Failed to parse Total Recall learning run: {}", run.error()));
  return std::optional<StoredLearningRun>(std::move(*run));
}

std::optional<std::string> read_run_status(const fs::path& config_dir, std::string_view target_id) {
  auto run = read_learning_run(config_dir, episode_file_stem(target_id));
  if (!run || !*run) return std::nullopt;
  return (*run)->status;
}

Status write_learning_run(const fs::path& config_dir, std::string_view stem, const StoredLearningRun& run) {
  return write_record(run_path(config_dir, stem), rec::to_pretty(run), "learning run");
}

Result<std::optional<std::string>> read_summary(const fs::path& path) {
  if (!file_exists(path)) return std::optional<std::string>{};
  auto text = read_summary_text(path);
  if (!text) return fail(text.error());
  return std::optional<std::string>(summary_body(*text));
}

Result<std::string> read_summary_text(const fs::path& path) {
  auto text = fs_util::read_file(path, json_input::kHistoryFile.max_bytes);
  if (!text) return fail(fmt::format("Failed to read Total Recall summary: {}", text.error()));
  return text;
}

std::string summary_body(std::string_view text) {
  if (text.starts_with("---")) {
    auto close = text.find("\n---", 3);
    if (close != std::string_view::npos) text.remove_prefix(close + 4);
  }
  return std::string(unicode_text::trim(text));
}

Result<std::vector<TotalRecallEvent>> matching_events(const fs::path& config_dir, const LearningTarget& target) {
  Result<std::vector<TotalRecallEvent>> events = std::vector<TotalRecallEvent>{};
  if (!target.event_ids.empty()) {
    events = timeline::find_events(config_dir, target.event_ids);
    if (!events) return events;
  } else {
    events = timeline::list_events_between(config_dir, target.start_ms, target.end_ms, 0);
    if (!events) return events;
  }
  std::stable_sort(events->begin(), events->end(),
                   [](const TotalRecallEvent& a, const TotalRecallEvent& b) { return a.timestamp_ms < b.timestamp_ms; });
  return events;
}

bool put_forward(std::string_view status) { return status == kHeld || status == "applied"; }

std::optional<std::string> knowledge_note_key(const TotalRecallLearningCandidate& candidate) {
  const std::string document = trimmed(candidate.target_document);
  if (document.empty()) return std::nullopt;
  std::string section = trimmed(candidate.section_title);
  if (section.empty()) section = trimmed(candidate.title);
  if (section.empty()) section = document;
  return document + "::" + section;
}

std::optional<std::pair<int, std::string>> parse_markdown_heading(std::string_view line) {
  line = unicode_text::trim(line);
  int level = 0;
  while (level < static_cast<int>(line.size()) && line[static_cast<std::size_t>(level)] == '#') ++level;
  if (level < 1 || level > 6) return std::nullopt;
  std::string_view text = unicode_text::trim(line.substr(static_cast<std::size_t>(level)));
  while (text.ends_with('#')) text.remove_suffix(1);
  text = unicode_text::trim(text);
  if (text.empty()) return std::nullopt;
  return std::pair<int, std::string>(level, std::string(text));
}

}  // namespace total_recall::learning_detail
