#include "asr/cloud/aliyun_qwen_asr.hpp"

#include <fmt/core.h>

#include <array>
#include <nlohmann/json.hpp>

#include "asr/cloud/aliyun_errors.hpp"
#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/connect_failure.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/ws_io.hpp"
#include "asr/language.hpp"
#include "base/digest.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/random_id.hpp"
#include "config/asr_catalog.hpp"
#include "config/json_reader.hpp"
#include "config/record.hpp"
#include "net/http_errors.hpp"

using localized::localize_error_message;

namespace asr::cloud::aliyun_qwen_asr {

namespace record = config::record;
namespace ws = asr::cloud::ws_proxy;

const record::Record<Corpus>& describe(record::Tag<Corpus>) {
  return record::described<Corpus>("Corpus", [](auto& r) { r.field("text", &Corpus::text); });
}
const record::Record<InputAudioTranscription>& describe(record::Tag<InputAudioTranscription>) {
  return record::described<InputAudioTranscription>("InputAudioTranscription", [](auto& r) {
    r.field("language", &InputAudioTranscription::language).omit_if_absent();
    r.field("corpus", &InputAudioTranscription::corpus).omit_if_absent();
  });
}
const record::Record<TurnDetection>& describe(record::Tag<TurnDetection>) {
  return record::described<TurnDetection>("TurnDetection", [](auto& r) {
    r.field("silence_duration_ms", &TurnDetection::silence_duration_ms);
    r.field("threshold", &TurnDetection::threshold);
    r.field("type", &TurnDetection::type);
  });
}
const record::Record<SessionConfig>& describe(record::Tag<SessionConfig>) {
  return record::described<SessionConfig>("SessionConfig", [](auto& r) {
    r.field("modalities", &SessionConfig::modalities);
    r.field("input_audio_format", &SessionConfig::input_audio_format);
    r.field("sample_rate", &SessionConfig::sample_rate);
    r.field("input_audio_transcription", &SessionConfig::input_audio_transcription).omit_if_absent();
    r.field("turn_detection", &SessionConfig::turn_detection);
    r.field("heartbeat", &SessionConfig::heartbeat).omit_if_absent();
  });
}
const record::Record<ClientEvent>& describe(record::Tag<ClientEvent>) {
  return record::described<ClientEvent>("ClientEvent", [](auto& r) {
    r.field("event_id", &ClientEvent::event_id);
    r.field("type", &ClientEvent::type);
    r.field("session", &ClientEvent::session).omit_if_absent();
    r.field("audio", &ClientEvent::audio).omit_if_absent();
  });
}
const record::Record<ServerError>& describe(record::Tag<ServerError>) {
  return record::described<ServerError>("ServerError", [](auto& r) {
    r.field("type", &ServerError::type).or_default();
    r.field("code", &ServerError::code).or_default();
    r.field("message", &ServerError::message).or_default();
    r.field("param", &ServerError::param).or_default();
    r.field("event_id", &ServerError::event_id).or_default();
  });
}
const record::Record<ServerEvent>& describe(record::Tag<ServerEvent>) {
  return record::described<ServerEvent>("ServerEvent", [](auto& r) {
    r.field("type", &ServerEvent::type);
    r.field("event_id", &ServerEvent::event_id).or_default();
    r.field("error", &ServerEvent::error).or_default();
    r.field("transcript", &ServerEvent::transcript).or_default();
    r.field("item", &ServerEvent::item).or_default();
  });
}

namespace {

constexpr std::string_view kTag = "[AliyunASR]";
constexpr std::string_view kConnectFailed = "Connection failed. Check your network";
constexpr std::string_view kConnectTimedOut = "Connection timed out. Check your network";

ClientEvent event_of(std::string type) {
  return ClientEvent{"evt_" + random_id::uuid_v4(), std::move(type), {}, {}};
}

double seconds_since(rt::Clock& clock, rt::TimePoint t0) {
  return std::chrono::duration<double>(clock.now() - t0).count();
}

}  // namespace

// ---------------------------------------------------------------- models

AliyunRealtimeKind aliyun_realtime_kind_for_model(std::string_view model) {
  std::string_view m = unicode_text::trim(model);
  if (m == "fun-asr-realtime" || m.starts_with("fun-asr-realtime-")) return AliyunRealtimeKind::FunAsr;
  return AliyunRealtimeKind::Qwen;
}

std::string normalize_qwen_realtime_model(std::string_view model) {
  std::string_view m = unicode_text::trim(model);
  if (m.empty() || m == "qwen3-asr-flash") return "qwen3-asr-flash-realtime";
  return std::string(m);
}

// ---------------------------------------------------------------- protocol

ClientEvent session_update_event(const std::optional<std::string>& language_code,
                                 const std::optional<std::string>& corpus, bool server_vad) {
  ClientEvent event = event_of("session.update");
  SessionConfig session;
  InputAudioTranscription transcription;
  transcription.language = language_code;
  if (corpus && !corpus->empty()) transcription.corpus = Corpus{*corpus};
  session.input_audio_transcription = std::move(transcription);
  if (server_vad) session.turn_detection = TurnDetection{};
  session.heartbeat = true;
  event.session = std::move(session);
  return event;
}

ClientEvent append_event(std::span<const std::int16_t> samples) {
  ClientEvent event = event_of("input_audio_buffer.append");
  event.audio = digest::base64(pcm16_le_bytes(samples));
  return event;
}

ClientEvent commit_event() { return event_of("input_audio_buffer.commit"); }
ClientEvent finish_event() { return event_of("session.finish"); }

std::string serialize(const ClientEvent& event) { return record::to_compact(event); }

std::size_t session_update_corpus_chars_for_log(const ClientEvent& event) {
  if (!event.session || !event.session->input_audio_transcription ||
      !event.session->input_audio_transcription->corpus) {
    return 0;
  }
  return unicode_text::count_chars(event.session->input_audio_transcription->corpus->text);
}

Result<ServerEvent> parse_server_event(std::string_view text, std::string* strict_error) {
  auto strict = record::from_text<ServerEvent>(text);
  if (strict) return strict;
  if (strict_error) *strict_error = strict.error();
  auto parsed = json_input::parse(text, json_input::kServiceReply);
  if (parsed && parsed->is_object()) {
    const nlohmann::json& value = *parsed;
    auto type = value.find("type");
    if (type != value.end() && type->is_string()) {
      ServerEvent event;
      event.type = type->get<std::string>();
      if (auto id = value.find("event_id"); id != value.end() && id->is_string()) event.event_id = id->get<std::string>();
      if (auto t = value.find("transcript"); t != value.end() && t->is_string()) event.transcript = t->get<std::string>();
      if (auto item = value.find("item"); item != value.end()) event.item = config::json::from_library(*item);
      return event;
    }
  }
  return fail(fmt::format("Failed to parse server event: {}", strict.error()));
}

std::string summarize_server_event_for_log(std::string_view text) {
  auto value = json_input::parse(text, json_input::kServiceReply);
  if (!value) return fmt::format("type=unparseable bytes={}", text.size());
  std::string type = "unknown";
  if (value->is_object()) {
    if (auto t = value->find("type"); t != value->end() && t->is_string()) type = t->get<std::string>();
  }
  return fmt::format("type={} bytes={}", type, text.size());
}

// ---------------------------------------------------------------- the session

namespace {

// What a set-up wait looks for, and its texts.
struct SetupWait {
  std::string_view event;
  std::string_view done_line;
  std::string_view error_prefix;
  std::string_view ended_zh;
  std::string_view ended_en;
  std::string_view timeout_zh;
  std::string_view timeout_en;
};

constexpr SetupWait kSessionCreated{"session.created", "Session created", "Server error",
                                    "连接在会话建立前关闭", "Connection closed before the session was created",
                                    "会话初始化超时", "Aliyun ASR session setup timed out"};
constexpr SetupWait kSessionUpdated{"session.updated", "Session updated, ready for audio", "Session update error",
                                    "连接在会话更新前关闭", "Connection closed before the session was updated",
                                    "等待会话配置确认超时", "Aliyun ASR session update timed out"};

using Kind = SpeechFailure::Kind;

// Reads until the awaited event, within the wait's 5 s.
SpeechResult<void> run_setup_wait(ws::ProxyWsStream& socket, rt::Clock& clock, const SetupWait& wait) {
  const rt::TimePoint deadline = clock.now() + kSetupWaitTimeout;
  using Outcome = ws_io::Read::Outcome;
  while (true) {
    auto read = ws_io::read_until(socket, clock, deadline);
    switch (read.outcome) {
      case Outcome::TimedOut:
      case Outcome::Stopped: return speech_failed(Kind::TimedOut, localize_error_message(wait.timeout_zh, wait.timeout_en));
      case Outcome::Ended: return speech_failed(Kind::Network, localize_error_message(wait.ended_zh, wait.ended_en));
      case Outcome::Failed: return speech_failed(Kind::Network, "WebSocket error: " + read.error);
      case Outcome::Message: break;
    }
    const ws::WsMessage& m = read.message;
    if (m.kind == ws::WsMessage::Kind::Close) {
      // A reason is the service's own word on why it closed.
      if (m.close && !m.close->reason.empty()) return speech_failed(Kind::Provider, m.close->reason);
      return speech_failed(Kind::Network, "Connection was closed by the server");
    }
    if (m.kind != ws::WsMessage::Kind::Text) continue;
    logging::debug("{} Received event: {}", kTag, summarize_server_event_for_log(m.data));
    auto event = parse_server_event(m.data);
    if (!event) continue;
    if (event->type == wait.event) {
      logging::info("{} {}", kTag, wait.done_line);
      return {};
    }
    if (event->type == "error") {
      if (!event->error) continue;
      return speech_failed(Kind::Provider, fmt::format("{}: {} - {}", wait.error_prefix, event->error->code.value_or("unknown"),
                                                       event->error->message.value_or("Unknown error")));
    }
    logging::debug("{} Ignoring event: {}", kTag, event->type);
  }
}

}  // namespace

AliyunQwenAsrStream::AliyunQwenAsrStream(std::unique_ptr<ws::ProxyWsStream> ws, rt::Clock& clock, std::string model,
                                         bool server_vad)
    : ws_(std::move(ws)), clock_(&clock), model_(std::move(model)), server_vad_(server_vad) {}

AliyunQwenAsrStream::~AliyunQwenAsrStream() = default;

SpeechResult<void> AliyunQwenAsrStream::send_event(const ClientEvent& event) {
  return ws_io::send_within(*ws_, ws::WsMessage::text(serialize(event)), *clock_, kSendTimeout);
}

SpeechResult<void> AliyunQwenAsrStream::wait_for_session_created() {
  return run_setup_wait(*ws_, *clock_, kSessionCreated);
}
SpeechResult<void> AliyunQwenAsrStream::wait_for_session_updated() {
  return run_setup_wait(*ws_, *clock_, kSessionUpdated);
}

SpeechResult<void> AliyunQwenAsrStream::send_session_update(const std::optional<std::string>& language,
                                                            const std::optional<std::string>& context) {
  auto code = asr::language::primary_language_code(language);
  ClientEvent event = session_update_event(code, context, server_vad_);
  logging::debug("{} Sending session.update: language={} corpus_chars={} vad={}", kTag, code.value_or("auto"),
                 session_update_corpus_chars_for_log(event), server_vad_);
  if (auto sent = send_event(event); !sent) return sent;
  logging::info("{} Session configured with model: {}", kTag, model_);
  return {};
}

SpeechResult<std::unique_ptr<AliyunQwenAsrStream>> AliyunQwenAsrStream::connect_for_model(
    const CloudServices& cloud, const std::optional<std::string>& language, const std::optional<std::string>& context,
    const std::string& api_key, std::string_view endpoint, std::string_view model, bool server_vad) {
  rt::Clock& clock = cloud.network->clock();
  const rt::TimePoint t0 = clock.now();
  std::string normalized = normalize_qwen_realtime_model(model);
  std::string url = fmt::format("{}{}{}", endpoint, endpoint.find('?') == std::string_view::npos ? "?model=" : "&model=",
                                normalized);
  logging::info("{} Connecting to {}", kTag, url);
  net::HttpHeaders headers{{"Authorization", fmt::format("Bearer {}", api_key)}, {"OpenAI-Beta", "realtime=v1"}};
  if (auto secure = check_secure_endpoint(url); !secure) return speech_failed(Kind::Provider, std::move(secure.error()));
  if (auto valid = check_header_values(headers); !valid) return speech_failed(Kind::Provider, std::move(valid.error()));

  ws::ConnectPolicy policy;
  policy.tag = std::string(kTag);
  policy.refresh_reason = "aliyun_asr_http_client_ws_retry";
  policy.initial_error = std::string(kConnectFailed);
  policy.timeout_error = std::string(kConnectTimedOut);
  policy.prepare = [&](int) -> std::expected<ws::WsRequest, std::string> { return ws::WsRequest{url, headers}; };
  policy.error_text = [](const ws::ConnectError& e) { return format_aliyun_qwen_error_for_user(e); };
  policy.network = cloud.network.get();
  policy.clock = &clock;
  auto connected = ws::connect_with_retry_policy(policy);
  if (!connected) return std::unexpected(connect_failure(connected.error(), connected.error().message));
  logging::info("{} Connected, response status: {}", kTag, connected->response.status);

  std::unique_ptr<AliyunQwenAsrStream> stream(
      new AliyunQwenAsrStream(std::move(connected->stream), clock, normalized, server_vad));
  SpeechResult<void> ready = stream->wait_for_session_created();
  if (ready) ready = stream->send_session_update(language, context);
  if (ready) ready = stream->wait_for_session_updated();
  if (!ready) return std::unexpected(std::move(ready.error()));
  logging::info("{} Session ready in {:.2f}s", kTag, seconds_since(clock, t0));
  return stream;
}

SpeechResult<void> AliyunQwenAsrStream::send_audio_typed(std::span<const std::int16_t> samples) {
  // The session ended on the service's side: its connection is gone.
  if (closed_) return speech_failed(Kind::Network, "Stream is closed");
  if (samples.empty()) {
    logging::debug("{} Skipping empty audio chunk", kTag);
    return {};
  }
  audio_sent_ = true;
  logging::debug("{} Converting {} samples to {} bytes for transmission", kTag, samples.size(), samples.size() * 2);
  return send_event(append_event(samples));
}

SpeechResult<void> AliyunQwenAsrStream::flush_typed() {
  if (closed_) return {};
  if (!server_vad_ && audio_sent_) {
    logging::debug("{} Sending input_audio_buffer.commit", kTag);
    if (auto sent = send_event(commit_event()); !sent) return sent;
  }
  logging::debug("{} Sending session.finish", kTag);
  return send_event(finish_event());
}

SpeechResult<AsrEvent> AliyunQwenAsrStream::next_event_typed(std::stop_token stop) {
  using Outcome = ws_io::Read::Outcome;
  while (true) {
    if (closed_) {
      std::string reason = std::exchange(close_reason_, std::nullopt).value_or("");
      if (unicode_text::trim(reason).empty()) reason = "connection closed";
      return speech_failed(Kind::Network, fmt::format("Aliyun realtime stream closed before session.finished: {}", reason));
    }
    auto read = ws_io::read_within(*ws_, *clock_, kReadTimeout, stop);
    switch (read.outcome) {
      case Outcome::Stopped: return speech_failed(Kind::Provider, std::string(kStoppedMessage));
      case Outcome::TimedOut:
        logging::warn("{} WebSocket read timeout ({}s), closing connection", kTag, kReadTimeout.count());
        closed_ = true;
        return speech_failed(Kind::TimedOut, fmt::format("WebSocket read timeout ({}s)", kReadTimeout.count()));
      case Outcome::Ended:
        close_reason_ = "connection ended before session finished";
        closed_ = true;
        continue;
      case Outcome::Failed:
        logging::error("{} WebSocket error: {}", kTag, read.error);
        return speech_failed(Kind::Network, "WebSocket error: " + read.error);
      case Outcome::Message: break;
    }
    const ws::WsMessage& m = read.message;
    if (m.kind == ws::WsMessage::Kind::Close) {
      if (!m.close) {
        logging::warn("{} WebSocket closed before session finished", kTag);
        close_reason_ = "connection closed before session finished";
      } else if (!unicode_text::trim(m.close->reason).empty()) {
        logging::warn("{} WebSocket closed by server: code={}, reason={}", kTag, m.close->code, m.close->reason);
        close_reason_ = fmt::format("code={}, reason={}", m.close->code, m.close->reason);
      } else {
        logging::info("{} WebSocket closed: code={}", kTag, m.close->code);
      }
      closed_ = true;
      continue;
    }
    // Pings are answered by the websocket client itself.
    if (m.kind != ws::WsMessage::Kind::Text) continue;
    logging::debug("{} Received event: {}", kTag, summarize_server_event_for_log(m.data));
    std::string strict_error;
    auto event = parse_server_event(m.data, &strict_error);
    if (!strict_error.empty()) logging::error("{} Failed to parse event: {}, {} bytes", kTag, strict_error, m.data.size());
    // An answer that is no event is the service's fault, not the connection's.
    if (!event) return speech_failed(Kind::Provider, std::move(event.error()));
    const std::string& type = event->type;
    if (type == "conversation.item.input_audio_transcription.delta" || type == "response.audio_transcript.delta") {
      if (!event->transcript) continue;
      return AsrEvent::partial(std::move(*event->transcript), 0);
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
      if (!event->transcript) continue;
      accumulated_text_ += *event->transcript;
      logging::debug("{} Accumulated text so far: {} chars", kTag, unicode_text::count_chars(accumulated_text_));
      continue;
    }
    if (type == "input_audio_buffer.speech_started") {
      logging::debug("{} Speech started detected by VAD", kTag);
      continue;
    }
    if (type == "session.finished") {
      logging::info("{} Session finished event received: {}, total accumulated text: {} chars", kTag, type,
                    unicode_text::count_chars(accumulated_text_));
      closed_ = true;
      return AsrEvent::final_text(std::exchange(accumulated_text_, {}));
    }
    if (type == "error") {
      if (!event->error) continue;
      std::string code = event->error->code.value_or("unknown");
      std::string message = event->error->message.value_or("Unknown error");
      logging::error("{} Error: {} - {}", kTag, code, message);
      const bool rate_limited = config::asr_catalog::message_says_rate_limited(config::asr_catalog::Service::Aliyun,
                                                                               event->error->message.value_or(""));
      return AsrEvent::error(fmt::format("{}: {}", code, message),
                             rate_limited ? SpeechFailure::Kind::RateLimited : SpeechFailure::Kind::Provider);
    }
    logging::debug("{} Ignoring event: {}", kTag, type);
  }
}

Status AliyunQwenAsrStream::close() {
  if (!closed_) {
    logging::info("{} Closing stream", kTag);
    (void)ws_io::send_within(*ws_, ws::WsMessage::close_with(std::nullopt), *clock_, kCloseTimeout);
    closed_ = true;
  }
  ws_.reset();
  return {};
}

// ---------------------------------------------------------------- factory

Result<AsrStreamPtr> connect_realtime(const CloudServices& cloud, const config::AliyunAsrConfig& section,
                                      const std::optional<std::string>& language,
                                      const std::vector<std::string>& hotword_terms, bool server_vad) {
  std::string key(section.api_key ? unicode_text::trim(*section.api_key) : std::string_view());
  if (key.empty()) return fail(std::string(config::asr_catalog::kAliyunKeyMissing));
  std::string endpoint(section.endpoint ? unicode_text::trim(*section.endpoint) : std::string_view());
  if (aliyun_realtime_kind_for_model(section.model) == AliyunRealtimeKind::FunAsr) {
    auto stream =
        aliyun_fun_asr::AliyunFunAsrRealtimeStream::connect(cloud, key, endpoint, section.model, hotword_terms);
    if (!stream) return fail(std::move(stream.error().message));
    return AsrStreamPtr(std::move(*stream));
  }
  if (endpoint.empty()) endpoint = aliyun_fun_asr::dashscope_realtime_endpoint(cloud.endpoints);
  auto stream =
      AliyunQwenAsrStream::connect_for_model(cloud, language, std::nullopt, key, endpoint, section.model, server_vad);
  if (!stream) return fail(std::move(stream.error().message));
  return AsrStreamPtr(std::move(*stream));
}

}  // namespace asr::cloud::aliyun_qwen_asr
