#include "chat/runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/approval.hpp"
#include "agent/compaction_limits.hpp"
#include "agent/codex/agent_run.hpp"
#include "agent/context.hpp"
#include "agent/engine.hpp"
#include "agent/llm_client.hpp"
#include "agent/read_policy.hpp"
#include "agent/registry.hpp"
#include "agent/runner.hpp"
#include "agent/tool_calls.hpp"
#include "agent/tool_registry.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "base/random_id.hpp"
#include "base/unicode_text.hpp"
#include "chat/cache_control.hpp"
#include "chat/context.hpp"
#include "chat/convert.hpp"
#include "chat/pricing.hpp"
#include "chat/session.hpp"
#include "chat/tools.hpp"
#include "chat/transcript_repair.hpp"
#include "chat/turn_texts.hpp"
#include "config/json_reader.hpp"
#include "config/llm_catalog.hpp"
#include "config/store/lab_gates.hpp"
#include "platform/shell.hpp"
#include "rt/clock.hpp"

namespace chat::runner {

namespace {

using nlohmann::json;
using namespace chat::types;
namespace fs = std::filesystem;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::uint64_t> whole_number_at(const json& body, const char* pointer) {
  const json::json_pointer at(pointer);
  if (!body.is_object() || !body.contains(at)) return std::nullopt;
  const json& v = body[at];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The read-file limit of the tools from the model's context window.
std::uint64_t read_file_limit_for(std::string_view model) {
  const std::uint64_t window = agent::compaction::resolve_model_capabilities(model);
  if (window < 128000) return 24000;
  if (window < 200000) return 80000;
  return 120000;
}

std::string round_cap_text() {
  return fmt::format(fmt::runtime(edition::text("达到最大轮次（{}），请重新开始对话",
                                                "Reached the limit of {} rounds. Please start the conversation again")),
                     kMaxIterations);
}

std::string timeout_summary() {
  return fmt::format(fmt::runtime(edition::text("超时（{}s）", "Timed out ({}s)")), agent::runner::TOOL_CALL_TIMEOUT_SECS);
}

std::string declined_summary() { return std::string(edition::text("你拒绝了这个操作", "You declined this action")); }

ApprovalRequest approval_request(const agent::approval::Question& q) {
  ApprovalRequest request{q.id, q.call_id, q.tool, std::string(agent::approval::kind_name(q.action.kind)), q.action.verb,
                          q.action.subject};
  if (!q.action.headers.empty()) {
    json headers = json::array();
    for (const auto& [name, value] : q.action.headers) headers.push_back({name, value});
    request.headers = config::json::from_library(headers);
  }
  request.body = q.action.body;
  request.redirected_from = q.action.redirected_from;
  return request;
}

// The chat asks before every command, host-file change, file put on the
// clipboard, and request or page opened that could carry what the model
// read; the page shows the question.
std::shared_ptr<const agent::approval::Gate> approval_gate(platform::Shell* shell,
                                                           std::shared_ptr<agent::approval::Desk> desk) {
  namespace approval = agent::approval;
  using agent::types::ActionKind;
  auto gate = std::make_shared<approval::Gate>();
  gate->asks = {ActionKind::Command, ActionKind::HostFileChange, ActionKind::ClipboardFile, ActionKind::HttpRequest,
                ActionKind::OpenAddress};
  gate->surface = approval::Surface::ChatPage;
  gate->desk = std::move(desk);
  // Nobody could answer: the question ends at once, declined.
  if (shell == nullptr) gate->limit = rt::Duration::zero();
  gate->show = [shell](const approval::Question& q) { emit_event(shell, ChatEvent{approval_request(q)}); };
  gate->closed = [shell](const approval::Question& q, approval::Ending ending) {
    emit_event(shell, ChatEvent{ApprovalClosed{q.id, std::string(approval::ending_name(ending))}});
  };
  return gate;
}

using agent::turn_loop::Calls;
using agent::turn_loop::Next;
namespace codex = agent::codex_runtime;

// The chat's rounds: every call of a reply runs strictly one after another,
// in the model's order, the plan in its place.
const agent::turn_loop::Limits kChatLimits{.max_rounds = kMaxIterations, .calls_together = false, .plans_last = false};

// The chat's profile of the turn loop, and its side of a turn on the local
// Codex agent: the session saved after every step, "chat-event" for the page.
class Turn final : public agent::turn_loop::Profile,
                   public agent::engine::CodexSide,
                   public codex::LocalCodexTurnObserver {
 public:
  // The conversation's `addresses` unless the input names its own.
  Turn(const TurnInput& in, const TurnEnv& env, session::Keeper& kept, std::shared_ptr<agent::approval::Desk> desk,
       std::shared_ptr<agent::url_provenance::Sources> addresses,
       std::shared_ptr<agent::read_policy::Keeper> read_places)
      : in_(in),
        env_(env),
        kept_(kept),
        desk_(std::move(desk)),
        addresses_(in.addresses ? in.addresses : std::move(addresses)),
        read_places_(in.app.read_places ? in.app.read_places : std::move(read_places)),
        clock_(env.clock ? *env.clock : rt::default_clock()) {
    start_ = clock_.now();
  }

  Status run() {
    conversation_ = session::Conversation::open(kept_, in_.config_dir);
    ChatMessage user;
    user.id = random_id::uuid_v4();
    user.role = ChatRole::User;
    user.content = build_user_content(in_.text, in_.attachments);
    user.timestamp = now_ms();
    if (auto saved = append(std::move(user)); !saved) return saved;

    registry_ = tools::build_registry(in_.app.clock);
    registry_->set_model_context(in_.llm.model);
    auto context = agent::create_tool_context(in_.app);
    if (!context) return fail(context.error());
    context_ = std::move(*context);
    context_->read_file_max_output_chars = read_file_limit_for(in_.llm.model);
    context_->user_command = in_.text;
    context_->premise = in_.premise;
    // What the model read (a page, a note, the clipboard) may ask for
    // anything: what acts outside the program's data waits for the user.
    context_->approval = approval_gate(in_.app.shell, desk_);
    // Worked out once for the runner's turns, again when what they name changed.
    context_->app.read_places = read_places_;
    places_ = agent::read_policy::places(read_places_.get(), in_.config_dir);
    know_addresses();
    tools_ = agent::context::tool_definitions_to_api_format(registry_->definitions());
    system_prompt_ = context::build(*places_).joined();

    // The engine is chosen once, from the turn's provider.
    agent::engine::make_engine(in_.llm.provider)->run(*this, *this, {registry_, context_, in_.app.clock, in_.cancel});
    return std::move(result_);
  }

  // The addresses that need no question in this conversation: those in the
  // user's words of every message (each word read once, so a long message
  // costs its length before every turn), the model provider's host and the
  // account service's.
  void know_addresses() {
    context_->addresses = addresses_;
    auto& addresses = *context_->addresses;
    addresses.bind(conversation_->session().session_id);
    std::vector<std::string_view> words;
    for (const auto& message : conversation_->messages()) {
      if (message.role != ChatRole::User) continue;
      for (const auto& block : message.content) {
        if (const auto* text = std::get_if<TextBlock>(&block.value)) words.push_back(text->text);
      }
    }
    addresses.add_user_words(words);
    addresses.add_configured_host(in_.llm.endpoint);
    addresses.add_configured_host(in_.account_service_url);
  }

  // --- the loop's side ---
  const agent::turn_loop::Limits& limits() const override { return kChatLimits; }

  void round_cap() override {
    logging::warn("[Chat] turn hit MAX_ITERATIONS ({}); stopping", kMaxIterations);
    emit(ErrorEvent{round_cap_text(), std::nullopt});
  }

  void cancelled(std::uint32_t) override { stopped(); }

  Next prepare_round(std::uint32_t round) override {
    round_ = round;
    conversation_->repair();
    messages_ = &conversation_->request_messages(system_prompt_, places_.get());
    logging::info("[Chat] turn iteration {}/{}, messages={}, tools={}", round, kMaxIterations, messages_->size(),
                  tools_.size());
    return Next::Go;
  }

  std::optional<agent::types::LlmResponse> call_model(std::uint32_t, Next& next) override {
    visible_ = false;
    ModelCallInput call;
    call.messages = messages_;
    call.tools = &tools_;
    call.llm = &in_.llm;
    call.session_id = conversation_->session().session_id;
    call.stop = in_.cancel;
    call.clock = env_.clock;
    call.limits = env_.limits;
    call.jitter = env_.jitter;
    call.premise = in_.premise.get();
    auto reply = runner::call_model(call, [this](const std::string& text) {
      visible_ = true;
      emit(AssistantDelta{text});
    });
    // The history's estimate is only logged: it waits until the request has
    // left rather than delaying it (the round's messages are unchanged).
    log_compaction_plan_if_needed(*conversation_);
    if (!reply) {
      call_failed(reply.error());
      next = Next::End;
      return std::nullopt;
    }
    streamed_ = reply->streamed;
    return std::move(reply->response);
  }

  Next text_reply(const agent::types::LlmResponse& reply, std::optional<std::string> text) override {
    if (store_reply(reply, {}, text.value_or("")) == Next::End) return Next::End;
    emit(Done{reply_id_, reply_usage_});
    logging::info("[Chat] turn finished in {}ms after {} iteration(s)", elapsed_ms(), round_);
    return Next::End;
  }

  Next calls_asked(const agent::types::LlmResponse& reply, const std::vector<agent::types::ToolCall>& calls,
                   const std::optional<std::string>& text) override {
    results_ = {};
    return store_reply(reply, calls, text.value_or(""));
  }

  void call_starting(const agent::types::ToolCall& call) override {
    if (streamed_ && !registry_->traits(call.name).updates_plan) {
      emit(ToolActivity{call.id, call.name, build_chat_tool_title(call.name, call.arguments)});
    }
  }

  void call_finished(const agent::types::ToolCall& call, const agent::tool_calls::Outcome& outcome) override {
    auto& blocks = results_.content;
    if (outcome) {
      for (auto& block : tool_result_blocks_from_tool_output(call.id, *outcome)) blocks.push_back(std::move(block));
      if (streamed_ && registry_->traits(call.name).updates_plan) emit(plan_update_event(*outcome));
      std::string summary = unicode_text::trim(outcome->preview).empty() ? outcome->title : outcome->preview;
      emit(ToolResultEvent{call.id, true, config::json::Node::string_value(outcome->output), std::move(summary)});
      return;
    }
    const auto& failure = outcome.error();
    switch (failure.kind) {
      case agent::tool_calls::FailureKind::Cancelled:
        // Before the call or while it ran: the stop ended it.
        blocks.push_back(transcript_repair::cancelled_tool_result(call.id));
        emit(ToolResultEvent{call.id, false, config::json::Node::string_value("[Tool execution cancelled by user]"),
                             std::string(stopped_text())});
        return;
      case agent::tool_calls::FailureKind::TimedOut:
        logging::warn("[Chat] tool {} exceeded {}s budget; synthesizing timeout result", call.name,
                      agent::runner::TOOL_CALL_TIMEOUT_SECS);
        blocks.push_back(transcript_repair::timeout_tool_result(call.id));
        emit(ToolResultEvent{call.id, false, config::json::Node::string_value("[Tool timed out after 120s]"),
                             timeout_summary()});
        return;
      case agent::tool_calls::FailureKind::Declined:
        // The user's answer, not a tool's error: the model reads it as it is.
        blocks.push_back({ToolResultBlock{call.id, config::json::Node::string_value(failure.text), std::nullopt}});
        emit(ToolResultEvent{call.id, false, config::json::Node::string_value(failure.text), declined_summary()});
        return;
      case agent::tool_calls::FailureKind::NotStarted:
      case agent::tool_calls::FailureKind::Failed:
        break;
    }
    blocks.push_back({ToolResultBlock{call.id, config::json::Node::string_value(failure.text), true}});
    emit(ToolResultEvent{call.id, false, config::json::Node::string_value(failure.text),
                         truncate_for_summary(failure.text)});
  }

  // The chat's tools never end a turn by themselves; such a call is answered
  // as one the chat does not have.
  Next end_turn(const agent::types::ToolCall& call, Calls others) override {
    call_finished(call, std::unexpected(agent::tool_calls::Failure{agent::tool_calls::FailureKind::Failed,
                                                                  fmt::format("Unknown tool: {}", call.name)}));
    for (const auto* other : others) call_finished(*other, std::unexpected(agent::tool_calls::Failure{
                                                              agent::tool_calls::FailureKind::Failed,
                                                              fmt::format("Unknown tool: {}", other->name)}));
    return round_done(round_) == Next::End ? Next::End : Next::NextRound;
  }

  Next round_done(std::uint32_t) override {
    results_.id = random_id::uuid_v4();
    results_.role = ChatRole::User;
    results_.timestamp = now_ms();
    if (auto saved = append(std::move(results_)); !saved) {
      result_ = saved;
      return Next::End;
    }
    return Next::Go;
  }

  // --- the local Codex agent's side: the whole answer from one turn, which
  // runs the chat's tools through its bridge ---
  std::optional<std::string> refusal() override {
    if (in_.app.state && config::local_codex_provider_available(*in_.app.state, in_.llm.provider)) return std::nullopt;
    return std::string(config::llm_catalog::codex_unavailable_message(in_.llm.provider));
  }

  void refused(std::string text) override {
    emit(ErrorEvent{text, std::nullopt});
    result_ = fail(std::move(text));
  }

  void cancelled_before() override { stopped(); }

  codex::LocalCodexTurnRequest request() override {
    conversation_->repair();
    codex::LocalCodexTurnRequest request;
    request.text = build_local_codex_chat_user_message(conversation_->session(), in_.text);
    request.instructions = system_prompt_;
    request.model_spec = in_.llm.model;
    request.effort_override = in_.llm.codex_reasoning_effort;
    request.auth_mode = codex::turn_auth_mode(in_.llm.provider, in_.llm.codex_auth_mode);
    request.base_dir = in_.config_dir;
    request.proxy = in_.llm.codex_proxy;
    request.images = local_codex_chat_images(in_.attachments);
    // The stop reaches the agent: its child and helpers end, and nothing of a
    // stopped turn is stored as its answer.
    request.bridge = {registry_, context_, in_.app.shell, "chat_" + random_id::uuid_v4(),
                      agent::types::AgentRunProfile::AssistantChat, in_.app.clock, in_.cancel, {}};
    request.observer = this;
    return request;
  }

  void assistant_text(std::string text) override {
    shown_ = text;
    emit(AssistantDelta{std::move(text)});
  }

  codex::TurnOutcome run_turn(const codex::LocalCodexTurnRequest& request) override {
    static const codex::LocalCodex kReal;
    return (env_.codex ? *env_.codex : kReal).run_turn(request, {});
  }

  void answered(codex::TurnOutcome result) override {
    if (cancel_requested() || (!result && result.error().kind == codex::TurnFailureKind::Cancelled)) {
      stopped();
      return;
    }
    if (!result) {
      // The kind's reason (no Codex, a sign-in, a time-out, ...) is what the
      // user needs to act on; the runtime has logged the agent's own words.
      std::string reason(codex::turn_failure_reason(result.error()));
      logging::warn("[Chat] Local Codex turn failed: {}", reason);
      failed_with(std::move(reason), shown_);
      return;
    }
    if (!result->text.empty()) emit(AssistantDelta{result->text});
    const agent::types::SessionUsage& u = result->usage;
    TokenUsage usage;
    usage.input = u.input_tokens;
    usage.output = u.output_tokens;
    if (u.cache_read_tokens != 0) usage.cache_read = u.cache_read_tokens;
    usage.credits = u.credits;
    usage.elapsed_ms = elapsed_ms();
    usage.cost = pricing::estimate_cost(in_.llm.provider, in_.llm.model, usage.input, usage.output, usage.cache_read,
                                        std::nullopt);
    ChatMessage assistant;
    assistant.id = random_id::uuid_v4();
    assistant.role = ChatRole::Assistant;
    assistant.content.push_back({TextBlock{result->text}});
    assistant.provider = in_.llm.provider;
    assistant.model = in_.llm.model;
    assistant.timestamp = now_ms();
    assistant.usage = usage;
    const std::string id = assistant.id;
    if (auto saved = append(std::move(assistant)); !saved) {
      result_ = saved;
      return;
    }
    emit(Done{id, usage});
  }

 private:
  bool cancel_requested() const { return in_.cancel.stop_requested(); }

  template <class Event>
  void emit(Event event) {
    emit_event(in_.app.shell, ChatEvent{std::move(event)});
  }

  Status append(ChatMessage message) { return conversation_->append(std::move(message), now_ms()); }

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_).count());
  }

