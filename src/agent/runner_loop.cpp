// The agent runs' profile of the one turn loop: the voice assistant's and the
// learning run's iterations, with compaction, the token ceiling, finish
// nudges, the runaway detector, the delivery evidence and the respond end,
// reported as "agent-event" and kept in the run's traces.
#include <chrono>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/compaction.hpp"
#include "agent/evidence.hpp"
#include "agent/run_persist.hpp"
#include "agent/runner.hpp"
#include "agent/tool_calls.hpp"
#include "agent/turn_loop.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace agent::runner {
namespace {

using nlohmann::json;
using tool_calls::argument_error_text;
using turn_loop::Calls;
using turn_loop::Next;
using types::AgentRunOutcome;
using types::OutputMode;
using types::SessionStatus;
namespace ev = types::event;

std::shared_ptr<rt::Clock> clock_or_default(std::shared_ptr<rt::Clock> clock) {
  if (clock) return clock;
  return std::shared_ptr<rt::Clock>(&rt::default_clock(), [](rt::Clock*) {});
}

// estimate × 100 ≥ window × percent, both products saturating.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}
bool reaches_percent(std::uint64_t estimate, std::uint64_t window, std::uint64_t percent) {
  return window != 0 && saturating_mul(estimate, 100) >= saturating_mul(window, percent);
}

}  // namespace

std::pair<types::ToolCall, Result<types::ToolResult>> execute_tool_call_with_timeout(
    const types::ToolCall& call, std::shared_ptr<tool_registry::ToolRegistry> registry,
    std::shared_ptr<const types::ToolContext> context, std::shared_ptr<rt::Clock> clock, std::stop_token cancel) {
  auto outcome = tool_calls::run_one(call, {std::move(registry), std::move(context), std::move(clock), std::move(cancel)});
  if (outcome) return {call, std::move(*outcome)};
  return {call, fail(std::move(outcome.error().text))};
}

namespace {

const turn_loop::Limits kAgentLimits{.max_rounds = MAX_ITERATIONS, .calls_together = true, .plans_last = true};

class AgentProfile final : public AgentTurn {
 public:
  explicit AgentProfile(LoopRun& run) : run_(run), clock_(clock_or_default(run.clock)) {
    env_ = run.call_env;
    if (env_.clock == nullptr) env_.clock = clock_.get();
    env_.shell = run.shell;
    env_.run_id = run.run_id;
    env_.profile = run.config.event_profile;
    // The run's cancel ends a model request (and a compaction's) in flight.
    if (run.cancel_ends_model_call) env_.stop = run.cancel;
    if (run.context) env_.premise = run.context->premise.get();
  }

  Result<AgentRunOutcome> take_result() override { return std::move(result_); }

  const turn_loop::Limits& limits() const override { return kAgentLimits; }
  void round_cap() override;
  void cancelled(std::uint32_t round) override;
  Next prepare_round(std::uint32_t round) override;
  std::optional<types::LlmResponse> call_model(std::uint32_t round, Next& next) override;
  Next text_reply(const types::LlmResponse& reply, std::optional<std::string> text) override;
  Next calls_asked(const types::LlmResponse& reply, const std::vector<types::ToolCall>& calls,
                   const std::optional<std::string>& text) override;
  void calls_starting(Calls calls) override;
  void calls_finished(Calls calls, std::vector<tool_calls::Outcome>& outcomes) override;
  void plan_finished(const types::ToolCall& call, Result<types::ToolResult> result) override;
  Next calls_done(Calls enders) override;
  Next end_turn(const types::ToolCall& call, Calls others) override;
  Next round_done(std::uint32_t round) override;

 private:
  void emit(types::AgentEvent event) { emit_event(run_.shell, event, run_.config.event_profile, run_.run_id); }
  void status(SessionStatus s) { emit(ev::StatusChange{s}); }
  void trace(std::string_view name, std::optional<std::string> message = std::nullopt,
             std::optional<types::JsonValue> metadata = std::nullopt) {
    push_runtime_trace(run_.runtime_traces, name, n_, std::move(message), std::move(metadata));
  }
  bool cancel_requested() const { return run_.cancel.stop_requested(); }
  std::size_t message_count() const { return run_.messages.size(); }

  AgentRunOutcome finish(std::string text, OutputMode mode, std::optional<types::ReplyBundle> bundle = std::nullopt) {
    AgentRunOutcome out;
    out.usage = run_.usage;
    out.final_text = std::move(text);
    out.output_mode = mode;
    out.reply_bundle = std::move(bundle);
    if (!run_.context_image_paths.empty()) out.screenshot_path = run_.context_image_paths.front();
    return out;
  }
  Next end_with_error(std::string_view text) {
    status(SessionStatus::Error);
    emit(ev::Error{std::string(text)});
    result_ = fail(std::string(text));
    return Next::End;
  }
  Next end_cancelled() {
    status(SessionStatus::Cancelled);
    result_ = finish("", OutputMode::Notify);
    return Next::End;
  }

