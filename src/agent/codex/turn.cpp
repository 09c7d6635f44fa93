#include "agent/codex/turn.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agent/evidence.hpp"
#include "agent/run_persist.hpp"
#include "base/build_info.hpp"
#include "base/edition.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "config/text.hpp"
#include "net/deadline.hpp"

namespace agent::codex_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace text = config::text;

constexpr std::string_view kDeliveryRule =
    "- When you need to deliver body text to the current app, prefer returning the final body text directly. Routine "
    "success does not need an extra respond call; when actions are complete and there is no more body text, finish "
    "directly. For destructive actions, impossible requests, or anything requiring manual user confirmation, call "
    "respond(mode=\"notify\", severity=\"warning\").";
constexpr std::string_view kBridgeParagraph =
    "- This turn runs in Plinva controlled Codex app-server bridge mode.\n"
    "- Use only the dynamic tools provided by Plinva to complete desktop assistant tasks.\n"
    "- Do not rely on Codex native file editing, shell, MCP, or plugin capabilities; those capabilities are rejected "
    "when not authorized.";
constexpr std::string_view kNativeParagraph =
    "- This turn runs in Plinva internal Codex NativePower mode.\n"
    "- Codex native shell may be used for system-level desktop actions, such as locking the screen, sleeping, opening "
    "apps, and checking system status.\n"
    "- Prefer Codex native shell for system-level actions; Plinva dynamic tools remain available for in-product "
    "capabilities and necessary desktop assistance.\n"
    "- Codex plugins/MCP are still not enabled; do not rely on external plugin capabilities.";
constexpr std::string_view kClipboardCallId = "codex-generated-image-clipboard";
// The trace's note on a request of the agent that the bridge refuses.
constexpr std::string_view kRefusedRequestText =
    edition::text("桥接策略不允许此请求", "Request is not allowed by Quenlark bridge policy.");

