#include "learning/learning_run.hpp"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <set>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/compaction_limits.hpp"
#include "agent/context.hpp"
#include "agent/registry.hpp"
#include "agent/runner.hpp"
#include "agent/tools/total_recall_learning.hpp"
#include "base/edition.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "config/dir.hpp"
#include "config/store/app_state.hpp"
#include "learning/learning_model.hpp"
#include "memory/storage.hpp"
#include "platform/shell.hpp"
#include "rt/clock.hpp"
#include "total_recall/episodes.hpp"
#include "total_recall/learning_candidates.hpp"
#include "total_recall/learning_files.hpp"
#include "total_recall/learning_inputs.hpp"
#include "total_recall/learning_outcomes.hpp"
#include "total_recall/timeline.hpp"

namespace total_recall_learning {
namespace fs = std::filesystem;
namespace ld = total_recall::learning_detail;
namespace tools = agent::tools::total_recall_learning;

namespace {

using ld::StoredLearningRun;
using total_recall::TotalRecallEvent;

// Holds a target id in the learning jobs set until the run is left, whichever way.
class JobGuard {
 public:
  JobGuard(std::shared_ptr<config::Guarded<std::set<std::string>>> jobs, std::string id)
      : jobs_(std::move(jobs)), id_(std::move(id)) {}
  ~JobGuard() {
    jobs_->with([&](std::set<std::string>& set) { set.erase(id_); });
  }
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;