  llm_client::CallResult request_model(std::string_view phase) {
    const auto& c = run_.config;
    llm_client::LlmRequest request = llm_client::request_to(c);
    request.step = n_;
    request.messages = &run_.messages;
    request.tools = &run_.api_tools;
    request.trace_id = c.trace_id;
    llm_client::LlmTraceContext trace{n_, std::string(phase), &run_.llm_traces, 1};
    return llm_client::call_with_retry(request, &trace, env_);
  }
  bool compact() {
    const auto& c = run_.config;
    return compaction::compact_if_needed(c.model, compaction::ModelSettings(c), run_.messages, env_);
  }
  std::uint64_t window() const { return compaction::model_context_limit(run_.config.model); }
  void answer_unrun(Calls calls, std::string_view text) {
    for (const auto* call : calls) run_.messages.push_back(build_tool_message(*call, std::string(text)));
  }
  void note_failure_after_visible_action() {
    if (evidence_.visible_write_count > 0) evidence_.tool_failed_after_visible_action = true;
  }

  LoopRun& run_;
  std::shared_ptr<rt::Clock> clock_;
  llm_client::CallEnv env_;
  Result<AgentRunOutcome> result_ = fail("");
  std::uint32_t n_ = 0;
  bool compaction_pending_ = true;
  bool nudge_injected_ = false;
  std::uint32_t empty_retries_ = 0;
  std::vector<CallHistoryEntry> history_;
  types::VisibleActionEvidence evidence_;
  rt::TimePoint model_started_{};
};

void AgentProfile::round_cap() {
  logging::warn("[Agent] Max iterations ({}) reached", MAX_ITERATIONS);
  trace("max_iterations_reached", std::nullopt,
        json{{"max_iterations", MAX_ITERATIONS}, {"message_count", message_count()}});
  (void)end_with_error(kIterationCapText);
}

void AgentProfile::cancelled(std::uint32_t round) {
  n_ = round;
  logging::info("[Agent] Cancelled by user at iteration {}", n_);
  trace("cancelled_before_iteration");
  (void)end_cancelled();
}

Next AgentProfile::prepare_round(std::uint32_t round) {
  n_ = round;
  if (compaction_pending_) {
    if (run_.debug) {
      logging::info("[Diag] iter={} messages.len={} image_blocks={} completed_turns={}", n_, message_count(),
                    compaction::count_image_blocks(run_.messages), compaction::count_completed_turns(run_.messages));
    }
    compaction::prune_processed_images(run_.messages);
    if (compact()) {
      trace("compaction_completed", std::nullopt, json{{"message_count", message_count()}});
      status(SessionStatus::Compacting);
    }
    compaction_pending_ = false;
  }
  if (reaches_percent(compaction::estimate_tokens(run_.messages), window(), HARD_TOKEN_STOP_PERCENT)) {
    logging::warn("[Agent] Token budget exceeded ({}% ceiling) at iteration {} \u2014 stopping", HARD_TOKEN_STOP_PERCENT,
                  n_);
    trace("hard_token_limit_exceeded", std::nullopt,
          json{{"hard_token_stop_percent", HARD_TOKEN_STOP_PERCENT}, {"message_count", message_count()}});
    return end_with_error(kTokenCeilingText);
  }
  return Next::Go;
}

std::optional<types::LlmResponse> AgentProfile::call_model(std::uint32_t, Next& next) {
  logging::info("[Agent] Iteration {}/{}", n_, MAX_ITERATIONS);
  trace("iteration_start", std::nullopt, json{{"max_iterations", MAX_ITERATIONS}, {"message_count", message_count()}});
  emit(ev::IterationStart{n_, MAX_ITERATIONS});
  status(SessionStatus::Thinking);
  model_started_ = clock_->now();
  auto response = request_model("agent_loop");
  if (!response) {
    const std::string error = response.error().message;
    if (cancel_requested()) {
      // The head of the next round ends the run (after the cap, at the last one).
      logging::info("[Agent] Cancelled while waiting for LLM, error: {}", error);
      trace("cancelled_during_llm_wait", error);
      next = Next::NextRound;
      return std::nullopt;
    }
    next = Next::End;
    if (response.error().kind != llm_client::FailureKind::ContextOverflow) {
      result_ = fail(error);
      if (run_.model_failure) *run_.model_failure = response.error();
      return std::nullopt;
    }
    logging::warn("[Agent] Context window exceeded, forcing compaction");
    trace("context_overflow_retry", std::nullopt, json{{"message_count_before_compaction", message_count()}});
    (void)compact();
    response = request_model("agent_loop_context_retry");
    if (!response) {
      result_ = fail(response.error().message);
      if (run_.model_failure) *run_.model_failure = response.error();
      return std::nullopt;
    }
    next = Next::Go;
  }
  llm_client::add_reply_to_usage(run_.usage, *response);
  if (cancel_requested()) {
    logging::info("[Agent] Cancelled by user after LLM response");
    trace("cancelled_after_llm_response");
    next = end_cancelled();
    return std::nullopt;
  }
  emit(ev::ThinkingComplete{static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - model_started_).count())});
  return std::move(*response);
}

