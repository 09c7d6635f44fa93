#include "asr/cloud/elevenlabs_asr.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "asr/cloud/connection_closed.hpp"
#include "asr/cloud/json_record.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/service_request.hpp"
#include "asr/cloud/ws_session.hpp"
#include "asr/text_util.hpp"
#include "audio_format/audio_utils.hpp"
#include "base/digest.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/url.hpp"

namespace asr::cloud::elevenlabs_asr {

namespace {

using ws_proxy::WsMessage;

const ws_session::OpenTexts kOpenTexts{
    .endpoint_invalid = {"ElevenLabs WebSocket endpoint 无效: {}", "Invalid ElevenLabs WebSocket endpoint"},
    .endpoint_missing_host = {"ElevenLabs WebSocket endpoint 缺少 host",
                              "ElevenLabs WebSocket endpoint is missing a host"},
    .request_invalid = {"构建 ElevenLabs WebSocket 请求失败: {}", "Failed to build ElevenLabs WebSocket request"},
    .connect_timeout = {"ElevenLabs ASR 连接超时，请检查网络", "ElevenLabs ASR connection timed out"},
    .connect_failed = {"ElevenLabs ASR 连接失败: {}", "ElevenLabs ASR connection failed"},
    .handshake_status = {"ElevenLabs ASR 连接失败: HTTP {}", "ElevenLabs ASR connection failed"},
};
constexpr MessagePair kAudioTimeout{"ElevenLabs ASR 发送音频超时", "ElevenLabs ASR audio upload timed out"};
constexpr MessagePair kAudioFailed{"ElevenLabs ASR 发送音频失败: {}", "Failed to send ElevenLabs ASR audio"};
const ws_session::StreamTexts kStreamTexts{
    .log_tag = "[ElevenLabsASR]",
    .service_name = kServiceName,
    .read_timeout = {"ElevenLabs ASR 读取结果超时", "ElevenLabs ASR response timed out"},
    .transport = {"ElevenLabs ASR WebSocket 错误: {}", "ElevenLabs ASR WebSocket error"},
};
constexpr MessagePair kParseFailed{"解析 ElevenLabs ASR 响应失败: {}", "Failed to parse ElevenLabs ASR response"};

constexpr MessagePair kFormFailed{"构建 ElevenLabs ASR 音频表单失败: {}", "Failed to build ElevenLabs ASR upload form"};
constexpr MessagePair kBatchTimeout{"ElevenLabs ASR 转写超时", "ElevenLabs ASR transcription timed out"};
constexpr MessagePair kBatchStatus{"ElevenLabs ASR 请求失败: HTTP {}", "ElevenLabs ASR request failed"};
constexpr MessagePair kBatchBodyTimeout{"ElevenLabs ASR 响应解析超时", "ElevenLabs ASR response parsing timed out"};
constexpr MessagePair kNoTranscript{"ElevenLabs ASR 未返回有效文本", "ElevenLabs ASR returned no transcript"};
constexpr std::chrono::seconds kBatchBodyLimit{10};

constexpr std::string_view kEventFields[] = {"message_type", "text", "error_type", "message", "detail"};
constexpr json_record::Shape kEventShape{"struct ServerEvent", kEventFields};

constexpr std::string_view kErrorTypes[] = {
    "error",          "auth_error",          "input_error",          "rate_limited",
    "quota_exceeded", "queue_overflow",      "commit_throttled",     "unaccepted_terms",
    "transcriber_error", "resource_exhausted", "chunk_size_exceeded", "session_time_limit_exceeded",
    "insufficient_audio_activity"};

struct KeytermLimits {
  std::size_t count;
  std::size_t chars;
};
constexpr KeytermLimits limits_of(KeytermMode mode) {
  return mode == KeytermMode::Realtime ? KeytermLimits{50, 20} : KeytermLimits{1000, 50};
}
constexpr std::size_t kMaxKeytermWords = 5;
constexpr std::string_view kForbiddenKeytermChars = "<>[\\]{}";

bool blank(const std::optional<std::string>& s) { return !s || unicode_text::trim(*s).empty(); }

}  // namespace

std::optional<std::string> elevenlabs_language_code(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string lang = unicode_text::ascii_lower(unicode_text::trim(*language));
  text_util::replace_all(lang, "_", "-");
  if (lang.empty() || lang == "auto") return std::nullopt;
  std::string code = lang.substr(0, lang.find('-'));
  if (code.size() < 2 || code.size() > 3) return std::nullopt;
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
  return code;
}

std::vector<std::string> select_elevenlabs_keyterms(std::span<const std::string> terms, KeytermMode mode) {
  KeytermLimits limits = limits_of(mode);
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (const auto& term : terms) {
    if (kept.size() >= limits.count) break;
    std::string_view t = unicode_text::trim(term);
    if (t.empty() || unicode_text::count_chars(t) > limits.chars ||
        text_util::split_white_space(t).size() > kMaxKeytermWords) {
      continue;
    }
    if (t.find_first_of(kForbiddenKeytermChars) != std::string_view::npos) continue;
    if (!seen.insert(t).second) continue;
    kept.emplace_back(t);
  }
  return kept;
}

// ---------------------------------------------------------------- realtime

std::string build_elevenlabs_realtime_url(std::string_view base, std::string_view model,
                                          const std::optional<std::string>& language,
                                          std::span<const std::string> terms) {
  std::string url = to_websocket_schemes(std::string(base));
  net::url::QueryPairs pairs{{"model_id", std::string(model)},
                             {"audio_format", "pcm_16000"},
                             {"commit_strategy", "manual"},
                             {"no_verbatim", "true"}};
  if (auto code = elevenlabs_language_code(language)) pairs.emplace_back("language_code", *code);
  for (auto& term : select_elevenlabs_keyterms(terms, KeytermMode::Realtime)) pairs.emplace_back("keyterms", term);
  url += url.find('?') != std::string::npos ? '&' : '?';
  url += net::url::form_encode(pairs);
  return url;
}

Result<ws_proxy::WsRequest> build_elevenlabs_connect_request(std::string_view url, std::string_view api_key) {
  return ws_session::build_request(url, {{"xi-api-key", std::string(api_key)}}, kOpenTexts);
}

Result<ServerEvent> parse_server_event(std::string_view text) {
  const json_record::Shape shapes[] = {kEventShape};
  auto value = json_record::parse(text, shapes);
  if (!value) return fail(value.error());
  auto object = json_record::as_object(*value, kEventShape);
  if (!object) return fail(object.error());
  ServerEvent event;
  auto type = json_record::string_or_empty(*object, "message_type", kEventShape);
  if (!type) return fail(type.error());
  event.message_type = std::move(*type);
  auto texts = json_record::read_optional_strings(
      *object, kEventShape,
      {{"text", &event.text}, {"error_type", &event.error_type}, {"message", &event.message}, {"detail", &event.detail}});
  if (!texts) return fail(texts.error());
  return event;
}

std::string input_audio_chunk_json(std::span<const std::int16_t> samples, bool commit) {
  nlohmann::ordered_json j;
  j["message_type"] = "input_audio_chunk";
  j["audio_base_64"] = digest::base64(pcm16_le_bytes(samples));
  j["sample_rate"] = 16000;
  j["commit"] = commit;
  return j.dump();
}

std::optional<AsrEvent> handle_server_event(ElevenLabsTranscript& t, const ServerEvent& event) {
  const std::string& type = event.message_type;
  if (type == "partial_transcript") {
    std::string text = event.text.value_or("");
    if (unicode_text::trim(text).empty()) return std::nullopt;
    t.partial_text = std::move(text);
    return AsrEvent::partial(t.partial_text, unicode_text::count_chars(t.committed_text));
  }
  if (type == "committed_transcript" || type == "committed_transcript_with_timestamps") {
    std::string commit;
    if (!blank(event.text)) {
      commit = *event.text;
      t.partial_text.clear();
    } else {
      commit = std::exchange(t.partial_text, {});
    }
    if (!unicode_text::trim(commit).empty()) t.committed_text += commit;
    std::string whole(unicode_text::trim(t.committed_text));
    if (whole.empty()) return std::nullopt;
    if (t.flushed) {
      t.final_delivered = true;
      return AsrEvent::final_text(std::move(whole));
    }
    return AsrEvent::partial(std::move(whole), unicode_text::count_chars(t.committed_text));
  }
  if (type == "session_started") return std::nullopt;
  if (std::find(std::begin(kErrorTypes), std::end(kErrorTypes), type) != std::end(kErrorTypes)) {
    t.closed = true;
    std::string text;
    auto add = [&](std::string_view part) {
      if (unicode_text::trim(part).empty()) return;
      if (!text.empty()) text += ": ";
      text += part;
    };
    add(type);
    add(event.error_type.value_or(""));
    add(event.message ? *event.message : event.detail.value_or(""));
    return AsrEvent::error(std::move(text));
  }
  logging::debug("[ElevenLabsASR] Ignoring server event: {}", type);
  return std::nullopt;
}

SpeechResult<std::unique_ptr<ElevenLabsAsrStream>> ElevenLabsAsrStream::connect_with_keyterms(
    const CloudServices& cloud, std::string_view api_key, std::string_view endpoint, std::string_view model, std::optional<std::string> language,
    std::span<const std::string> keyterms, std::stop_token stop) {
  std::string base = trim_trailing_slashes(endpoint);
  if (base.empty()) base = cloud.endpoints.elevenlabs_realtime_ws;
  std::string model_used = trimmed_or(model, kDefaultRealtimeModel);
  std::string url = build_elevenlabs_realtime_url(base, model_used, language, keyterms);
  auto request = build_elevenlabs_connect_request(url, api_key);
  if (!request) return speech_failed(SpeechFailure::Kind::Provider, std::move(request.error()));
  logging::info("[ElevenLabsASR] Connecting to ElevenLabs realtime transcription endpoint");
  auto ws = ws_session::open(cloud, *request, kOpenTexts, stop);
  if (!ws) return std::unexpected(std::move(ws.error()));
  return std::make_unique<ElevenLabsAsrStream>(std::move(*ws));
}

ElevenLabsAsrStream::ElevenLabsAsrStream(std::unique_ptr<ws_proxy::ProxyWsStream> ws) : ws_(std::move(ws)) {}
ElevenLabsAsrStream::~ElevenLabsAsrStream() = default;

Status ElevenLabsAsrStream::send_pending_chunk(bool commit) {
  auto chunk = std::exchange(pending_chunk_, std::nullopt);
  if (!chunk) return {};
  return ws_session::send(*ws_, WsMessage::text(input_audio_chunk_json(*chunk, commit)), kAudioTimeout, kAudioFailed);
}

Status ElevenLabsAsrStream::send_audio(std::span<const std::int16_t> samples) {
  if (transcript_.closed) return fail(std::string(kStreamClosed));
  if (samples.empty()) return {};
  if (auto sent = send_pending_chunk(false); !sent) return sent;
  pending_chunk_.emplace(samples.begin(), samples.end());
  return {};
}

Status ElevenLabsAsrStream::flush() {
  if (transcript_.closed) return {};
  if (auto sent = send_pending_chunk(true); !sent) return sent;
  transcript_.flushed = true;
  return {};
}

Result<AsrEvent> ElevenLabsAsrStream::next_event(std::stop_token stop) {
  while (true) {
    if (transcript_.final_delivered) {
      return AsrEvent::final_text(std::string(unicode_text::trim(transcript_.committed_text)));
    }
    if (transcript_.closed) return AsrEvent::error(connection_closed_message(kServiceName));
    auto step = ws_session::next_text(*ws_, stop, kStreamTexts, transcript_.closed);
    auto* text = std::get_if<std::string>(&step);
    if (!text) return std::move(std::get<Result<AsrEvent>>(step));
    auto event = parse_server_event(*text);
    if (!event) return ws_session::failure_event(kStreamTexts, simplified_error(kParseFailed, event.error()).error());
    if (auto out = handle_server_event(transcript_, *event)) return std::move(*out);
  }
}

Status ElevenLabsAsrStream::close() {
  if (transcript_.closed) return {};
  ws_session::close_quietly(*ws_);
  transcript_.closed = true;
  return {};
}

// ---------------------------------------------------------------- batch

std::string build_elevenlabs_batch_endpoint(const ServiceEndpoints& endpoints, std::string_view endpoint) {
  std::string url = trim_trailing_slashes(endpoint);
  if (url.empty()) return endpoints.elevenlabs_http;
  url = to_http_schemes(std::move(url));
  constexpr std::string_view kRealtimeSuffix = "/realtime";
  if (url.ends_with(kRealtimeSuffix)) url.resize(url.size() - kRealtimeSuffix.size());
  return url;
}

TextFields build_elevenlabs_batch_text_fields(std::string_view model, const std::optional<std::string>& language,
                                              std::span<const std::string> keyterms,
                                              const std::optional<std::string>& file_format) {
  TextFields fields{{"model_id", std::string(model)},
                    {"tag_audio_events", "false"},
                    {"no_verbatim", "true"},
                    {"timestamps_granularity", "none"}};
  if (!blank(file_format)) fields.emplace_back("file_format", std::string(unicode_text::trim(*file_format)));
  if (auto code = elevenlabs_language_code(language)) fields.emplace_back("language_code", *code);
  for (auto& term : select_elevenlabs_keyterms(keyterms, KeytermMode::Batch)) fields.emplace_back("keyterms", term);
  return fields;
}

SpeechResult<std::string> ElevenLabsBatchAsrClient::transcribe(const CloudServices& cloud,
                                                               const std::optional<std::string>& language,
                                                               std::string audio, std::string_view file_name,
                                                               std::string_view mime_type, std::string_view api_key,
                                                               std::string_view endpoint, std::string_view model,
                                                               std::span<const std::string> keyterms,
                                                               const std::optional<std::string>& file_format,
                                                               std::stop_token stop, rt::Clock* clock) {
  using Kind = SpeechFailure::Kind;
  std::string url = build_elevenlabs_batch_endpoint(cloud.endpoints, endpoint);
  TextFields fields = build_elevenlabs_batch_text_fields(model, language, keyterms, file_format);
  auto keyterm_count = std::count_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "keyterms"; });
  std::uint64_t limit_secs = transcription_time_limit_secs(estimate_wav_or_pcm16_duration_secs(audio));
  logging::info("[ElevenLabsASR] batch_request_start audio_bytes={} keyterms={} timeout_secs={}", audio.size(),
                keyterm_count, limit_secs);
  auto parts = service_request::clip_form_parts({std::move(audio), std::string(file_name), mime_type, std::move(fields)});
  if (!parts) return speech_failed(Kind::Provider, simplified_error(kFormFailed, parts.error()));
  if (auto secure = check_secure_endpoint(url); !secure) return speech_failed(Kind::Provider, secure.error());

  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"xi-api-key", std::string(api_key)}};
  request.multipart = std::move(*parts);
  request.stop = stop;
  request.clock = clock;
  auto response =
      service_request::send(*cloud.network, std::move(request), {std::chrono::seconds(limit_secs), kBatchBodyLimit});
  if (!response) return service_request::failed(response.error(), {kBatchTimeout, kBatchBodyTimeout, {}});
  logging::info("[ElevenLabsASR] batch_http_response status={}", response->status);
  if (!service_request::is_success(response->status)) {
    return service_request::status_failed(response->status,
                                          simplified_error(kBatchStatus, std::to_string(response->status)));
  }
  return provider_result(service_request::transcript_text(*response, kNoTranscript));
}

