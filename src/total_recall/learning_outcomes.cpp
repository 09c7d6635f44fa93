#include "total_recall/learning_outcomes.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/edition.hpp"
#include "base/fs_util.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "total_recall/learning_candidates.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/store_root.hpp"

namespace total_recall::learning_detail {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMemoryStepTool = "memory_signal_engine";

bool has_priority(CaptureTrigger t) {
  switch (t) {
    case CaptureTrigger::AppSwitch:
    case CaptureTrigger::WindowFocus:
    case CaptureTrigger::EnterSend:
    case CaptureTrigger::VoiceInputPaste:
    case CaptureTrigger::VoiceAssistantPaste:
    case CaptureTrigger::Manual:
      return true;
    default:
      return false;
  }
}

std::string escape_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The run id in a summary's front matter.
std::optional<std::string> summary_run_id(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  auto close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  for (auto line : unicode_text::split_lines(text.substr(3, close - 3))) {
    line = unicode_text::trim(line);
    if (!line.starts_with("run_id:")) continue;
    std::string_view value = unicode_text::trim(line.substr(7));
    if (value.size() < 2 || !value.starts_with('"') || !value.ends_with('"')) return std::string(value);
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::vector<TotalRecallEvent> select_learning_screenshots(std::span<const TotalRecallEvent> events) {
  std::vector<TotalRecallEvent> usable;
  std::set<std::string> keys;
  for (const auto& e : events) {
    std::string key = e.frame_hash ? fmt::format("hash:{}", *e.frame_hash) : "path:" + e.screenshot_path;
    if (keys.insert(std::move(key)).second) usable.push_back(e);
  }
  if (usable.size() <= kMaxLearningScreenshots) return usable;
  const std::size_t n = usable.size();
  const std::size_t h = n - 1;
  std::set<std::size_t> chosen;
  for (std::size_t i = 0; i < n; ++i) {
    if (has_priority(usable[i].trigger)) chosen.insert(i);
  }
  chosen.insert(h);
  if (chosen.size() <= kMaxLearningScreenshots) {
    if (chosen.size() != kMaxLearningScreenshots) chosen.insert(0);
    auto add = [&](std::size_t i) {
      if (chosen.size() <= kMaxLearningScreenshots - 1) chosen.insert(i);
    };
    for (std::size_t k = 1; k <= 14; ++k) add(h * k / 15);
    add(h);
    for (std::size_t i = 0; i < n; ++i) add(i);
  }
  std::vector<std::size_t> list(chosen.begin(), chosen.end());
  if (list.size() > kMaxLearningScreenshots) {
    std::vector<std::size_t> thinned;
    const std::size_t m = list.size();
    for (std::size_t k = 0; k < kMaxLearningScreenshots; ++k) thinned.push_back(list[k * (m - 1) / 15]);
    list = std::move(thinned);
  }
  std::vector<TotalRecallEvent> out;
  for (std::size_t i : list) out.push_back(usable[i]);
  return out;
}

TotalRecallLearningInputStats input_stats_for_events(std::span<const TotalRecallEvent> events) {
  TotalRecallLearningInputStats stats;
  std::set<std::uint64_t> hashes;
  for (const auto& e : events) {
    if (e.frame_hash) {
      hashes.insert(*e.frame_hash);
    } else {
      ++stats.frames_used;
    }
  }
  stats.frames_used += hashes.size();
  stats.frames_total = events.size();
  stats.events_total = events.size();
  return stats;
}

std::vector<TotalRecallLearningStep> direct_learning_steps(const TotalRecallLearningInputStats& stats,
                                                           std::size_t attached_images, std::string_view model_status,
                                                           std::string_view write_status,
                                                           const std::optional<std::string>& error, bool retry) {
  auto step = [](std::string title, std::string_view status, std::optional<std::string> detail,
                 std::optional<std::string> tool) {
    TotalRecallLearningStep s;
    s.title = std::move(title);
    s.status = std::string(status);
    s.detail = std::move(detail);
    s.tool = std::move(tool);
    return s;
  };
  const bool model_failed = model_status == "failed" && error;
  const bool write_failed = write_status == "failed" && error;
  return {
      step("Build Episode", "completed",
           fmt::format("{} screenshot(s), {} usable after deduplication", stats.frames_total, stats.frames_used),
           "episode_builder"),
      step(retry ? "Retry Learning" : "Direct Learning", "completed",
           "The user triggered learning from the Total Recall detail view", std::nullopt),
      step("Call Memory Learning Model", model_status,
           model_failed ? *error
                        : fmt::format(fmt::runtime(edition::text("向视觉模型提交 {} 张图片",
                                                                 "Submitted {} image(s) to the vision model")),
                                      attached_images),
           "vision_memory_learning"),
      step("Write Summary And Long-Term Memory Candidates", write_status,
           write_failed ? error : std::nullopt, "write_learning_artifacts"),
      step("Write Long-Term Memory", "pending", "Waiting for qualified candidates to be written to long-term memory",
           std::string(kMemoryStepTool)),
  };
}

Result<std::string> ensure_agent_summary(const fs::path& config_dir, std::string_view stem, std::string_view run_id) {
  const fs::path path = summary_path(config_dir, stem);
  constexpr std::string_view kMissing = kNoSummaryWritten;
  std::error_code ec;
  if (!fs::exists(path, ec) && !ec) return fail(std::string(kMissing));
  // One bounded read serves both checks, so the run id and the text judged
  // are of the same file.
  auto text = read_summary_text(path);
  if (!text) return fail(text.error());
  if (summary_body(*text).empty()) return fail(std::string(kMissing));
  // A summary left by an earlier run of the target is not this run's.
  if (summary_run_id(*text) != run_id) return fail(std::string(kMissing));
  return fmt::format("recall://summary/{}.md", stem);
}

Result<std::string> write_learning_agent_summary(const fs::path& config_dir, std::string_view episode_id,
                                                 std::string_view run_id, std::string_view summary) {
  const std::string_view text = unicode_text::trim(summary);
  if (text.empty()) return fail(std::string("summary cannot be empty"));
  const std::string stem = episode_file_stem(episode_id);
  const fs::path path = summary_path(config_dir, stem);
  if (auto made = make_store_dir(path.parent_path()); !made) {
    return fail(fmt::format("Failed to create Total Recall summary dir: {}", made.error()));
  }
  const std::string content = fmt::format("---\nepisode_id: \"{}\"\nrun_id: \"{}\"\n---\n\n{}\n", escape_id(episode_id),
                                          escape_id(run_id), text);
  if (auto written = write_store_file(path, content); !written) {
    return fail(fmt::format("Failed to write Total Recall summary: {}", written.error()));
  }
  return fmt::format("recall://summary/{}.md", stem);
}

std::vector<TotalRecallLearningMemoryWrite> memory_writes_from_candidates(
    std::span<const TotalRecallLearningCandidate> candidates) {
  std::uint64_t dictionary = 0;
  std::uint64_t knowledge = 0;
  for (const auto& c : candidates) {
    if (!put_forward(c.status)) continue;
    if (c.type == "dictionary" && c.target_document == kDictionaryUri) ++dictionary;
    if (c.type == "knowledge_note") ++knowledge;
  }
  std::vector<TotalRecallLearningMemoryWrite> out;
  if (dictionary > 0) out.push_back({std::string(kDictionaryUri), dictionary});
  if (knowledge > 0) out.push_back({"memory://knowledge/", knowledge});
  return out;
}

void apply_memory_write_step_status(std::vector<TotalRecallLearningStep>& steps,
                                    std::span<const TotalRecallLearningMemoryWrite> writes) {
  std::uint64_t sum = 0;
  for (const auto& w : writes) sum += w.count;
  auto step = std::find_if(steps.begin(), steps.end(), [](const auto& s) { return s.tool == kMemoryStepTool; });
  if (step == steps.end()) return;
  if (sum > 0) {
    step->status = "completed";
    step->detail = fmt::format(fmt::runtime(edition::text("{} 条长期记忆等你在记忆页确认",
                                                          "{} long-term memory item(s) wait for your review on the Memory page")),
                               sum);
  } else {
    step->status = "skipped";
    step->detail = "No qualified long-term memory candidates";
  }
}

Result<std::size_t> reconcile_stale_learning_runs(const fs::path& config_dir) {
  const fs::path runs = total_recall_root(config_dir) / "agent" / "runs";
  std::error_code ec;
  if (!fs::exists(runs, ec)) return std::size_t{0};
  fs::directory_iterator it(runs, ec);
  if (ec) return fail(fmt::format("Failed to read Total Recall runs dir: {}", ec.message()));
  std::size_t repaired = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    const std::string stem = it->path().stem().string();
    if (!unicode_text::is_valid_utf8(stem)) continue;
    auto run = read_learning_run(config_dir, stem);
    if (!run || !*run) continue;
    StoredLearningRun stored = std::move(**run);
    if (stored.status != "learning" && stored.status != "in_progress") continue;
    stored.status = "failed";
    stored.steps = direct_learning_steps(stored.input_stats.value_or(TotalRecallLearningInputStats{}), 0, "failed",
                                         "pending",
                                         std::string("The previous process did not exit cleanly. Trigger learning again."),
                                         false);
    if (auto written = write_learning_run(config_dir, stem, stored); !written) {
      logging::warn("[TotalRecall] Startup cleanup of stale learning run failed stem={}: {}", stem, written.error());
      continue;
    }
    ++repaired;
  }
  if (repaired > 0) logging::info("[TotalRecall] Cleaned up {} stale learning runs at startup", repaired);
  return repaired;
}

std::string compact_lines(std::string_view text) {
  std::string out;
  for (auto line : unicode_text::split_lines(text)) {
    auto t = unicode_text::trim(line);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

}  // namespace total_recall::learning_detail