Next AgentProfile::text_reply(const types::LlmResponse&, std::optional<std::string> content) {
  std::string text = content.value_or("");
  const bool blank = unicode_text::trim(text).empty();
  if (blank && empty_retries_ < MAX_EMPTY_RESPONSE_RETRIES) {
    const std::uint32_t k = ++empty_retries_;
    logging::warn("[Agent] Empty response from LLM, retrying with nudge ({}/{})", k, MAX_EMPTY_RESPONSE_RETRIES);
    trace("empty_response_retry", std::nullopt, json{{"retry", k}, {"max_retries", MAX_EMPTY_RESPONSE_RETRIES}});
    run_.messages.push_back({{"role", "assistant"}, {"content", ""}});
    run_.messages.push_back({{"role", "user"},
                             {"content",
                              "You returned an empty response. Please use your tools to complete the task, or call "
                              "respond() with your answer."}});
    return Next::NextRound;
  }
  const bool silence = types::should_silence_terminal_text_after_visible_action(evidence_, text);
  if (blank && !silence) {
    // Three empty replies are a failed run, not an answer of nothing.
    logging::warn("[Agent] Empty response from LLM after {} nudges, giving up", MAX_EMPTY_RESPONSE_RETRIES);
    trace("empty_response_exhausted", std::nullopt, json{{"max_retries", MAX_EMPTY_RESPONSE_RETRIES}});
    return end_with_error(kNoAnswerText);
  }
  append_final_assistant_message(run_.messages, text);
  if (silence) {
    std::string shown = types::primary_result_text(evidence_).value_or("");
    logging::info("[Agent] Silent terminal completion after successful visible action");
    trace("final_delivery", "silent_terminal_after_visible_action",
          json{{"output_mode", "notify"}, {"text_chars", unicode_text::count_chars(shown)}});
    status(SessionStatus::Completed);
    emit(ev::Completed{shown});
    result_ = finish(shown, OutputMode::Notify);
    return Next::End;
  }
  logging::info("[Agent] Direct text response: {} chars after {} iterations", text.size(), n_);
  trace("final_delivery", "direct_text_response",
        json{{"output_mode", "paste_at_cursor"}, {"text_chars", unicode_text::count_chars(text)}});
  status(SessionStatus::Completed);
  emit(ev::Completed{fmt::format("{} chars", text.size())});
  result_ = finish(std::move(text), OutputMode::PasteAtCursor);
  return Next::End;
}

Next AgentProfile::calls_asked(const types::LlmResponse&, const std::vector<types::ToolCall>& calls,
                               const std::optional<std::string>& content) {
  json assistant = {{"role", "assistant"}, {"tool_calls", build_tool_calls_json(calls)}};
  if (content) assistant["content"] = *content;
  run_.messages.push_back(std::move(assistant));
  return Next::Go;
}

void AgentProfile::calls_starting(Calls calls) {
  for (const auto* call : calls) emit_tool_start(run_.shell, *call, run_.config.event_profile, run_.run_id);
  status(SessionStatus::ToolRunning);
}

void AgentProfile::calls_finished(Calls calls, std::vector<tool_calls::Outcome>& results) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = *calls[i];
    auto& result = results[i];
    ++run_.usage.tool_calls;
    history_.push_back({call.name, hash_value(*call.arguments)});
    if (!result) {
      const std::string& error = result.error().text;
      run_.tool_traces.push_back(run_persist::tool_execution_trace_error(n_, call, error));
      note_failure_after_visible_action();
      logging::warn("[Agent] Tool error for {}: {}", call.name, error);
      emit(ev::ToolError{call.id, error});
      run_.messages.push_back(build_tool_message(call, tool_calls::model_text(result.error())));
      continue;
    }
    const auto& r = *result;
    run_.tool_traces.push_back(run_persist::tool_execution_trace_success(n_, call, r));
    run_.usage.tool_duration_ms += r.duration_ms;
    types::record_successful_visible_action(evidence_, call.name, *call.arguments, r);
    emit(ev::ToolResult{call.id, r.title, r.preview, r.truncated, r.duration_ms});
    run_.messages.push_back(build_tool_message(call, tool_result_content(r)));
    for (auto& path : screenshot_paths_from_tool_result(r)) {
      if (std::find(run_.context_image_paths.begin(), run_.context_image_paths.end(), path) ==
          run_.context_image_paths.end()) {
        run_.context_image_paths.push_back(std::move(path));
      }
    }
  }
  if (!calls.empty()) compaction_pending_ = true;
}