 private:
  std::shared_ptr<config::Guarded<std::set<std::string>>> jobs_;
  std::string id_;
};

void emit_stats(platform::Shell* shell, const fs::path& dir) {
  if (!shell) return;
  const auto stats = total_recall::timeline::calculate_stats(dir);
  (void)platform::emit_json_text(*shell, "total-recall-updated", config::record::to_compact(stats));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t read_file_limit(std::uint64_t window) {
  if (window < 128000) return 24000;
  if (window < 200000) return 80000;
  return 120000;
}

// What a run writes at each stage, with the steps rebuilt from it.
struct RunRecord {
  const fs::path& dir;
  std::string stem;
  StoredLearningRun run;
  ld::TotalRecallLearningInputStats stats;
  std::size_t loaded = 0;
  bool retry = false;

  Status write(std::string_view model_step, std::string_view write_step,
               const std::optional<std::string>& error = std::nullopt) {
    run.input_stats = stats;
    run.steps = ld::direct_learning_steps(stats, loaded, model_step, write_step, error, retry);
    return ld::write_learning_run(dir, stem, run);
  }
};

// The learning store as one run's tools write through it: a proposal's
// evidence is checked against the events of this run alone.
class RunBackend final : public tools::LearningBackend {
 public:
  RunBackend(const LearningRunHost& host, std::vector<TotalRecallEvent> events)
      : wall_(host.wall), core_documents_(host.state->core_documents), events_(std::move(events)) {}

  Result<std::string> read_episode(const fs::path& dir, const tools::ReadEpisodeArgs& args) const override {
    return ld::read_episode_for_learning_agent(dir, LearningTarget{args.segment_id, args.event_ids, args.start_ms,
                                                                   args.end_ms});
  }
  Result<std::string> read_memory_document(const fs::path& dir, const std::string& document) const override {
    return ld::read_memory_document_for_learning_agent(dir, document);
  }
  Result<std::string> read_knowledge_note(const fs::path& dir, const std::string& target) const override {
    return ld::read_knowledge_note_for_learning_agent(dir, target);
  }
  Result<tools::RecordedCandidates> record_dictionary_candidates(
      const fs::path& dir, const std::string& segment_id,
      std::vector<tools::TotalRecallLearningCandidate> candidates) const override {
    auto recorded = ld::record_dictionary_learning_candidates(*core_documents_, dir, segment_id, std::move(candidates),
                                                              total_recall::timeline::local_date_string(now_ms()));
    if (!recorded) return fail(recorded.error());
    return tools::RecordedCandidates{std::move(recorded->candidates), std::move(recorded->memory_writes)};
  }
  Result<tools::RecordedCandidates> record_knowledge_note_candidate(
      const fs::path& dir, const std::string& segment_id, tools::TotalRecallLearningCandidate candidate) const override {
    auto recorded = ld::record_knowledge_note_update_candidate(dir, segment_id, events_, std::move(candidate));
    if (!recorded) return fail(recorded.error());
    return tools::RecordedCandidates{{std::move(recorded->candidate)}, std::move(recorded->memory_writes)};
  }
  Result<std::string> write_summary(const fs::path& dir, const std::string& segment_id, const std::string& run_id,
                                    const std::string& summary) const override {
    return ld::write_learning_agent_summary(dir, segment_id, run_id, summary);
  }

 private:
  std::int64_t now_ms() const { return wall_ ? wall_->now_ms() : total_recall::timeline::now_ms(); }

  std::shared_ptr<const total_recall::timeline::WallClock> wall_;
  std::shared_ptr<memory::storage::CoreDocumentLocks> core_documents_;
  std::vector<TotalRecallEvent> events_;
};

// A run goes on only while what it began under still holds, read from the
// settings in force each time: the same learning model (address, model, key;
// a sign-out takes the member's key) and, for an automatic run, automatic
// learning still switched on.
class LearningPremise final : public agent::types::RunPremise {
 public:
  LearningPremise(std::shared_ptr<config::AppState> state, const config::llm_catalog::ModelEndpoint& model,
                  bool automatic)
      : state_(std::move(state)), model_(model), automatic_(automatic) {}

  std::optional<std::string> withdrawn() const override {
    const config::AppConfig now = state_->config_snapshot();
    if (automatic_ && !auto_learning_switched_on(now)) {
      return std::string(edition::text(kAutoLearningWithdrawnZh, kAutoLearningWithdrawnEn));
    }
    auto llm = resolve_total_recall_learning_llm_config(now, state_->session_token->get());
    if (!llm || static_cast<const config::llm_catalog::ModelEndpoint&>(*llm) != model_) {
      return std::string(edition::text(kLearningModelWithdrawnZh, kLearningModelWithdrawnEn));
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<config::AppState> state_;
  config::llm_catalog::ModelEndpoint model_;
  bool automatic_;
};

}  // namespace

bool auto_learning_switched_on(const config::AppConfig& config) {
  const auto* ml = config.ai && config.ai->memory_learning ? &*config.ai->memory_learning : nullptr;
  if (!ml) return false;
  return ml->total_recall_enabled.value_or(false) && ml->recall_homepage_visible.value_or(true) && config.auth &&
         config.auth->membership && ml->application_status == std::optional<std::string>("approved") &&
         ml->auto_learning_enabled.value_or(false);
}

std::int64_t LearningRunHost::now_ms() const { return wall ? wall->now_ms() : total_recall::timeline::now_ms(); }

void emit_episode_snapshot(platform::Shell* shell, const fs::path& config_dir, std::string_view episode_id) {
  if (!shell) return;
  auto episode = total_recall::episodes::get_episode(config_dir, episode_id);
  if (!episode || !*episode) return;
  (void)platform::emit_json_text(*shell, "total-recall-episode-updated",
                                 total_recall::episodes::snapshot_to_json(**episode));
}

Result<TotalRecallLearningDetail> execute_total_recall_learning(const LearningRunHost& host,
                                                                const LearningTarget& target, bool retry) {
  auto config_dir = config::get_config_dir();
  if (!config_dir) return fail(config_dir.error());
  const fs::path& dir = *config_dir;
  auto detail = [&]() { return ld::get_learning_detail(dir, target); };

  const bool admitted = host.state->learning_segments->with(
      [&](std::set<std::string>& set) { return set.insert(target.id).second; });
  if (!admitted) {
    logging::warn("[TotalRecall] segment {} is already learning; skipping duplicate trigger", target.id);
    return detail();
  }
  JobGuard guard(host.state->learning_segments, target.id);

  auto llm = resolve_total_recall_learning_llm_config(host.state->config_snapshot(), host.state->session_token->get());
  if (!llm) return fail(llm.error());
  const auto knowledge_index = agent::context::build_total_recall_learning_notes_summary(dir);
  auto events = ld::matching_events(dir, target);
  if (!events) return fail(events.error());

  RunRecord record{dir, total_recall::learning_detail::episode_file_stem(target.id), {}, ld::input_stats_for_events(*events),
                   0, retry};
  if (auto superseded = ld::supersede_existing_learning_candidates(dir, record.stem); !superseded) {
    return fail(superseded.error());
  }
  const std::int64_t started_ms = host.now_ms();
  record.run.run_id = fmt::format("learn_{}", std::max<std::int64_t>(started_ms, 0));
  record.run.status = "learning";
  record.run.provider = llm->provider;
  record.run.model = llm->model;
  if (auto st = record.write("pending", "pending"); !st) return fail(st.error());

  std::vector<ld::LoadedEvidence> loaded;
  for (const auto& e : ld::select_learning_screenshots(*events)) {
    if (auto image = ld::load_event_image_for_learning(dir, e)) loaded.push_back(std::move(*image));
  }
  record.loaded = loaded.size();
  record.stats.frames_used = loaded.size();
  auto finish_failed = [&](std::string_view model_step, std::string_view write_step,
                           const std::string& error) -> Result<TotalRecallLearningDetail> {
    record.run.status = "failed";
    record.run.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(host.now_ms() - started_ms, 0));
    if (auto st = record.write(model_step, write_step, error); !st) return fail(st.error());
    logging::warn("[TotalRecall] learning of {} failed: {}", target.id, error);
    auto out = detail();
    emit_stats(host.shell, dir);
    return out;
  };
  if (loaded.empty()) {
    return finish_failed("failed", "pending", std::string(edition::text(kNoScreenshotsZh, kNoScreenshotsEn)));
  }
  if (auto st = record.write("in_progress", "pending"); !st) return fail(st.error());

  const std::string user_message =
      ld::build_learning_agent_user_message(dir, target, *events, loaded, record.run.run_id, retry);
  auto registry = agent::build_total_recall_learning_registry(host.clock);
  registry->set_model_context(llm->model);
  agent::types::AgentApp app{host.shell, host.state, host.clock, nullptr, nullptr, host.tool_pool};
  auto context = agent::create_tool_context(app);
  if (!context) return finish_failed("failed", "pending", context.error());
  (*context)->read_file_max_output_chars = read_file_limit(agent::compaction::resolve_model_capabilities(llm->model));
  (*context)->learning_segment_id = target.id;
  (*context)->learning = std::make_shared<const RunBackend>(host, *events);
  (*context)->screenshot_enabled = false;
  (*context)->premise = std::make_shared<LearningPremise>(host.state, *llm, host.automatic);

  agent::types::AgentRunConfig run;
  static_cast<config::llm_catalog::ModelEndpoint&>(run) = *llm;
  run.codex_reasoning_effort = llm->codex_reasoning_effort;
  run.codex_service_tier = llm->codex_service_tier;
  run.codex_auth_mode = "system";
  run.system_prompt = ld::build_direct_learning_system_prompt(knowledge_index);
  for (const auto& image : ld::learning_evidence_images(loaded)) {
    run.images.push_back({image.data, image.caption, image.path});
  }
  run.event_profile = agent::types::AgentRunProfile::TotalRecallLearning;
  run.task = fmt::format("Total Recall learning {}", target.id);

  // The run's own cancel, asked for only by its deadline; it ends the model
  // request in flight and the running tools.
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  rt::Clock& clock = host.clock ? *host.clock : rt::default_clock();
  std::stop_source cancel;
  // A timer of the run's clock; it is cancelled (and a run of it waited for)
  // before the run returns.
  rt::Timer timer = clock.call_at(clock.now() + host.deadline, [cancel, timed_out]() mutable {
    timed_out->store(true);
    cancel.request_stop();
  });
  agent::runner::RunRequest request{user_message, run, registry, *context, cancel.get_token(), nullptr};
  std::optional<agent::llm_client::CallFailure> model_failure;
  request.model_failure = &model_failure;
  agent::llm_client::CallEnv env = host.call_env;
  if (!env.clock && host.clock) env.clock = host.clock.get();
  auto outcome = agent::runner::run_agent_loop(std::move(request), agent::runner::RunHost{}, env);
  timer.cancel();
  if (timed_out->load()) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(host.deadline).count();
    return finish_failed("failed", "pending",
                         localized::format_localized("学习未在 {} 分钟内完成", "Learning did not finish within {} minute(s)",
                                                     std::to_string(minutes)));
  }
  if (!outcome && model_failure && model_failure->kind == agent::llm_client::FailureKind::Withdrawn) {
    return finish_failed("failed", "pending", model_failure->message);
  }
  if (!outcome) {
    std::optional<ld::FailedModelCall> failed_call;
    if (model_failure) failed_call = ld::FailedModelCall{model_failure->provider_code, model_failure->status};
    return finish_failed("failed", "pending", ld::learning_agent_error_for_display(llm->provider, outcome.error(), failed_call));
  }
  if (!outcome->run_id.empty()) record.run.agent_run_id = outcome->run_id;
  ld::TotalRecallLearningUsage usage;
  usage.input_tokens = outcome->usage.input_tokens;
  usage.output_tokens = outcome->usage.output_tokens;
  usage.total_tokens = saturating_add(usage.input_tokens, usage.output_tokens);
  usage.credits = outcome->usage.credits;
  usage.llm_calls = outcome->usage.llm_calls;
  usage.tool_calls = outcome->usage.tool_calls;
  usage.tool_duration_ms = outcome->usage.tool_duration_ms;
  record.run.usage = usage;

  auto summary = ld::ensure_agent_summary(dir, record.stem, record.run.run_id);
  if (!summary) return finish_failed("completed", "failed", summary.error());
  auto candidates = ld::read_candidates(ld::candidates_path(dir, record.stem));
  if (!candidates) return fail(candidates.error());
  const auto writes = ld::memory_writes_from_candidates(*candidates);
  record.run.status = "completed";
  record.run.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(host.now_ms() - started_ms, 0));
  record.run.summary_uri = *summary;
  record.run.memory_writes = writes;
  record.run.input_stats = record.stats;
  record.run.steps = ld::direct_learning_steps(record.stats, record.loaded, "completed", "completed", std::nullopt, retry);
  ld::apply_memory_write_step_status(record.run.steps, writes);
  if (auto st = ld::write_learning_run(dir, record.stem, record.run); !st) return fail(st.error());
  logging::info("[TotalRecall] learning of {} completed: {} candidate(s), {} memory write(s)", target.id,
                candidates->size(), writes.size());
  if (!writes.empty() && host.shell) (void)host.shell->emit("memory-changed", nlohmann::json::object());
  auto out = detail();
  emit_stats(host.shell, dir);
  return out;
}


}  // namespace total_recall_learning