  void stopped() {
    cleanup_after_cancel(*conversation_);
    emit(ErrorEvent{std::string(stopped_text()), std::nullopt});
  }

  // The failed call's end: the text already shown is kept as an interrupted
  // answer, so that what the user read is still there after a reload.
  void call_failed(const ModelCallFailure& failure) {
    if (failure.cancelled && !failure.shown_text) {
      stopped();
      return;
    }
    // A turn the user's own change stopped says so in its own words (ours, not the provider's).
    std::string message = failure.cancelled                                           ? std::string(stopped_text())
                          : failure.kind == agent::llm_client::FailureKind::Withdrawn ? failure.raw
                                                                                      : friendly_llm_error(failure.kind);
    failed_with(std::move(message), failure.shown_text);
  }

  // The turn's end with `message` as its error; shown text is stored with it.
  void failed_with(std::string message, const std::optional<std::string>& shown_text) {
    if (!shown_text) {
      emit(ErrorEvent{message, std::nullopt});
      return;
    }
    ChatMessage partial;
    partial.id = random_id::uuid_v4();
    partial.role = ChatRole::Assistant;
    partial.content.push_back({TextBlock{*shown_text}});
    partial.provider = in_.llm.provider;
    partial.model = in_.llm.model;
    partial.timestamp = now_ms();
    partial.error = message;
    std::string id = partial.id;
    if (auto saved = append(std::move(partial)); !saved) {
      result_ = saved;
      return;
    }
    emit(ErrorEvent{message, id});
  }