std::string path_text(const fs::path& p) { return unicode_text::sanitize_utf8(p.string()); }

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json& v, const char* key) {
  const json* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string item_id(const json* id) { return id && id->is_string() ? id->get<std::string>() : std::string("assistant"); }

std::uint64_t ms_since(rt::TimePoint start, rt::Clock& clock) {
  auto d = clock.now() - start;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The last image of a turn that ends with nothing else to say becomes its
// answer, through the clipboard tool. An image that fails the trust test or
// cannot be staged privately is not handed on; the user is warned instead.
std::pair<std::string, types::OutputMode> deliver_generated_image(CodexToolBridge& bridge, const fs::path& image,
                                                                  std::vector<LocalGeneratedOutput>& outputs) {
  const fs::path config_dir = bridge.run().context ? bridge.run().context->data_dir : fs::path();
  auto staged = copy_generated_image_to_app_tmp(config_dir, image);
  if (!staged) {
    logging::warn("[CodexRuntime] Failed to copy generated image into app tmp dir: {}", staged.error());
    bridge.emit(types::event::ToolError{std::string(kClipboardCallId), staged.error()});
    return {std::string(edition::text("图片已生成，但未通过安全检查，未交付。请查看此记录的详情。",
                                      "The image failed the safety check and was not delivered")),
            types::OutputMode::NotifyWarning};
  }
  std::optional<LocalGeneratedOutput> record;
  if (auto d = describe_local_generated_output(*staged, false)) {
    record = std::move(*d);
    record->answer_image = true;
  } else {
    logging::warn("[CodexRuntime] Generated image history metadata unavailable: {}", d.error());
  }
  types::ToolCall call;
  call.id = std::string(kClipboardCallId);
  call.name = "clipboard";
  call.arguments = json{{"action", "write_file"}, {"path", path_text(*staged)}};
  Result<types::ToolResult> result = fail("Unknown tool: clipboard");
  if (bridge.run().registry && bridge.run().context) {
    result = bridge.run().registry->execute("clipboard", *call.arguments, *bridge.run().context);
  }
  std::pair<std::string, types::OutputMode> answer;
  bridge.usage.tool_calls += 1;
  if (result) {
    bridge.tool_executions.push_back(run_persist::tool_execution_trace_success(std::nullopt, call, *result));
    bridge.usage.tool_duration_ms += result->duration_ms;
    bridge.emit(types::event::ToolResult{call.id, result->title, result->preview, result->truncated,
                                         result->duration_ms});
    answer = {std::string(edition::text("图片已生成并复制到剪贴板", "The image was generated and copied to the clipboard")),
              types::OutputMode::Notify};
    if (record) record->delivered = record->clipboard_copied = true;
  } else {
    bridge.tool_executions.push_back(run_persist::tool_execution_trace_error(std::nullopt, call, result.error()));
    logging::warn("[CodexRuntime] Failed to copy generated image to clipboard: {}", result.error());
    bridge.emit(types::event::ToolError{call.id, result.error()});
    answer = {std::string(edition::text("图片已生成，但无法复制到剪贴板。请查看此记录的详情或重试。",
                                        "The image was made but not copied. See details or retry")),
              types::OutputMode::NotifyWarning};
    if (record) record->delivered = true;
  }
  if (record) outputs.push_back(std::move(*record));
  return answer;
}

// The user's reason of each kind; NoCodex is discovery's.
struct ReasonRow {
  TurnFailureKind kind;
  std::string_view reason;
};
constexpr std::array<ReasonRow, 10> kReasonRows{{
    {TurnFailureKind::Cancelled, kCancelledText},
    {TurnFailureKind::StartFailed, kStartFailedText},
    {TurnFailureKind::Failed, kTurnFailedText},
    {TurnFailureKind::TimedOut, kTimeoutText},
    {TurnFailureKind::Exited, kExitedText},
    {TurnFailureKind::NoReply, kNoReplyText},
    {TurnFailureKind::SignInNeeded, kSignInNeededText},
    {TurnFailureKind::UsageLimit, kUsageLimitText},
    {TurnFailureKind::OverallLimit, kOverallLimitText},
    {TurnFailureKind::Flooded, kFloodText},
}};

std::unexpected<TurnFailure> failure(TurnFailureKind kind, std::string detail) {
  return std::unexpected(TurnFailure{kind, CodexDiscoveryFailureKind::NotFound, std::move(detail)});
}

// A failed call of the client: how the runtime ended its wait, else a
// broken exchange.
std::unexpected<TurnFailure> client_failure(const CodexAppServerClient& client, std::string detail) {
  using End = CodexAppServerClient::WaitEnd;
  switch (client.wait_end()) {
    case End::TimedOut: return failure(TurnFailureKind::TimedOut, std::move(detail));
    case End::Exited: return failure(TurnFailureKind::Exited, std::move(detail));
    case End::Flooded: return failure(TurnFailureKind::Flooded, std::move(detail));
    // The cancel's, or the overall limit's: the driver tells which.
    case End::Interrupted: return failure(TurnFailureKind::Cancelled, std::move(detail));
    case End::None: break;
  }
  return failure(TurnFailureKind::Failed, std::move(detail));
}

}  // namespace

std::string_view turn_failure_reason(const TurnFailure& f) {
  if (f.kind == TurnFailureKind::NoCodex) return failure_kind_message(f.discovery);
  for (const auto& row : kReasonRows) {
    if (row.kind == f.kind) return row.reason;
  }
  return kTurnFailedText;
}

std::vector<std::string_view> codex_turn_failure_reasons() {
  std::vector<std::string_view> reasons;
  for (const auto& row : kReasonRows) reasons.push_back(row.reason);
  for (std::string_view m : failure_kind_messages()) reasons.push_back(m);
  return reasons;
}

TurnFailureKind agent_turn_failure_kind(const json& turn_error) {
  const json* info = member(turn_error, "codexErrorInfo");
  if (!info) return TurnFailureKind::Failed;
  std::string name;
  std::optional<std::int64_t> status;
  if (info->is_string()) {
    name = info->get<std::string>();
  } else if (info->is_object() && info->size() == 1) {
    // A name with its details: {"httpConnectionFailed": {"httpStatusCode": 401}}.
    name = info->begin().key();
    if (const json* code = member(info->begin().value(), "httpStatusCode"); code && code->is_number_integer()) {
      status = code->get<std::int64_t>();
    }
  }
  if (name == "unauthorized" || status == 401) return TurnFailureKind::SignInNeeded;
  if (name == "usageLimitExceeded" || status == 429) return TurnFailureKind::UsageLimit;
  return TurnFailureKind::Failed;
}

bool native_mode_allowed() { return build_info::current_flavor().value == build_info::BuildFlavor::Internal; }

void TurnTexts::remember(const std::string& id) {
  if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
}

std::optional<std::string> TurnTexts::apply_delta(const std::string& id, std::string_view delta) {
  remember(id);
  texts[id] += delta;
  return latest();
}

std::optional<std::string> TurnTexts::latest() const {
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto t = texts.find(*it);
    if (t == texts.end()) continue;
    std::string_view trimmed = text::trim(t->second);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<TokenCounts> codex_token_usage_from_params(const json& params, std::string_view turn_id) {
  if (text_member(params, "turnId") != std::string(turn_id)) return std::nullopt;
  const json* usage = nullptr;
  if (const json* tu = member(params, "tokenUsage")) {
    usage = member(*tu, "last");
    if (!usage) usage = member(*tu, "total");
  }
  if (!usage) return std::nullopt;
  auto count = [&](std::initializer_list<const char*> keys) -> std::optional<std::uint64_t> {
    for (const char* k : keys) {
      const json* v = member(*usage, k);
      if (v && v->is_number_integer() && (v->is_number_unsigned() || v->get<std::int64_t>() >= 0)) {
        return v->get<std::uint64_t>();
      }
    }
    return std::nullopt;
  };
  auto in = count({"inputTokens", "input_tokens"});
  auto out = count({"outputTokens", "output_tokens"});
  auto cache = count({"cachedInputTokens", "cacheReadInputTokens", "cached_input_tokens", "cache_read_tokens"});
  if (!in && !out && !cache) return std::nullopt;
  return TokenCounts{in.value_or(0), out.value_or(0), cache.value_or(0)};
}

std::pair<std::string, types::OutputMode> route_terminal_text_after_visible_action(
    const types::VisibleActionEvidence& evidence, std::string text) {
  if (types::should_silence_terminal_text_after_visible_action(evidence, text)) {
    return {types::primary_result_text(evidence).value_or(std::string()), types::OutputMode::Notify};
  }
  return {std::move(text), types::OutputMode::PasteAtCursor};
}

TurnOutcome collect_turn_result(CodexAppServerClient& client, std::string_view thread_id, std::string_view turn_id,
                                CodexToolBridge& bridge, LocalCodexTurnObserver* observer) {
  TurnTexts texts;
  std::optional<std::string> last_emitted;  // the callback hears each change once
  std::vector<fs::path> images;
  while (true) {
    auto line = client.next_message_line(kTurnSilenceTimeout);
    if (!line) return client_failure(client, std::move(line.error()));
    auto message = parse_rpc_line(*line);
    if (!message) return failure(TurnFailureKind::Failed, std::move(message.error()));
    const json& m = *message;
    if (is_server_request(m)) {
      const std::string method = m["method"];
      static const json kNone;
      const json& params = m.contains("params") ? m["params"] : kNone;
      json result;
      if (method == "item/tool/call") {
        result = bridge.handle_tool_call(params, thread_id, turn_id);
      } else {
        bridge.push_codex_event(method, "server_request", std::nullopt, &params, nullptr, std::nullopt);
        result = fail_closed_request_result(method);
        bridge.push_codex_event(method, "client_response", 0, nullptr, &result,
                                std::string(kRefusedRequestText));
      }
      if (auto s = client.send_response(m["id"], result); !s) return client_failure(client, std::move(s.error()));
      continue;
    }
    const std::string method = text_member(m, "method").value_or("");
    static const json kNone;
    const json& params = member(m, "params") ? m["params"] : kNone;
    if (text_member(params, "threadId") != std::string(thread_id)) continue;
    bridge.push_codex_event(method, "server_notification", std::nullopt, &params, nullptr, std::nullopt);
    if (method == "thread/tokenUsage/updated") {
      if (auto c = codex_token_usage_from_params(params, turn_id)) {
        bridge.usage.input_tokens = c->input;
        bridge.usage.output_tokens = c->output;
        bridge.usage.cache_read_tokens = c->cache_read;
      }
      continue;
    }
    collect_generated_image_paths(params, images);
    if (method == "item/agentMessage/delta") {
      if (text_member(params, "turnId") != std::string(turn_id)) continue;
      const json* id = member(params, "itemId");
      if (!id) id = member(params, "id");
      auto delta = text_member(params, "delta");
      if (!delta || delta->empty()) continue;
      if (auto latest = texts.apply_delta(item_id(id), *delta); latest && latest != last_emitted) {
        last_emitted = latest;
        if (observer) observer->assistant_text(std::move(*latest));
      }
    } else if (method == "item/completed") {
      const json* item = member(params, "item");
      if (!item || text_member(*item, "type") != std::string("agentMessage")) continue;
      const json* id = member(*item, "id");
      if (!id) id = member(params, "itemId");
      auto t = text_member(*item, "text");
      if (!t) continue;
      std::string key = item_id(id);
      texts.remember(key);
      texts.texts[key] = *t;
    } else if (method == "turn/completed") {
      const json* turn = member(params, "turn");
      if (!turn || text_member(*turn, "id") != std::string(turn_id)) continue;
      if (text_member(*turn, "status") == std::string("failed")) {
        static const json kNoError;
        const json* error = member(*turn, "error");
        const json& e = error ? *error : kNoError;
        return failure(agent_turn_failure_kind(e),
                       text_member(e, "message").value_or(std::string("Codex app-server turn failed")));
      }
      if (const json* items = member(*turn, "items"); items && items->is_array()) {
        for (const auto& el : *items) {
          auto t = text_member(el, "text");
          if (text_member(el, "type") != std::string("agentMessage") || !t) continue;
          std::string key = item_id(member(el, "id"));
          texts.remember(key);
          texts.texts[key] = *t;
        }
      }
      break;
    }
  }

  // The end of the turn: choose the answer.
  const fs::path config_dir = bridge.run().context ? bridge.run().context->data_dir : fs::path();
  if (images.empty()) {
    if (auto latest = latest_codex_generated_image_for_thread(thread_id, config_dir)) {
      remember_generated_image_path(images, *latest);
    }
  }
  auto existing = existing_generated_image_paths(images);
  const auto& respond = bridge.respond_outcome;
  const bool respond_usable = respond && (!text::trim(respond->text).empty() || respond->bundle.has_value());
  auto latest = texts.latest();
  LocalCodexTurnResult out;
  const std::size_t keep = respond_usable || latest ? existing.size() : (existing.empty() ? 0 : existing.size() - 1);
  for (std::size_t i = 0; i < keep; ++i) {
    if (auto r = retain_generated_image_for_history(config_dir, existing[i])) {
      out.generated_outputs.push_back(std::move(*r));
    } else {
      logging::warn("[CodexRuntime] Failed to retain generated image for history: {}", r.error());
    }
  }
  if (respond_usable) {
    out.text = std::string(text::trim(respond->text));
    out.reply_bundle = respond->bundle;
    out.output_mode = respond->mode;
  } else if (latest) {
    std::tie(out.text, out.output_mode) = route_terminal_text_after_visible_action(bridge.visible_evidence, *latest);
  } else if (!existing.empty()) {
    std::tie(out.text, out.output_mode) = deliver_generated_image(bridge, existing.back(), out.generated_outputs);
  } else if (bridge.fallback_response) {
    out.text = bridge.fallback_response->text;
    out.reply_bundle = bridge.fallback_response->bundle;
    out.output_mode = bridge.fallback_response->mode;
  } else {
    return failure(TurnFailureKind::NoReply, std::string(kNoReplyText));
  }
  out.usage = bridge.usage;
  out.screenshot_paths = bridge.screenshot_paths;
  return out;
}

json build_local_codex_user_input(std::string_view user_text, const std::vector<types::ContextImage>& images,
                                  const fs::path& base_dir) {
  json items = json::array({json{{"type", "text"}, {"text", std::string(user_text)}}});
  for (const auto& image : images) {
    std::string path = image.path ? std::string(text::trim(*image.path)) : std::string();
    if (!path.empty()) {
      fs::path p(path);
      items.push_back(json{{"type", "localImage"}, {"path", path_text(p.is_absolute() ? p : base_dir / p)}});
      continue;
    }
    std::string data(text::trim(image.data_base64));
    if (!data.empty()) items.push_back(json{{"type", "image"}, {"url", "data:image/jpeg;base64," + data}});
  }
  return items;
}

json local_codex_thread_start_payload(bool native, const fs::path& base_dir, const LocalCodexModelSelection& selection,
                                      std::string_view instructions, json dynamic_tools) {
  json config = json::object();
  if (selection.reasoning_effort) config["model_reasoning_effort"] = *selection.reasoning_effort;
  json p = {{"model", selection.model},
            {"cwd", path_text(base_dir)},
            {"approvalPolicy", native ? "never" : "on-request"},
            {"sandbox", native ? "danger-full-access" : "read-only"},
            {"config", std::move(config)},
            {"serviceName", "Quenlark"},
            {"developerInstructions", fmt::format("{}\n\n{}\n\n{}\n{}", instructions, "# Local Codex Tool Bridge",
                                                  native ? kNativeParagraph : kBridgeParagraph, kDeliveryRule)},
            {"dynamicTools", std::move(dynamic_tools)},
            {"experimentalRawEvents", true},
            {"persistExtendedHistory", false}};
  if (selection.service_tier) p["serviceTier"] = *selection.service_tier;
  return p;
}

json local_codex_turn_start_payload(bool native, std::string_view thread_id, json input, const fs::path& base_dir,
                                    const LocalCodexModelSelection& selection) {
  json p = {{"threadId", std::string(thread_id)},
            {"input", std::move(input)},
            {"cwd", path_text(base_dir)},
            {"model", selection.model},
            {"approvalPolicy", native ? "never" : "on-request"},
            {"sandboxPolicy", native ? json{{"type", "dangerFullAccess"}}
                                     : json{{"type", "readOnly"}, {"networkAccess", false}}}};
  if (selection.reasoning_effort) p["effort"] = *selection.reasoning_effort;
  if (selection.service_tier) p["serviceTier"] = *selection.service_tier;
  return p;
}

TurnOutcome run_local_codex_turn(const LocalCodexTurnRequest& request, LocalCodexTraces traces) {
  auto cancelled = [&] { return request.bridge.cancel.stop_requested(); };
  const auto stopped = [] { return failure(TurnFailureKind::Cancelled, std::string(kCancelledText)); };
  if (cancelled()) return stopped();
  DiscoveryEnv discovery = request.discovery;
  discovery.cancel = request.bridge.cancel;
  auto found = find_codex_command_detailed_in_candidates(discovery);
  if (cancelled()) return stopped();
  if (!found) {
    return std::unexpected(TurnFailure{TurnFailureKind::NoCodex, found.error().kind, std::move(found.error().message)});
  }
  SpawnOptions options;
  options.auth_mode = request.auth_mode;
  options.base_dir = request.base_dir;
  options.proxy = request.proxy;
  options.auto_proxy_candidates = request.auto_proxy_candidates;
  options.clock = request.bridge.clock;
  options.cancel = request.bridge.cancel;
  auto spawned = CodexAppServerClient::spawn(found->command.string(), options);
  if (!spawned) {
    logging::warn("[CodexRuntime] Failed to start app-server: {}", spawned.error());
    return failure(TurnFailureKind::StartFailed, std::move(spawned.error()));
  }
  CodexAppServerClient& client = **spawned;
  rt::Clock& clock = client.clock();
  // The silence limits bound each wait; this bounds the whole turn.
  std::atomic<bool> overall_passed{false};
  net::DeadlineWatch overall(clock, clock.now() + request.overall_limit, [&client, &overall_passed] {
    overall_passed = true;
    client.interrupt(std::string(kOverallLimitText));
  });

  CodexToolBridge bridge(request.bridge);
  const LocalCodexModelSelection selection = select_local_codex_model(request.model_spec, request.effort_override);
  const bool native = native_mode_allowed();

  auto exchange = [&](const char* method, const json& params) -> Result<json> {
    bridge.push_codex_event(method, "client_request", std::nullopt, &params, nullptr, std::nullopt);
    const auto start = clock.now();
    auto r = client.request(method, params, kRequestTimeout);
    if (r) {
      bridge.push_codex_event(method, "client_response", ms_since(start, clock), nullptr, &*r, std::nullopt);
    } else {
      bridge.push_codex_event(method, "client_response", ms_since(start, clock), nullptr, nullptr, r.error());
    }
    return r;
  };

  auto turn = [&]() -> TurnOutcome {
    const json empty = json::object();
    bridge.push_codex_event("initialize", "client_request", std::nullopt, &empty, nullptr, std::nullopt);
    const auto start = clock.now();
    if (auto s = client.initialize(); !s) {
      bridge.push_codex_event("initialize", "client_response", ms_since(start, clock), nullptr, nullptr, s.error());
      return client_failure(client, std::move(s.error()));
    }
    const json ok = {{"ok", true}};
    bridge.push_codex_event("initialize", "client_response", ms_since(start, clock), nullptr, &ok, std::nullopt);
    json tools = request.bridge.registry ? dynamic_tool_specs(request.bridge.registry->definitions()) : json::array();
    auto thread = exchange("thread/start", local_codex_thread_start_payload(native, request.base_dir, selection,
                                                                            request.instructions, std::move(tools)));
    if (!thread) return client_failure(client, std::move(thread.error()));
    const json* thread_id = thread->is_object() && thread->contains("thread") ? member((*thread)["thread"], "id") : nullptr;
    if (!thread_id || !thread_id->is_string()) return failure(TurnFailureKind::Failed, std::string(kNoThreadIdText));
    const std::string tid = thread_id->get<std::string>();
    auto started = exchange("turn/start",
                            local_codex_turn_start_payload(
                                native, tid, build_local_codex_user_input(request.text, request.images, request.base_dir),
                                request.base_dir, selection));
    if (!started) return client_failure(client, std::move(started.error()));
    const json* turn_id = started->is_object() && started->contains("turn") ? member((*started)["turn"], "id") : nullptr;
    if (!turn_id || !turn_id->is_string()) return failure(TurnFailureKind::Failed, std::string(kNoTurnIdText));
    return collect_turn_result(client, tid, turn_id->get<std::string>(), bridge, request.observer);
  };
  TurnOutcome result = turn();

  if (traces.tool_executions) {
    for (auto& t : bridge.tool_executions) traces.tool_executions->push_back(std::move(t));
  }
  if (traces.codex_events) {
    for (auto& e : bridge.codex_events) traces.codex_events->push_back(std::move(e));
  }
  client.close();
  // A stopped turn is never an answer, whatever arrived before the stop.
  if (cancelled()) return stopped();
  if (!result) {
    // An interrupt that was no cancel was the overall limit's.
    if (result.error().kind == TurnFailureKind::Cancelled && overall_passed) {
      result.error().kind = TurnFailureKind::OverallLimit;
    }
    logging::warn("[CodexRuntime] Local Codex turn failed: {}", result.error().detail);
  }
  return result;
}

}  // namespace agent::codex_runtime
