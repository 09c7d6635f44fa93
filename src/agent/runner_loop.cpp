// The iteration loop and its tool turn.
#include <chrono>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/compaction.hpp"
#include "agent/evidence.hpp"
#include "agent/run_persist.hpp"
#include "agent/runner.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "agent/tool_calls.hpp"

namespace agent::runner {
namespace {

using nlohmann::json;
using types::AgentRunOutcome;
using types::OutputMode;
using types::SessionStatus;
namespace ev = types::event;

std::shared_ptr<rt::Clock> clock_or_default(std::shared_ptr<rt::Clock> clock) {
  if (clock) return clock;
  return std::shared_ptr<rt::Clock>(&rt::default_clock(), [](rt::Clock*) {});
}

// The error a call whose arguments were not JSON is answered with, without
// the "Error: " its tool message puts in front.
std::string argument_error_text(const types::ToolCall& call) {
  std::string text = llm_client::invalid_arguments_message(call);
  constexpr std::string_view kPrefix = "Error: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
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

// ---------------------------------------------------------------------------
// The loop

namespace {

struct LoopState {
  std::uint32_t iterations_done = 0;
  bool compaction_pending = true;
  bool nudge_injected = false;
  std::uint32_t empty_retries = 0;
  std::vector<CallHistoryEntry> history;
  types::VisibleActionEvidence evidence;
};

enum class TurnAnswer { Continue, NextIteration, EndOutcome, EndError };
struct TurnResult {
  TurnAnswer answer = TurnAnswer::Continue;
  AgentRunOutcome outcome;
  std::string error;
};

class Loop {
 public:
  explicit Loop(LoopRun& run) : run_(run), clock_(clock_or_default(run.clock)) {
    env_ = run.call_env;
    if (env_.clock == nullptr) env_.clock = clock_.get();
    env_.shell = run.shell;
    env_.run_id = run.run_id;
    env_.profile = run.config.event_profile;
    // The run's cancel ends a model request (and a compaction's) in flight.
    if (run.cancel_ends_model_call) env_.stop = run.cancel;
  }

  Result<AgentRunOutcome> run();

 private:
  void emit(types::AgentEvent event) { emit_event(run_.shell, event, run_.config.event_profile, run_.run_id); }
  void status(SessionStatus s) { emit(ev::StatusChange{s}); }
  void trace(std::string_view name, std::optional<std::string> message = std::nullopt,
             std::optional<types::JsonValue> metadata = std::nullopt) {
    push_runtime_trace(run_.runtime_traces, name, n_, std::move(message), std::move(metadata));
  }
  bool cancelled() const { return run_.cancel.stop_requested(); }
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
  Result<AgentRunOutcome> end_with_error(std::string_view text) {
    status(SessionStatus::Error);
    emit(ev::Error{std::string(text)});
    return fail(std::string(text));
  }
  AgentRunOutcome cancelled_outcome() {
    status(SessionStatus::Cancelled);
    return finish("", OutputMode::Notify);
  }

  Result<types::LlmResponse> call_model(std::string_view phase) {
    const auto& c = run_.config;
    llm_client::LlmRequest request;
    request.step = n_;
    request.messages = &run_.messages;
    request.tools = &run_.api_tools;
    request.endpoint = c.endpoint;
    request.model = c.model;
    request.provider = c.provider;
    request.api_key = c.api_key;
    request.service_tier = c.service_tier;
    request.openrouter_route = c.openrouter_route;
    request.trace_id = c.trace_id;
    llm_client::LlmTraceContext trace{n_, std::string(phase), &run_.llm_traces, 1};
    return llm_client::call_with_retry(request, &trace, env_);
  }
  bool compact() {
    const auto& c = run_.config;
    compaction::ModelSettings settings{c.endpoint, c.model, c.provider, c.api_key, c.openrouter_route};
    return compaction::compact_if_needed(c.model, settings, run_.messages, env_);
  }
  std::uint64_t window() const { return compaction::model_context_limit(run_.config.model); }
  Result<AgentRunOutcome> text_turn(std::optional<std::string> content, bool& again);
  TurnResult tool_turn(std::vector<types::ToolCall> calls, std::optional<std::string> content);
  void run_ordinary_calls(const std::vector<const types::ToolCall*>& calls);
  void run_plan_calls(const std::vector<const types::ToolCall*>& calls);
  TurnResult run_respond(const types::ToolCall& call, const std::vector<const types::ToolCall*>& extra);
  void answer_unrun(const std::vector<const types::ToolCall*>& calls, std::string_view text);
  void finish_nudge();
  void note_failure_after_visible_action() {
    if (state_.evidence.visible_write_count > 0) state_.evidence.tool_failed_after_visible_action = true;
  }

  LoopRun& run_;
  std::shared_ptr<rt::Clock> clock_;
  llm_client::CallEnv env_;
  LoopState state_;
  std::uint32_t n_ = 0;
};

Result<AgentRunOutcome> Loop::text_turn(std::optional<std::string> content, bool& again) {
  again = false;
  std::string text = content.value_or("");
  const bool blank = unicode_text::trim(text).empty();
  if (blank && state_.empty_retries < MAX_EMPTY_RESPONSE_RETRIES) {
    const std::uint32_t k = ++state_.empty_retries;
    logging::warn("[Agent] Empty response from LLM, retrying with nudge ({}/{})", k, MAX_EMPTY_RESPONSE_RETRIES);
    trace("empty_response_retry", std::nullopt, json{{"retry", k}, {"max_retries", MAX_EMPTY_RESPONSE_RETRIES}});
    run_.messages.push_back({{"role", "assistant"}, {"content", ""}});
    run_.messages.push_back({{"role", "user"},
                             {"content",
                              "You returned an empty response. Please use your tools to complete the task, or call "
                              "respond() with your answer."}});
    again = true;
    return AgentRunOutcome{};
  }
  const bool silence = types::should_silence_terminal_text_after_visible_action(state_.evidence, text);
  if (blank && !silence) {
    // Three empty replies are a failed run, not an answer of nothing.
    logging::warn("[Agent] Empty response from LLM after {} nudges, giving up", MAX_EMPTY_RESPONSE_RETRIES);
    trace("empty_response_exhausted", std::nullopt, json{{"max_retries", MAX_EMPTY_RESPONSE_RETRIES}});
    return end_with_error(kNoAnswerText);
  }
  append_final_assistant_message(run_.messages, text);
  if (silence) {
    std::string shown = types::primary_result_text(state_.evidence).value_or("");
    logging::info("[Agent] Silent terminal completion after successful visible action");
    trace("final_delivery", "silent_terminal_after_visible_action",
          json{{"output_mode", "notify"}, {"text_chars", unicode_text::count_chars(shown)}});
    status(SessionStatus::Completed);
    emit(ev::Completed{shown});
    return finish(shown, OutputMode::Notify);
  }
  logging::info("[Agent] Direct text response: {} chars after {} iterations", text.size(), n_);
  trace("final_delivery", "direct_text_response",
        json{{"output_mode", "paste_at_cursor"}, {"text_chars", unicode_text::count_chars(text)}});
  status(SessionStatus::Completed);
  emit(ev::Completed{fmt::format("{} chars", text.size())});
  return finish(std::move(text), OutputMode::PasteAtCursor);
}

void Loop::run_ordinary_calls(const std::vector<const types::ToolCall*>& calls) {
  for (const auto* call : calls) emit_tool_start(run_.shell, *call, run_.config.event_profile, run_.run_id);
  status(SessionStatus::ToolRunning);
  bool one_by_one = false;
  for (const auto* call : calls) one_by_one = one_by_one || run_.registry->traits(call->name).runs_alone;

  const tool_calls::Env env{run_.registry, run_.context, clock_, run_.cancel};
  std::vector<tool_calls::Outcome> results;
  results.reserve(calls.size());
  if (one_by_one || calls.size() == 1) {
    for (const auto* call : calls) results.push_back(tool_calls::run_one(*call, env));
  } else {
    results = tool_calls::run_together(calls, env);
  }

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = *calls[i];
    auto& result = results[i];
    ++run_.usage.tool_calls;
    state_.history.push_back({call.name, hash_value(*call.arguments)});
    if (!result) {
      const std::string& error = result.error().text;
      run_.tool_traces.push_back(run_persist::tool_execution_trace_error(n_, call, error));
      note_failure_after_visible_action();
      logging::warn("[Agent] Tool error for {}: {}", call.name, error);
      emit(ev::ToolError{call.id, error});
      run_.messages.push_back(build_tool_message(call, "Error: " + error));
      continue;
    }
    const auto& r = *result;
    run_.tool_traces.push_back(run_persist::tool_execution_trace_success(n_, call, r));
    run_.usage.tool_duration_ms += r.duration_ms;
    types::record_successful_visible_action(state_.evidence, call.name, *call.arguments, r);
    emit(ev::ToolResult{call.id, r.title, r.preview, r.truncated, r.duration_ms});
    run_.messages.push_back(build_tool_message(call, tool_result_content(r)));
    for (auto& path : screenshot_paths_from_tool_result(r)) {
      if (std::find(run_.context_image_paths.begin(), run_.context_image_paths.end(), path) ==
          run_.context_image_paths.end()) {
        run_.context_image_paths.push_back(std::move(path));
      }
    }
  }
  if (!calls.empty()) state_.compaction_pending = true;
}

void Loop::run_plan_calls(const std::vector<const types::ToolCall*>& calls) {
  for (const auto* call : calls) {
    auto result = call->argument_error ? Result<types::ToolResult>(std::unexpected(argument_error_text(*call)))
                                       : run_.registry->execute(call->name, *call->arguments, *run_.context);
    state_.compaction_pending = true;
    if (!result) {
      run_.tool_traces.push_back(run_persist::tool_execution_trace_error(n_, *call, result.error()));
      note_failure_after_visible_action();
      logging::warn("[Agent] Plan tool error: {}", result.error());
      run_.messages.push_back(build_tool_message(*call, "Error: " + result.error()));
      continue;
    }
    run_.tool_traces.push_back(run_persist::tool_execution_trace_success(n_, *call, *result));
    if (result->metadata) {
      emit(types::plan_update_from_metadata(**result->metadata));
    }
    run_.messages.push_back(build_tool_message(*call, "Plan updated."));
  }
}

void Loop::answer_unrun(const std::vector<const types::ToolCall*>& calls, std::string_view text) {
  for (const auto* call : calls) run_.messages.push_back(build_tool_message(*call, std::string(text)));
}

TurnResult Loop::run_respond(const types::ToolCall& call, const std::vector<const types::ToolCall*>& extra) {
  Result<RespondDelivery> delivered = fail("Unknown tool: respond");
  if (call.argument_error) {
    delivered = fail(argument_error_text(call));
  } else if (run_.respond) {
    delivered = run_.respond(*call.arguments, state_.evidence, *run_.context);
  }
  if (!delivered) {
    const std::string& error = delivered.error();
    run_.tool_traces.push_back(run_persist::tool_execution_trace_error(n_, call, error));
    ++run_.usage.tool_calls;
    emit(ev::ToolError{call.id, error});
    run_.messages.push_back(build_tool_message(call, "Error: " + error));
    answer_unrun(extra, kSecondRespondText);
    state_.compaction_pending = true;
    return {TurnAnswer::NextIteration, {}, {}};
  }
  auto& d = *delivered;
  run_.tool_traces.push_back(run_persist::respond_tool_execution_trace(n_, call, d.mode, d.text));
  logging::info("[Agent] respond(mode={}): {} chars after {} iterations", types::output_mode_debug_name(d.mode),
                d.text.size(), n_);
  // Every call id is answered, so the stored conversation is one a model accepts.
  run_.messages.push_back(build_tool_message(call, "Delivered."));
  answer_unrun(extra, kSecondRespondText);
  if (d.mode == OutputMode::ReplyBundle) {
    status(SessionStatus::ToolRunning);
    const bool text_ready = !unicode_text::trim(d.text).empty() || (d.bundle && d.bundle_text_ready);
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
  return {TurnAnswer::EndOutcome, finish(d.text, d.mode, std::move(d.bundle)), {}};
}

TurnResult Loop::tool_turn(std::vector<types::ToolCall> calls, std::optional<std::string> content) {
  json assistant = {{"role", "assistant"}, {"tool_calls", build_tool_calls_json(calls)}};
  if (content) assistant["content"] = *content;
  run_.messages.push_back(std::move(assistant));

  std::vector<const types::ToolCall*> ordinary, plans, responds;
  for (const auto& call : calls) {
    const auto traits = run_.registry->traits(call.name);
    if (traits.ends_turn) {
      responds.push_back(&call);
    } else if (traits.updates_plan) {
      plans.push_back(&call);
    } else {
      ordinary.push_back(&call);
    }
  }
  if (!ordinary.empty()) run_ordinary_calls(ordinary);
  run_plan_calls(plans);

  if (auto runaway = detect_runaway_loop(state_.history)) {
    logging::warn("[Agent] {}", *runaway);
    trace("runaway_loop_detected", *runaway);
    answer_unrun(responds, "Error: " + *runaway);
    status(SessionStatus::Error);
    emit(ev::Error{*runaway});
    return {TurnAnswer::EndError, {}, *runaway};
  }
  if (responds.empty()) return {TurnAnswer::Continue, {}, {}};
  std::vector<const types::ToolCall*> extra(responds.begin() + 1, responds.end());
  return run_respond(*responds.front(), extra);
}

void Loop::finish_nudge() {
  if (state_.nudge_injected) return;
  std::optional<std::string_view> reason;
  if (MAX_ITERATIONS - std::min(n_, MAX_ITERATIONS) < FINISH_NUDGE_MIN_REMAINING) {
    reason = "iterations";
  } else if (reaches_percent(compaction::estimate_tokens(run_.messages), window(), FINISH_NUDGE_CONTEXT_PERCENT)) {
    reason = "tokens";
  }
  if (!reason) return;
  if (append_finish_nudge_to_last_tool_msg(run_.messages, *reason)) {
    logging::info("[Agent] Finish nudge injected (reason={})", *reason);
    state_.nudge_injected = true;
  }
}

Result<AgentRunOutcome> Loop::run() {
  for (;;) {
    // 1. Loop head: the cap is tested before the cancel token.
    if (state_.iterations_done >= MAX_ITERATIONS) {
      logging::warn("[Agent] Max iterations ({}) reached", MAX_ITERATIONS);
      trace("max_iterations_reached", std::nullopt,
            json{{"max_iterations", MAX_ITERATIONS}, {"message_count", message_count()}});
      return end_with_error(kIterationCapText);
    }
    n_ = ++state_.iterations_done;
    if (cancelled()) {
      logging::info("[Agent] Cancelled by user at iteration {}", n_);
      trace("cancelled_before_iteration");
      return cancelled_outcome();
    }

    // 2. Compaction.
    if (state_.compaction_pending) {
      if (run_.debug) {
        logging::info("[Diag] iter={} messages.len={} image_blocks={} completed_turns={}", n_, message_count(),
                      compaction::count_image_blocks(run_.messages), compaction::count_completed_turns(run_.messages));
      }
      compaction::prune_processed_images(run_.messages);
      if (compact()) {
        trace("compaction_completed", std::nullopt, json{{"message_count", message_count()}});
        status(SessionStatus::Compacting);
      }
      state_.compaction_pending = false;
    }

    // 3. Hard token ceiling.
    if (reaches_percent(compaction::estimate_tokens(run_.messages), window(), HARD_TOKEN_STOP_PERCENT)) {
      logging::warn("[Agent] Token budget exceeded ({}% ceiling) at iteration {} \u2014 stopping",
                    HARD_TOKEN_STOP_PERCENT, n_);
      trace("hard_token_limit_exceeded", std::nullopt,
            json{{"hard_token_stop_percent", HARD_TOKEN_STOP_PERCENT}, {"message_count", message_count()}});
      return end_with_error(kTokenCeilingText);
    }

    // 4. Model call.
    logging::info("[Agent] Iteration {}/{}", n_, MAX_ITERATIONS);
    trace("iteration_start", std::nullopt, json{{"max_iterations", MAX_ITERATIONS}, {"message_count", message_count()}});
    emit(ev::IterationStart{n_, MAX_ITERATIONS});
    status(SessionStatus::Thinking);
    const rt::TimePoint started = clock_->now();
    auto response = call_model("agent_loop");

    // 5. Model error.
    if (!response) {
      const std::string error = response.error();
      if (cancelled()) {
        logging::info("[Agent] Cancelled while waiting for LLM, error: {}", error);
        trace("cancelled_during_llm_wait", error);
        continue;
      }
      if (!compaction::is_context_window_error(error)) return fail(error);
      logging::warn("[Agent] Context window exceeded, forcing compaction");
      trace("context_overflow_retry", std::nullopt, json{{"message_count_before_compaction", message_count()}});
      (void)compact();
      response = call_model("agent_loop_context_retry");
      if (!response) return fail(response.error());
    }

    // 6. Accounting.
    llm_client::add_reply_to_usage(run_.usage, *response);
    if (cancelled()) {
      logging::info("[Agent] Cancelled by user after LLM response");
      trace("cancelled_after_llm_response");
      return cancelled_outcome();
    }
    emit(ev::ThinkingComplete{static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - started).count())});
    auto calls = llm_client::extract_tool_calls(*response);
    auto content = llm_client::extract_content(*response);

    if (calls.empty()) {
      bool again = false;
      auto ended = text_turn(std::move(content), again);
      if (again) continue;
      return ended;
    }
    auto turn = tool_turn(std::move(calls), std::move(content));
    switch (turn.answer) {
      case TurnAnswer::EndOutcome: return std::move(turn.outcome);
      case TurnAnswer::EndError: return fail(turn.error);
      case TurnAnswer::NextIteration: continue;
      case TurnAnswer::Continue: break;
    }
    finish_nudge();
    emit(ev::UsageUpdate{run_.usage});
  }
}

}  // namespace

Result<AgentRunOutcome> run_agent_loop_with_messages(LoopRun& run) { return Loop(run).run(); }

}  // namespace agent::runner