  // The reply stored as the assistant's message: its text, then one tool-use
  // block per call (each announced to the page).
  Next store_reply(const agent::types::LlmResponse& reply, const std::vector<agent::types::ToolCall>& calls,
                   const std::string& text) {
    if (!text.empty() && !visible_) emit(AssistantDelta{text});
    ChatMessage assistant;
    assistant.id = random_id::uuid_v4();
    assistant.role = ChatRole::Assistant;
    if (!text.empty()) assistant.content.push_back({TextBlock{text}});
    for (const auto& c : calls) {
      ToolUseBlock use{c.id, c.name, config::json::from_library(c.arguments.get()), std::nullopt};
      if (c.provider_metadata) use.provider_metadata = config::json::from_library(c.provider_metadata->get());
      assistant.content.push_back({std::move(use)});
      emit(ToolCallStart{c.id, c.name, config::json::from_library(c.arguments.get())});
    }
    assistant.provider = in_.llm.provider;
    assistant.model = in_.llm.model;
    assistant.timestamp = now_ms();
    assistant.usage = usage_record(reply, in_.llm.provider, in_.llm.model, elapsed_ms());
    reply_id_ = assistant.id;
    reply_usage_ = *assistant.usage;
    if (auto saved = append(std::move(assistant)); !saved) {
      result_ = saved;
      return Next::End;
    }
    return Next::Go;
  }