SpeechResult<std::string> process_audio_with_elevenlabs_batch_asr(const CloudServices& cloud,
                                                                  std::span<const std::int16_t> samples,
                                                                  std::uint32_t sample_rate,
                                                                  const config::ElevenLabsAsrConfig& config,
                                                                  const std::optional<std::string>& language,
                                                                  std::span<const std::string> keyterms,
                                                                  std::stop_token stop, rt::Clock* clock) {
  logging::debug("[ElevenLabsASR] Starting batch ASR transcription");
  if (blank(config.api_key)) return speech_failed(SpeechFailure::Kind::Provider, std::string(kMissingApiKey));
  std::string api_key(unicode_text::trim(*config.api_key));
  std::string endpoint = trimmed_or(config.endpoint.value_or(""), cloud.endpoints.elevenlabs_http);
  std::string model = trimmed_or(config.model, kBatchModel);
  std::string audio;
  if (sample_rate == 16000) {
    audio = pcm16_le_bytes(samples);
  } else {
    logging::debug("[ElevenLabsASR] Resampling from {}Hz to 16000Hz for batch ASR", sample_rate);
    audio = pcm16_le_bytes(audio_utils::resample_audio(samples, sample_rate, 16000));
  }
  return ElevenLabsBatchAsrClient::transcribe(cloud, language, std::move(audio), kBatchFileName, kBatchMimeType, api_key,
                                              endpoint, model, keyterms, std::string(kBatchFileFormat), stop, clock);
}

}  // namespace asr::cloud::elevenlabs_asr
