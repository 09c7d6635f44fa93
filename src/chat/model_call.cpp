#include "chat/model_call.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/llm_client.hpp"
#include "base/json_input.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "chat/cache_control.hpp"
#include "chat/streaming.hpp"
#include "config/json_writer.hpp"
#include "config/llm_catalog.hpp"
#include "net/ai_chat.hpp"
#include "net/http_client.hpp"
#include "net/http_errors.hpp"

namespace chat::runner {

namespace {

using nlohmann::json;
using streaming::Protocol;

// An error answer's body is read only this far: enough for its message.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

bool cancelled(const ModelCallInput& in) { return in.stop.stop_requested(); }

using agent::llm_client::FailureKind;

struct Attempt {
  std::optional<agent::types::LlmResponse> reply;
  bool streamed = true;  // false: the service answered with one plain reply
  std::string failure;
  FailureKind kind = FailureKind::BadReply;
  bool cancelled = false;
};

Attempt stream_once(const ModelCallInput& in, const TextShown& on_text, std::string& shown) {
  const model::ChatLlmConfig& llm = *in.llm;
  Attempt out;
  const auto wire = config::llm_catalog::wire_of(llm.provider);
  if (wire == config::llm_catalog::Wire::ClaudeMessages || wire == config::llm_catalog::Wire::Gemini) {
    out.failure = fmt::format("Chat streaming is not supported for provider {}", llm.provider);
    out.kind = FailureKind::BadRequest;
    return out;
  }
  const Protocol protocol = wire == config::llm_catalog::Wire::Responses ? Protocol::Responses : Protocol::ChatCompletions;
  // Where the messages go into the body as they are (no cache marks among
  // them), the body is made without them and they are written in its text:
  // a long conversation's messages are not copied once more.
  static const std::vector<json> kNoMessages;
  const bool messages_as_they_are = protocol == Protocol::ChatCompletions &&
                                    cache_control::family_from_provider(llm.provider) !=
                                        cache_control::ProviderFamily::Anthropic;
  json body = streaming::build_streaming_body(messages_as_they_are ? kNoMessages : *in.messages, *in.tools, llm.model,
                                              llm.provider, protocol, llm.service_tier, llm.openrouter_route);
  cache_control::apply(llm.provider, in.session_id, body);

  net::HttpRequest http;
  http.method = "POST";
  http.url = ai_chat::build_chat_url(llm.endpoint, llm.provider, llm.model);
  http.headers.push_back({"Content-Type", "application/json"});
  for (auto& header : ai_chat::key_headers(llm.provider, llm.api_key)) http.headers.push_back(std::move(header));
  if (messages_as_they_are) {
    http.body = body_text_with_messages(body, *in.messages);
  } else {
    config::json::append_library_compact(http.body, body);
  }
  http.timeout = in.limits.overall;
  http.idle_timeout = in.limits.idle;
  http.clock = in.clock;
  http.stop = in.stop;

  std::uint16_t status = 0;
  bool plain = false;  // a JSON answer in place of events
  std::string error_body;
  streaming::SseBuffer pending;
  streaming::StreamAccumulator accumulator;
  bool finished = false;  // "[DONE]" seen
  std::optional<std::string> stream_failure;

  http.on_head = [&](const net::HttpResponseHead& head) {
    status = head.status;
    auto type = net::header_value(head.headers, "content-type");
    plain = type && unicode_text::ascii_lower(*type).starts_with("application/json");
  };
  http.on_body = [&](std::string_view bytes) -> bool {
    if (plain && status >= 200 && status <= 299) {
      error_body.append(bytes);  // the client's body cap bounds it
      return true;
    }
    if (status < 200 || status > 299) {
      error_body.append(bytes.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
      return error_body.size() < kMaxErrorBody;
    }
    if (cancelled(in)) {
      out.cancelled = true;
      return false;
    }
    streaming::SseBatch batch = streaming::parse_sse_bytes(pending, bytes);
    for (const auto& event : batch.events) {
      if (unicode_text::trim(event.data) == "[DONE]") {
        finished = true;
        return false;
      }
      auto data = json_input::parse(event.data, json_input::kServiceReply);
      if (!data) {
        stream_failure = fmt::format("Chat streaming JSON parse failed: {}", logging::bounded(event.data, 200));
        return false;
      }
      std::optional<std::string> text = protocol == Protocol::Responses
                                            ? accumulator.apply_responses_event(*data)
                                            : accumulator.apply_chat_completion_chunk(*data);
      if (text && *text != shown) {
        shown = *text;
        if (on_text) on_text(shown);
      }
    }
    if (batch.error) {
      stream_failure = *batch.error;
      return false;
    }
    return true;
  };

  auto sent = net::get_http_client_for_provider(llm.provider).send(http);
  if (out.cancelled || cancelled(in)) {
    out.cancelled = true;
    return out;
  }
  if (stream_failure) {
    out.failure = std::move(*stream_failure);
    return out;
  }
  if (!sent && !finished) {
    std::string cause = net::strip_url_from_error(sent.error().message);
    if (sent.error().kind == net::HttpError::Kind::Cancelled) {
      out.cancelled = true;
    } else if (status != 0) {
      out.failure = fmt::format("Chat streaming read failed: {}", cause);
      out.kind = sent.error().kind == net::HttpError::Kind::Timeout ? FailureKind::TimedOut : FailureKind::CutBody;
    } else {
      out.failure = fmt::format("Chat streaming request failed: {}", cause);
      out.kind = agent::llm_client::transport_failure_kind(sent.error());
    }
    return out;
  }
  if (status < 200 || status > 299) {
    out.failure = fmt::format("API error {}: {}", net::status_line(status),
                              streaming::sanitize_stream_error_text(error_body));
    out.kind = agent::llm_client::classify_error_answer(llm.provider, status, error_body, std::nullopt).kind;
    return out;
  }
  if (plain) {
    // A service that ignores "stream" answers as a plain request would.
    auto parsed = json_input::parse(error_body, json_input::kServiceReply);
    if (!parsed) {
      out.failure = "Chat streaming JSON parse failed: the plain answer is not JSON";
      return out;
    }
    out.reply = agent::types::LlmResponse{llm.provider, std::move(*parsed)};
    out.streamed = false;
    return out;
  }
  auto reply = std::move(accumulator).into_llm_response(protocol, llm.provider);
  if (!reply) {
    out.failure = reply.error();
    return out;
  }
  out.reply = std::move(*reply);
  return out;
}

}  // namespace

std::string body_text_with_messages(const json& body, const std::vector<json>& messages) {
  using config::json::append_library_compact;
  std::string out = "{";
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it != body.begin()) out += ',';
    append_library_compact(out, json(it.key()));
    out += ':';
    if (it.key() != "messages") {
      append_library_compact(out, it.value());
      continue;
    }
    out += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i != 0) out += ',';
      append_library_compact(out, messages[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::expected<ModelCallReply, ModelCallFailure> call_model(const ModelCallInput& in, const TextShown& on_text) {
  // Judged as the request is about to go: the turn's tools may have run long.
  if (in.premise) {
    if (auto why = in.premise->withdrawn()) {
      logging::info("[Chat] model call not sent: what the turn began under was taken back");
      return std::unexpected(ModelCallFailure{std::move(*why), false, std::nullopt, FailureKind::Withdrawn});
    }
  }
  std::string shown;
  Attempt streamed = stream_once(in, on_text, shown);
  if (streamed.reply) return ModelCallReply{std::move(*streamed.reply), streamed.streamed};
  std::optional<std::string> shown_text;
  if (!shown.empty()) shown_text = shown;
  if (streamed.cancelled) {
    logging::info("[Chat] model call stopped by the user");
    return std::unexpected(ModelCallFailure{"cancelled", true, shown_text, FailureKind::Cancelled});
  }
  if (shown_text) {
    logging::warn("[Chat] streaming failed after visible output: {}", streamed.failure);
    return std::unexpected(ModelCallFailure{streamed.failure, false, shown_text, streamed.kind});
  }
  logging::info("[Chat] streaming unavailable before first delta, falling back: {}", streamed.failure);

  const model::ChatLlmConfig& llm = *in.llm;
  agent::llm_client::LlmRequest request = agent::llm_client::request_to(llm);
  request.messages = in.messages;
  request.tools = in.tools;
  agent::llm_client::CallEnv env;
  env.clock = in.clock;
  env.jitter = in.jitter;
  env.profile = agent::types::AgentRunProfile::AssistantChat;
  env.stop = in.stop;
  env.premise = in.premise;
  auto reply = agent::llm_client::call_with_retry(request, nullptr, env);
  if (reply) return ModelCallReply{std::move(*reply), false};
  if (cancelled(in)) return std::unexpected(ModelCallFailure{"cancelled", true, std::nullopt, FailureKind::Cancelled});
  logging::warn("[Chat] LLM call failed: {}", reply.error().message);
  return std::unexpected(ModelCallFailure{reply.error().message, false, std::nullopt, reply.error().kind});
}

}  // namespace chat::runner