void AgentProfile::plan_finished(const types::ToolCall& call, Result<types::ToolResult> result) {
  compaction_pending_ = true;
  if (!result) {
    run_.tool_traces.push_back(run_persist::tool_execution_trace_error(n_, call, result.error()));
    note_failure_after_visible_action();
    logging::warn("[Agent] Plan tool error: {}", result.error());
    run_.messages.push_back(build_tool_message(call, "Error: " + result.error()));
    return;
  }
  run_.tool_traces.push_back(run_persist::tool_execution_trace_success(n_, call, *result));
  if (result->metadata) emit(types::plan_update_from_metadata(**result->metadata));
  run_.messages.push_back(build_tool_message(call, "Plan updated."));
}

Next AgentProfile::calls_done(Calls enders) {
  auto runaway = detect_runaway_loop(history_);
  if (!runaway) return Next::Go;
  logging::warn("[Agent] {}", *runaway);
  trace("runaway_loop_detected", *runaway);
  answer_unrun(enders, "Error: " + *runaway);
  return end_with_error(*runaway);
}

Next AgentProfile::end_turn(const types::ToolCall& call, Calls others) {
  Result<RespondDelivery> delivered = fail("Unknown tool: " + call.name);
  if (call.argument_error) {
    delivered = fail(argument_error_text(call));
  } else if (run_.respond) {
    delivered = run_.respond(*call.arguments, evidence_, *run_.context, run_.cancel);
  }
  if (!delivered) {
    const std::string& error = delivered.error();
    run_.tool_traces.push_back(run_persist::tool_execution_trace_error(n_, call, error));
    ++run_.usage.tool_calls;
    emit(ev::ToolError{call.id, error});
    run_.messages.push_back(build_tool_message(call, "Error: " + error));
    answer_unrun(others, kSecondRespondText);
    compaction_pending_ = true;
    return Next::NextRound;
  }
  auto& d = *delivered;
  run_.tool_traces.push_back(run_persist::respond_tool_execution_trace(n_, call, d.mode, d.text));
  logging::info("[Agent] respond(mode={}): {} chars after {} iterations", types::output_mode_debug_name(d.mode),
                d.text.size(), n_);
  // Every call id is answered, so the stored conversation is one a model accepts.
  run_.messages.push_back(build_tool_message(call, "Delivered."));
  answer_unrun(others, kSecondRespondText);
  if (d.mode == OutputMode::ReplyBundle) {
    status(SessionStatus::ToolRunning);
    const bool text_ready = !unicode_text::trim(d.text).empty() || (d.bundle && d.bundle->text_already_delivered);
    run_.runtime_traces.push_back(
        run_persist::reply_bundle_validated_trace(n_, d.bundle ? d.bundle->attachments.size() : 0, text_ready));
  } else {
    status(SessionStatus::Completed);
    emit(ev::Completed{fmt::format("{} chars", d.text.size())});
    trace("final_delivery", "respond_tool",
          json{{"output_mode", types::output_mode_name(d.mode)},
               {"text_chars", unicode_text::count_chars(d.text)},
               {"attachment_count", 0}});
  }
  result_ = finish(d.text, d.mode, std::move(d.bundle));
  return Next::End;
}

Next AgentProfile::round_done(std::uint32_t) {
  // The finish nudge, once per run.
  if (!nudge_injected_) {
    std::optional<std::string_view> reason;
    if (MAX_ITERATIONS - std::min(n_, MAX_ITERATIONS) < FINISH_NUDGE_MIN_REMAINING) {
      reason = "iterations";
    } else if (reaches_percent(compaction::estimate_tokens(run_.messages), window(), FINISH_NUDGE_CONTEXT_PERCENT)) {
      reason = "tokens";
    }
    if (reason && append_finish_nudge_to_last_tool_msg(run_.messages, *reason)) {
      logging::info("[Agent] Finish nudge injected (reason={})", *reason);
      nudge_injected_ = true;
    }
  }
  emit(ev::UsageUpdate{run_.usage});
  return Next::Go;
}

}  // namespace

std::unique_ptr<AgentTurn> make_agent_turn(LoopRun& run) { return std::make_unique<AgentProfile>(run); }

tool_calls::Env loop_tools(const LoopRun& run) { return {run.registry, run.context, clock_or_default(run.clock), run.cancel}; }

Result<AgentRunOutcome> run_agent_loop_with_messages(LoopRun& run) {
  AgentProfile turn(run);
  turn_loop::run(turn, loop_tools(run));
  return turn.take_result();
}

}  // namespace agent::runner