  const TurnInput& in_;
  const TurnEnv& env_;
  session::Keeper& kept_;
  const std::shared_ptr<agent::approval::Desk> desk_;
  const std::shared_ptr<agent::url_provenance::Sources> addresses_;
  const std::shared_ptr<agent::read_policy::Keeper> read_places_;
  std::shared_ptr<const agent::read_policy::Protected> places_;  // the turn's, for the prompt and the stored pictures
  rt::Clock& clock_;
  rt::TimePoint start_;
  std::optional<session::Conversation> conversation_;
  std::shared_ptr<agent::tool_registry::ToolRegistry> registry_;
  std::shared_ptr<agent::types::ToolContext> context_;
  std::vector<json> tools_;
  std::string system_prompt_;
  Status result_;
  // Of the round in progress.
  std::uint32_t round_ = 0;
  const std::vector<json>* messages_ = nullptr;  // the conversation's, until it changes
  bool visible_ = false;   // the page was shown some of the answer
  bool streamed_ = false;  // the answer came over the stream
  std::string reply_id_;
  TokenUsage reply_usage_;
  ChatMessage results_;
  // What the local Codex agent had shown when its turn ended.
  std::optional<std::string> shown_;
};

}  // namespace

std::string_view stopped_text() { return edition::text("已取消", "Stopped"); }

