#include "asr/cloud/openai_realtime_asr.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/connection_closed.hpp"
#include "asr/cloud/json_record.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/ws_session.hpp"
#include "asr/language.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/digest.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/url.hpp"

using localized::fill_placeholder;

namespace asr::cloud::openai_realtime_asr {

namespace {

using ws_proxy::WsMessage;

const ws_session::OpenTexts kOpenTexts{
    .endpoint_invalid = {"OpenAI Realtime WebSocket endpoint 无效: {}", "Invalid OpenAI Realtime WebSocket endpoint"},
    .endpoint_missing_host = {"OpenAI Realtime WebSocket endpoint 缺少 host",
                              "OpenAI Realtime WebSocket endpoint is missing a host"},
    .request_invalid = {"构建 OpenAI Realtime WebSocket 请求失败: {}",
                        "Failed to build OpenAI Realtime WebSocket request"},
    .connect_timeout = {"OpenAI Realtime ASR 连接超时，请检查网络", "OpenAI Realtime ASR connection timed out"},
    .connect_failed = {"OpenAI Realtime ASR 连接失败: {}", "OpenAI Realtime ASR connection failed"},
    .handshake_status = {"OpenAI Realtime ASR 连接失败: HTTP {}", "OpenAI Realtime ASR connection failed"},
};
constexpr MessagePair kCreatedTimeout{"OpenAI Realtime ASR 会话初始化超时", "OpenAI Realtime ASR session setup timed out"};
constexpr MessagePair kUpdateSendTimeout{"OpenAI Realtime ASR 发送会话配置超时",
                                         "OpenAI Realtime ASR session update timed out"};
constexpr MessagePair kUpdateSendFailed{"OpenAI Realtime ASR 发送会话配置失败: {}",
                                        "Failed to send OpenAI Realtime ASR session update"};
constexpr MessagePair kUpdatedTimeout{"OpenAI Realtime ASR 等待会话配置确认超时",
                                      "OpenAI Realtime ASR session update timed out"};
constexpr MessagePair kClosedWhileConnecting{"OpenAI Realtime ASR 连接被关闭: {}",
                                             "OpenAI Realtime ASR connection closed"};
constexpr MessagePair kEndedWhileConnecting{"OpenAI Realtime ASR 连接已关闭", "OpenAI Realtime ASR connection closed"};
constexpr MessagePair kWsError{"OpenAI Realtime ASR WebSocket 错误: {}", "OpenAI Realtime ASR WebSocket error"};
constexpr MessagePair kParseFailed{"解析 OpenAI Realtime ASR 响应失败: {}",
                                   "Failed to parse OpenAI Realtime ASR response"};
constexpr MessagePair kSendTimeout{"OpenAI Realtime ASR 发送消息超时", "OpenAI Realtime ASR message send timed out"};
constexpr MessagePair kSendFailed{"OpenAI Realtime ASR 发送消息失败: {}", "Failed to send OpenAI Realtime ASR message"};
const ws_session::StreamTexts kStreamTexts{
    .log_tag = "[OpenAIRealtimeASR]",
    .service_name = kServiceName,
    .read_timeout = {"OpenAI Realtime ASR 读取结果超时", "OpenAI Realtime ASR response timed out"},
    .transport = kWsError,
    .warn_on_connection_end = false,
};

constexpr std::string_view kTranscriptionIntent = "transcription";
constexpr std::string_view kDeltaEvent = "conversation.item.input_audio_transcription.delta";
constexpr std::string_view kCompletedEvent = "conversation.item.input_audio_transcription.completed";
constexpr std::string_view kQuietEvents[] = {"session.created", "session.updated", "input_audio_buffer.cleared",
                                             "input_audio_buffer.committed"};

constexpr std::string_view kEventFields[] = {"type", "transcript", "delta", "error"};
constexpr std::string_view kErrorFields[] = {"type", "code", "message", "param"};
constexpr json_record::Shape kEventShape{"struct ServerEvent", kEventFields};
constexpr json_record::Shape kErrorShape{"struct ServerError", kErrorFields};

Result<ServerError> read_server_error(const nlohmann::json& value) {
  auto object = json_record::as_object(value, kErrorShape);
  if (!object) return fail(object.error());
  ServerError error;
  auto texts = json_record::read_optional_strings(
      *object, kErrorShape,
      {{"type", &error.type}, {"code", &error.code}, {"message", &error.message}, {"param", &error.param}});
  if (!texts) return fail(texts.error());
  return error;
}

}  // namespace

std::string build_openai_realtime_url(std::string_view endpoint) {
  std::string text = to_websocket_schemes(trim_trailing_slashes(endpoint));
  if (auto parts = net::url::parse(text)) {
    net::url::QueryPairs kept;
    for (auto& pair : net::url::form_decode(parts->query.value_or(""))) {
      if (pair.first != "model" && pair.first != "intent") kept.push_back(std::move(pair));
    }
    kept.emplace_back("intent", kTranscriptionIntent);
    if (auto url = net::url::with_query(text, net::url::form_encode(kept))) return *url;
  }
  if (text.find("intent=") != std::string::npos) return text;
  return fmt::format("{}{}intent={}", text, text.find('?') != std::string::npos ? "&" : "?", kTranscriptionIntent);
}

Result<ws_proxy::WsRequest> build_openai_realtime_connect_request(std::string_view url, std::string_view api_key) {
  return ws_session::build_request(url, {{"Authorization", fmt::format("Bearer {}", api_key)}}, kOpenTexts);
}

std::string build_session_update(std::string_view model, const std::optional<std::string>& language) {
  nlohmann::ordered_json transcription;
  transcription["model"] = trimmed_or(model, kDefaultModel);
  if (auto code = language::primary_language_code(language)) transcription["language"] = *code;
  nlohmann::ordered_json input;
  input["format"] = nlohmann::ordered_json{{"type", "audio/pcm"}, {"rate", kServiceSampleRate}};
  input["transcription"] = std::move(transcription);
  input["turn_detection"] = nullptr;
  nlohmann::ordered_json session;
  session["type"] = "transcription";
  session["audio"] = nlohmann::ordered_json{{"input", std::move(input)}};
  nlohmann::ordered_json event;
  event["type"] = "session.update";
  event["session"] = std::move(session);
  return event.dump();
}

Result<ServerEvent> parse_server_event(std::string_view text) {
  const json_record::Shape shapes[] = {kEventShape, kErrorShape};
  auto parsed = [&]() -> Result<ServerEvent> {
    auto value = json_record::parse(text, shapes);
    if (!value) return fail(value.error());
    auto object = json_record::as_object(*value, kEventShape);
    if (!object) return fail(object.error());
    ServerEvent event;
    auto type = json_record::optional_string(*object, "type", kEventShape);
    if (!type) return fail(type.error());
    if (!*type) return fail("missing field `type`");
    event.type = std::move(**type);
    auto texts = json_record::read_optional_strings(*object, kEventShape,
                                                    {{"transcript", &event.transcript}, {"delta", &event.delta}});
    if (!texts) return fail(texts.error());
    if (auto it = object->find("error"); it != object->end() && !it->is_null()) {
      auto error = read_server_error(*it);
      if (!error) return fail(error.error());
      event.error = std::move(*error);
    }
    return event;
  }();
  if (!parsed) return simplified_error(kParseFailed, parsed.error());
  return parsed;
}

std::string format_server_error(const std::optional<ServerError>& error) {
  constexpr std::string_view kUnknown = "unknown error";
  if (!error) return std::string(kUnknown);
  std::string text;
  auto add = [&](const std::optional<std::string>& part, std::string_view form) {
    if (!part || unicode_text::trim(*part).empty()) return;
    if (!text.empty()) text += ": ";
    text += fill_placeholder(form, *part);
  };
  add(error->code, "{}");
  add(error->type, "{}");
  add(error->message, "{}");
  add(error->param, "param={}");
  return text.empty() ? std::string(kUnknown) : text;
}

std::string close_reason(const std::optional<ws_proxy::CloseFrame>& frame) {
  if (frame) {
    std::string_view reason = unicode_text::trim(frame->reason);
    if (!reason.empty()) return std::string(reason);
  }
  return "connection closed";
}

std::optional<AsrEvent> handle_server_event(OpenAiRealtimeTranscript& t, const ServerEvent& event) {
  if (event.type == "error") {
    t.closed = true;
    return AsrEvent::error(format_server_error(event.error));
  }
  if (event.type == kDeltaEvent) {
    std::string piece = event.delta ? *event.delta : event.transcript.value_or("");
    if (unicode_text::trim(piece).empty()) return std::nullopt;
    t.delta_text += piece;
    return AsrEvent::partial(t.delta_text, unicode_text::count_chars(t.completed_text));
  }
  if (event.type == kCompletedEvent) {
    t.completed_text += event.transcript ? *event.transcript : std::exchange(t.delta_text, {});
    t.closed = true;
    return AsrEvent::final_text(std::string(unicode_text::trim(t.completed_text)));
  }
  if (std::find(std::begin(kQuietEvents), std::end(kQuietEvents), event.type) == std::end(kQuietEvents)) {
    logging::debug("[OpenAIRealtimeASR] Ignoring server event: {}", event.type);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the session

SpeechResult<std::unique_ptr<OpenAiRealtimeAsrStream>> OpenAiRealtimeAsrStream::connect(const CloudServices& cloud,
                                                                                  std::string_view api_key,
                                                                                  std::string_view endpoint,
                                                                                  std::string_view model,
                                                                                  std::optional<std::string> language,
                                                                                  std::stop_token stop) {
  // One trailing "/" goes here; the URL builder drops the rest.
  std::string base(unicode_text::trim(endpoint));
  if (base.ends_with('/')) base.pop_back();
  if (base.empty()) base = cloud.endpoints.openai_realtime_ws;
  std::string model_used = trimmed_or(model, kDefaultModel);
  auto request = build_openai_realtime_connect_request(build_openai_realtime_url(base), api_key);
  if (!request) return speech_failed(SpeechFailure::Kind::Provider, std::move(request.error()));
  logging::info("[OpenAIRealtimeASR] Connecting to OpenAI realtime transcription endpoint");
  auto ws = ws_session::open(cloud, *request, kOpenTexts, stop);
  if (!ws) return std::unexpected(std::move(ws.error()));
  auto stream = std::make_unique<OpenAiRealtimeAsrStream>(std::move(*ws));
  rt::Clock& clock = stream->ws_->clock();
  if (auto created = stream->wait_for_event("session.created", clock.now() + kSetupWait, kCreatedTimeout, stop);
      !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto sent = ws_session::send(*stream->ws_, WsMessage::text(build_session_update(model_used, language)),
                               kUpdateSendTimeout, kUpdateSendFailed);
  if (!sent) return speech_failed(SpeechFailure::Kind::Network, std::move(sent.error()));
  if (auto updated = stream->wait_for_event("session.updated", clock.now() + kSetupWait, kUpdatedTimeout, stop);
      !updated) {
    return std::unexpected(std::move(updated.error()));
  }
  logging::info("[OpenAIRealtimeASR] Session configured with transcription model: {}", model_used);
  return stream;
}

OpenAiRealtimeAsrStream::OpenAiRealtimeAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws) : ws_(std::move(ws)) {}
OpenAiRealtimeAsrStream::~OpenAiRealtimeAsrStream() = default;

SpeechResult<void> OpenAiRealtimeAsrStream::wait_for_event(std::string_view type, rt::TimePoint deadline,
                                                           const MessagePair& timed_out, std::stop_token stop) {
  using Kind = SpeechFailure::Kind;
  while (true) {
    auto incoming = ws_session::read_incoming_until(*ws_, stop, deadline);
    if (!incoming) {
      switch (incoming.error().kind) {
        case ws_session::ReadFailure::Kind::Stopped: return speech_failed(Kind::Provider, std::string(kStoppedMessage));
        case ws_session::ReadFailure::Kind::TimedOut: return speech_failed(Kind::TimedOut, simplified_error_or(timed_out));
        case ws_session::ReadFailure::Kind::Transport:
          return speech_failed(Kind::Network, simplified_error(kWsError, incoming.error().message));
      }
    }
    switch (incoming->kind) {
      // Closed before the session exists: told to the user as the connection failing.
      case ws_session::Incoming::Kind::Close:
        return speech_failed(Kind::Network, simplified_error(kClosedWhileConnecting, close_reason(incoming->close)));
      case ws_session::Incoming::Kind::End: return speech_failed(Kind::Network, simplified_error_or(kEndedWhileConnecting));
      case ws_session::Incoming::Kind::Text: {
        auto event = parse_server_event(incoming->text);
        if (!event) return speech_failed(Kind::Provider, std::move(event.error()));
        if (event->type == type) return {};
        if (event->type == "error") {
          return speech_failed(Kind::Provider, fill_placeholder(kSetupErrorTemplate, format_server_error(event->error)));
        }
        logging::debug("[OpenAIRealtimeASR] Ignoring setup event: {}", event->type);
        break;
      }
    }
  }
}

Status OpenAiRealtimeAsrStream::send_client_event(std::string json) {
  return ws_session::send(*ws_, WsMessage::text(std::move(json)), kSendTimeout, kSendFailed);
}

Status OpenAiRealtimeAsrStream::send_audio(std::span<const std::int16_t> samples) {
  if (transcript_.closed) return fail(std::string(kStreamClosed));
  if (samples.empty()) return {};
  auto resampled = audio_utils::resample_audio(samples, 16000, kServiceSampleRate);
  nlohmann::ordered_json event;
  event["type"] = "input_audio_buffer.append";
  event["audio"] = digest::base64(pcm16_le_bytes(resampled));
  if (auto sent = send_client_event(event.dump()); !sent) return sent;
  audio_sent_ = true;
  return {};
}

Status OpenAiRealtimeAsrStream::flush() {
  if (transcript_.closed || !audio_sent_) return {};
  return send_client_event(R"({"type":"input_audio_buffer.commit"})");
}

Result<AsrEvent> OpenAiRealtimeAsrStream::next_event(std::stop_token stop) {
  while (true) {
    if (transcript_.closed) return AsrEvent::error(connection_closed_message(kServiceName));
    auto step = ws_session::next_text(*ws_, stop, kStreamTexts, transcript_.closed);
    auto* text = std::get_if<std::string>(&step);
    if (!text) return std::move(std::get<Result<AsrEvent>>(step));
    auto event = parse_server_event(*text);
    if (!event) return ws_session::failure_event(kStreamTexts, event.error());
    if (auto out = handle_server_event(transcript_, *event)) return std::move(*out);
  }
}

Status OpenAiRealtimeAsrStream::close() {
  if (transcript_.closed) return {};
  ws_session::close_quietly(*ws_);
  transcript_.closed = true;
  return {};
}

}  // namespace asr::cloud::openai_realtime_asr
