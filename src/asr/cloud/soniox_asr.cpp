#include "asr/cloud/soniox_asr.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>
#include <set>

#include "asr/cloud/json_record.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/ws_session.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"

namespace asr::cloud::soniox_asr {

namespace {

using ws_proxy::WsMessage;

const ws_session::OpenTexts kOpenTexts{
    .endpoint_invalid = {"Soniox WebSocket endpoint 无效: {}", "Invalid Soniox WebSocket endpoint"},
    .endpoint_missing_host = {"Soniox WebSocket endpoint 缺少 host", "Soniox WebSocket endpoint is missing a host"},
    .request_invalid = {"构建 Soniox WebSocket 请求失败: {}", "Failed to build Soniox WebSocket request"},
    .connect_timeout = {"Soniox ASR 连接超时，请检查网络", "Soniox ASR connection timed out"},
    .connect_failed = {"Soniox ASR 连接失败: {}", "Soniox ASR connection failed"},
    .handshake_status = {"Soniox ASR 连接失败: HTTP {}", "Soniox ASR connection failed"},
};
constexpr MessagePair kConfigTimeout{"Soniox ASR 发送配置超时", "Soniox ASR configuration timed out"};
constexpr MessagePair kConfigFailed{"Soniox ASR 发送配置失败: {}", "Failed to send Soniox ASR configuration"};
constexpr MessagePair kAudioTimeout{"Soniox ASR 发送音频超时", "Soniox ASR audio upload timed out"};
constexpr MessagePair kAudioFailed{"Soniox ASR 发送音频失败: {}", "Failed to send Soniox ASR audio"};
constexpr MessagePair kKeepaliveTimeout{"Soniox ASR 发送保活消息超时", "Soniox ASR keepalive timed out"};
constexpr MessagePair kKeepaliveFailed{"Soniox ASR 发送保活消息失败: {}", "Failed to send Soniox ASR keepalive"};
constexpr MessagePair kFinalizeTimeout{"Soniox ASR 发送完成信号超时", "Soniox ASR finalize timed out"};
constexpr MessagePair kFinalizeFailed{"Soniox ASR 发送完成信号失败: {}", "Failed to finalize Soniox ASR"};
constexpr MessagePair kEndTimeout{"Soniox ASR 发送结束信号超时", "Soniox ASR end-of-audio signal timed out"};
constexpr MessagePair kEndFailed{"Soniox ASR 发送结束信号失败: {}", "Failed to send Soniox ASR end-of-audio signal"};
const ws_session::StreamTexts kStreamTexts{
    .log_tag = "[SonioxASR]",
    .service_name = kServiceName,
    .read_timeout = {"Soniox ASR 读取结果超时", "Soniox ASR response timed out"},
    .transport = {"Soniox ASR WebSocket 错误: {}", "Soniox ASR WebSocket error"},
};
constexpr MessagePair kParseFailed{"解析 Soniox ASR 响应失败: {}", "Failed to parse Soniox ASR response"};

constexpr std::string_view kKeepaliveMessage = R"({"type":"keepalive"})";
constexpr std::string_view kFinalizeMessage = R"({"type":"finalize"})";
constexpr std::string_view kFinToken = "<fin>";
constexpr std::string_view kEndToken = "<end>";

constexpr std::string_view kResponseFields[] = {"tokens",     "finished",           "error_code",
                                                "error_type", "error_message",      "more_info",
                                                "request_id", "final_audio_proc_ms", "total_audio_proc_ms"};
constexpr std::string_view kTokenFields[] = {"text", "is_final"};
constexpr json_record::Shape kResponseShape{"struct SonioxResponse", kResponseFields};
constexpr json_record::Shape kTokenShape{"struct SonioxToken", kTokenFields};
constexpr json_record::Shape kShapes[] = {kResponseShape, kTokenShape};

// "error_code" may be any JSON value; it is kept as text.
std::optional<std::string> code_text(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    std::string_view t = unicode_text::trim(v.get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return v.dump();
}

std::string_view trimmed(const std::optional<std::string>& s) {
  return s ? unicode_text::trim(*s) : std::string_view();
}

std::string debug_optional(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string SonioxConfig::to_json() const {
  nlohmann::ordered_json j;
  j["api_key"] = api_key;
  j["model"] = model;
  j["audio_format"] = "pcm_s16le";
  j["sample_rate"] = 16000;
  j["num_channels"] = 1;
  j["enable_endpoint_detection"] = true;
  j["max_endpoint_delay_ms"] = 500;
  if (language_hints) j["language_hints"] = *language_hints;
  if (context_terms) j["context"] = nlohmann::ordered_json{{"terms", *context_terms}};
  return j.dump();
}

Result<SonioxResponse> SonioxResponse::parse(std::string_view text) {
  auto value = json_record::parse(text, kShapes);
  if (!value) return fail(value.error());
  auto object = json_record::as_object(*value, kResponseShape);
  if (!object) return fail(object.error());
  SonioxResponse r;
  if (auto it = object->find("tokens"); it != object->end() && !it->is_null()) {
    if (!it->is_array()) return fail("invalid type for field `tokens`, expected a sequence in struct SonioxResponse");
    for (const auto& item : *it) {
      auto token = json_record::as_object(item, kTokenShape);
      if (!token) return fail(token.error());
      auto token_text = json_record::string_or_empty(*token, "text", kTokenShape);
      if (!token_text) return fail(token_text.error());
      auto is_final = json_record::bool_or_false(*token, "is_final", kTokenShape);
      if (!is_final) return fail(is_final.error());
      r.tokens.push_back({std::move(*token_text), *is_final});
    }
  }
  auto finished = json_record::bool_or_false(*object, "finished", kResponseShape);
  if (!finished) return fail(finished.error());
  r.finished = *finished;
  if (auto it = object->find("error_code"); it != object->end()) r.error_code = code_text(*it);
  auto texts = json_record::read_optional_strings(*object, kResponseShape,
                                                  {{"error_type", &r.error_type},
                                                   {"error_message", &r.error_message},
                                                   {"more_info", &r.more_info},
                                                   {"request_id", &r.request_id}});
  if (!texts) return fail(texts.error());
  auto final_ms = json_record::optional_u64(*object, "final_audio_proc_ms", kResponseShape);
  if (!final_ms) return fail(final_ms.error());
  r.final_audio_proc_ms = *final_ms;
  auto total_ms = json_record::optional_u64(*object, "total_audio_proc_ms", kResponseShape);
  if (!total_ms) return fail(total_ms.error());
  r.total_audio_proc_ms = *total_ms;
  return r;
}

std::optional<std::string> soniox_language_hint(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string lang = unicode_text::ascii_lower(unicode_text::trim(*language));
  if (lang.empty() || lang == "auto") return std::nullopt;
  auto sep = lang.find_first_of("_-");
  if (sep == std::string::npos || sep == 0) return lang;
  return lang.substr(0, sep);
}

SonioxConfig build_soniox_config_with_terms(std::string_view api_key, std::string_view model,
                                            const std::optional<std::string>& language,
                                            std::span<const std::string> terms) {
  SonioxConfig config;
  config.api_key = std::string(api_key);
  config.model = trimmed_or(model, kDefaultModel);
  if (auto hint = soniox_language_hint(language)) config.language_hints = std::vector<std::string>{*hint};
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  std::size_t chars = 0;
  for (const auto& term : terms) {
    std::string_view t = unicode_text::trim(term);
    if (t.empty() || seen.contains(t)) continue;
    std::size_t n = unicode_text::count_chars(t);
    if (kept.size() >= kMaxContextTerms || chars + n > kMaxContextChars) {
      logging::warn("[SonioxASR] Truncated context terms to {} entries / {} chars", kept.size(), chars);
      break;
    }
    seen.insert(t);
    kept.emplace_back(t);
    chars += n;
  }
  if (!kept.empty()) config.context_terms = std::move(kept);
  return config;
}

Result<ws_proxy::WsRequest> build_soniox_connect_request(std::string_view endpoint) {
  return ws_session::build_request(endpoint, {}, kOpenTexts);
}

std::optional<AsrEvent> response_to_event(SonioxTranscript& transcript, const SonioxResponse& response) {
  if (response.error_code) {
    transcript.closed = true;
    std::string text = *response.error_code;
    std::string_view type = trimmed(response.error_type);
    std::string_view message = trimmed(response.error_message);
    std::string_view request_id = trimmed(response.request_id);
    if (!type.empty()) text = fmt::format("{} {}", text, type);
    if (!message.empty()) text = fmt::format("{}: {}", text, message);
    if (!request_id.empty()) text = fmt::format("{} (request_id: {})", text, request_id);
    return AsrEvent::error(std::move(text));
  }
  if (response.final_audio_proc_ms || response.total_audio_proc_ms) {
    logging::debug("[SonioxASR] audio_progress final_ms={} total_ms={}", debug_optional(response.final_audio_proc_ms),
                   debug_optional(response.total_audio_proc_ms));
  }
  bool fin = false, endpoint = false;
  std::string pending;
  for (const auto& token : response.tokens) {
    if (token.text == kFinToken) {
      fin = true;
    } else if (token.text == kEndToken) {
      endpoint = true;
    } else if (token.text.empty()) {
      continue;
    } else if (token.is_final) {
      transcript.committed_text += token.text;
    } else {
      pending += token.text;
    }
  }
  std::string full = transcript.committed_text + pending;
  if (fin || response.finished) {
    transcript.closed = true;
    return AsrEvent::final_text(std::string(unicode_text::trim(full)));
  }
  if (!full.empty() && (full != transcript.last_partial || endpoint)) {
    transcript.last_partial = full;
    return AsrEvent::partial(std::move(full), unicode_text::count_chars(transcript.committed_text));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the session

SpeechResult<std::unique_ptr<SonioxAsrStream>> SonioxAsrStream::connect_with_terms(
    const CloudServices& cloud, std::string_view api_key, std::string_view endpoint, std::string_view model, std::optional<std::string> language,
    std::span<const std::string> terms, std::stop_token stop) {
  std::string url = trimmed_or(endpoint, cloud.endpoints.soniox_realtime_ws);
  std::string model_used = trimmed_or(model, kDefaultModel);
  logging::info("[SonioxASR] Connecting to Soniox realtime endpoint");
  auto request = build_soniox_connect_request(url);
  if (!request) return speech_failed(SpeechFailure::Kind::Provider, std::move(request.error()));
  auto ws = ws_session::open(cloud, *request, kOpenTexts, stop);
  if (!ws) return std::unexpected(std::move(ws.error()));
  auto stream = std::make_unique<SonioxAsrStream>(std::move(*ws));
  SonioxConfig config = build_soniox_config_with_terms(api_key, model_used, language, terms);
  if (auto sent = stream->send(WsMessage::text(config.to_json()), kConfigTimeout, kConfigFailed); !sent) {
    return speech_failed(SpeechFailure::Kind::Network, std::move(sent.error()));
  }
  logging::info("[SonioxASR] Session configured with model: {}", model_used);
  return stream;
}

SpeechResult<std::unique_ptr<SonioxAsrStream>> SonioxAsrStream::connect(const CloudServices& cloud, std::string_view api_key,
                                                                  std::string_view endpoint, std::string_view model,
                                                                  std::optional<std::string> language) {
  return connect_with_terms(cloud, api_key, endpoint, model, std::move(language), {});
}

SonioxAsrStream::SonioxAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws)
    : ws_(std::move(ws)), last_activity_(ws_->clock().now()) {}

SonioxAsrStream::~SonioxAsrStream() = default;

Status SonioxAsrStream::send(WsMessage message, const MessagePair& timed_out, const MessagePair& failed) {
  auto sent = ws_session::send(*ws_, std::move(message), timed_out, failed);
  if (sent) last_activity_ = ws_->clock().now();
  return sent;
}

Status SonioxAsrStream::send_audio(std::span<const std::int16_t> samples) {
  if (transcript_.closed) return fail(std::string(kStreamClosed));
  if (samples.empty()) return {};
  return send(WsMessage::binary(pcm16_le_bytes(samples)), kAudioTimeout, kAudioFailed);
}

Status SonioxAsrStream::keepalive_if_idle(std::chrono::nanoseconds idle_for) {
  if (transcript_.closed || ws_->clock().now() - last_activity_ < idle_for) return {};
  return send(WsMessage::text(std::string(kKeepaliveMessage)), kKeepaliveTimeout, kKeepaliveFailed);
}

Status SonioxAsrStream::flush() {
  if (transcript_.closed) return {};
  std::vector<std::int16_t> silence(kFlushSilenceSamples, 0);
  if (auto sent = send_audio(silence); !sent) return sent;
  auto finalize = ws_session::send(*ws_, WsMessage::text(std::string(kFinalizeMessage)), kFinalizeTimeout,
                                   kFinalizeFailed);
  if (!finalize) return finalize;
  // An empty text message tells the service that no audio follows.
  return send(WsMessage::text(""), kEndTimeout, kEndFailed);
}

std::optional<AsrEvent> SonioxAsrStream::response_to_event(const SonioxResponse& response) {
  return soniox_asr::response_to_event(transcript_, response);
}

Result<AsrEvent> SonioxAsrStream::next_event(std::stop_token stop) {
  while (true) {
    auto step = ws_session::next_text(*ws_, stop, kStreamTexts, transcript_.closed);
    auto* text = std::get_if<std::string>(&step);
    if (!text) return std::move(std::get<Result<AsrEvent>>(step));
    auto response = SonioxResponse::parse(*text);
    if (!response) return ws_session::failure_event(kStreamTexts, simplified_error(kParseFailed, response.error()).error());
    if (auto event = response_to_event(*response)) return std::move(*event);
  }
}

Status SonioxAsrStream::close() {
  transcript_.closed = true;
  ws_session::close_quietly(*ws_);
  return {};
}

}  // namespace asr::cloud::soniox_asr