ChatRunner::ChatRunner(TurnEnv env, std::shared_ptr<agent::approval::Desk> desk)
    : env_(env),
      desk_(desk ? std::move(desk) : std::make_shared<agent::approval::Desk>()),
      addresses_(std::make_shared<agent::url_provenance::Sources>()),
      read_places_(std::make_shared<agent::read_policy::Keeper>()) {}

Status ChatRunner::run_turn(const TurnInput& input) {
  return Turn(input, env_, kept_, desk_, addresses_, read_places_).run();
}

session::Conversation ChatRunner::open_conversation(const fs::path& config_dir, session::Loaded* unreadable) {
  return session::Conversation::open(kept_, config_dir, unreadable);
}

Status ChatRunner::clear(const fs::path& config_dir) { return session::clear(kept_, config_dir); }

void emit_event(platform::Shell* shell, const ChatEvent& event) {
  if (shell == nullptr) return;
  (void)shell->emit_page_json(kChatEventName, platform::bridge_message::PageJson::from_own_writer(write_event(event)));
}

void cleanup_after_cancel(session::Conversation& conversation) {
  conversation.repair();
  if (auto saved = conversation.save(); !saved) {
    logging::warn("[Chat] save after cancel failed: {}", saved.error());
  }
}

void log_compaction_plan_if_needed(session::Conversation& conversation) {
  if (conversation.messages().empty()) return;
  const std::uint64_t total = conversation.estimated_tokens();
  if (total > kCompactionBudgetTokens) {
    logging::warn("[Chat] history estimated at {} tokens, budget {} \u2014 compaction needed (planning-only in v1, "
                  "not yet applied)",
                  total, kCompactionBudgetTokens);
  }
}

std::vector<agent::types::ContextImage> local_codex_chat_images(const std::vector<Attachment>& attachments) {
  std::vector<agent::types::ContextImage> out;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (unicode_text::trim(attachments[i].data_base64).empty()) continue;
    out.push_back({attachments[i].data_base64, fmt::format("聊天附件 {}", i + 1), std::nullopt});
  }
  return out;
}

TokenUsage usage_record(const agent::types::LlmResponse& reply, std::string_view provider, std::string_view model,
                        std::uint64_t elapsed) {
  const json& body = reply.body.get();
  auto [input, output] = agent::llm_client::extract_usage(reply);
  TokenUsage usage;
  usage.input = input;
  usage.output = output;
  usage.cache_read = whole_number_at(body, "/usage/cache_read_input_tokens");
  if (!usage.cache_read) usage.cache_read = whole_number_at(body, "/usage/prompt_tokens_details/cached_tokens");
  if (!usage.cache_read) usage.cache_read = whole_number_at(body, "/usage/input_tokens_details/cached_tokens");
  usage.cache_write = whole_number_at(body, "/usage/cache_creation_input_tokens");
  const json::json_pointer credits("/usage/credits");
  if (body.is_object() && body.contains(credits) && body[credits].is_number()) {
    usage.credits = body[credits].get<double>();
  }
  usage.elapsed_ms = elapsed;
  usage.cost = pricing::estimate_cost(provider, model, usage.input, usage.output, usage.cache_read, usage.cache_write);
  return usage;
}

}  // namespace chat::runner
