#include "asr/cloud/quenlark_member_asr.hpp"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/client_common.hpp"
#include "asr/cloud/connect_failure.hpp"
#include "asr/cloud/connection_closed.hpp"
#include "asr/cloud/member_correction_record.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "asr/cloud/ws_io.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/random_id.hpp"
#include "config/record.hpp"
#include "net/http_errors.hpp"

using localized::format_localized;

namespace asr::cloud::quenlark_member_asr {

namespace record = config::record;
namespace ws = asr::cloud::ws_proxy;

const record::Record<TokenResponse>& describe(record::Tag<TokenResponse>) {
  return record::described<TokenResponse>("TokenResponse", [](auto& r) {
    r.field("token", &TokenResponse::token);
    r.field("wsUrl", &TokenResponse::wsUrl).or_default();
    r.field("traceId", &TokenResponse::traceId).or_default();
  });
}
const record::Record<WsTimings>& describe(record::Tag<WsTimings>) {
  return record::described<WsTimings>("WsTimings", [](auto& r) { r.field("modelMs", &WsTimings::modelMs).or_default(); });
}
const record::Record<WsMessage>& describe(record::Tag<WsMessage>) {
  return record::described<WsMessage>("WsMessage", [](auto& r) {
    r.field("type", &WsMessage::type);
    r.field("text", &WsMessage::text).or_default();
    r.field("isFinal", &WsMessage::isFinal).or_default();
    r.field("originalText", &WsMessage::originalText).or_default();
    r.field("correctedText", &WsMessage::correctedText).or_default();
    r.field("sessionId", &WsMessage::sessionId).or_default();
    r.field("code", &WsMessage::code).or_default();
    r.field("message", &WsMessage::message).or_default();
    r.field("timings", &WsMessage::timings).or_default();
  });
}

namespace {

constexpr std::string_view kTag = "[ASR] QuenlarkMember:";
constexpr std::string_view kNotReadyInTime = "Timed out waiting for the speech recognition service to become ready";
constexpr std::string_view kClosedBeforeReady =
    "WebSocket closed unexpectedly while waiting for the speech recognition service";

// The config message; its keys in this order, absent ones left out.
struct ConfigMessage {
  std::string type = "config";
  std::optional<std::string> hotwords;
  std::optional<std::string> language;
  std::optional<MemberCorrectionSessionOptions> member_correction;
};
const record::Record<ConfigMessage>& describe(record::Tag<ConfigMessage>) {
  return record::described<ConfigMessage>("ConfigMessage", [](auto& r) {
    r.field("type", &ConfigMessage::type);
    r.field("hotwords", &ConfigMessage::hotwords).omit_if_absent();
    r.field("language", &ConfigMessage::language).omit_if_absent();
    r.field("member_correction", &ConfigMessage::member_correction).omit_if_absent();
  });
}

long long ms_since(rt::Clock& clock, rt::TimePoint t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count();
}

std::string pair_error(std::string_view zh, std::string_view en, std::string_view value) {
  return format_localized(zh, en, value);
}

// The registered domain of a host name with a dot in front (".plinva.com");
// nothing for an address or a one-label name.
std::optional<std::string> domain_suffix(const std::string& host) {
  if (host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos) {
    return std::nullopt;
  }
  auto last = host.rfind('.');
  if (last == std::string::npos || last == 0) return std::nullopt;
  auto previous = host.rfind('.', last - 1);
  return "." + (previous == std::string::npos ? host : host.substr(previous + 1));
}

using Kind = SpeechFailure::Kind;

std::unexpected<SpeechFailure> failed(Kind kind, std::string message, std::string code = {}) {
  return std::unexpected(SpeechFailure{kind, std::nullopt, std::move(code), std::move(message)});
}

// The service's error message: its own code, where it sends one, kept beside the text.
std::unexpected<SpeechFailure> service_error(const WsMessage& m, std::string message) {
  return failed(Kind::Provider, std::move(message), m.code.value_or(""));
}

std::string error_text_of(const WsMessage& m) {
  std::string text = m.message.value_or("");
  if (m.code && !m.code->empty()) text = fmt::format("{} ({})", text, *m.code);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- speech token

net::HttpRequest build_token_request(std::string url, std::string_view session_token, std::string_view model,
                                            std::string_view trace_id) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", fmt::format("Bearer {}", session_token)},
                     {"Content-Type", "application/json"}};
  std::string_view m = unicode_text::trim(model);
  if (!m.empty()) request.body = nlohmann::json{{"model", m}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string_view trace = unicode_text::trim(trace_id);
  if (!trace.empty()) request.headers.push_back({"X-Trace-ID", std::string(trace)});
  return request;
}

SpeechFailure token_http_failure(std::uint16_t status, std::string_view body) {
  auto failure = [status](Kind kind, std::string_view message, std::string code = {}) {
    return SpeechFailure{kind, status, std::move(code), std::string(message)};
  };
  switch (status) {
    case 400: return failure(Kind::Provider, edition::text("请求失败 (400)", "Request failed (400)"));
    case 401: return failure(Kind::SessionExpired, "Login expired. Please sign in again");
    case 403: {
      auto value = json_input::parse(body, json_input::kServiceReply);
      if (value && value->is_object()) {
        auto error = value->find("error");
        if (error != value->end() && error->is_string()) {
          const auto& code = error->get_ref<const std::string&>();
          if (code == "vip_expired") return failure(Kind::MembershipRefused, "Membership expired", code);
          if (code == "not_vip") return failure(Kind::MembershipRefused, "Membership required", code);
          if (code == "quota_exceeded") {
            return failure(Kind::QuotaExceeded, "Monthly speech recognition quota is used up", code);
          }
        }
      }
      return failure(Kind::Provider, edition::text("模型服务拒绝访问，请检查会员、额度或账户状态",
                                                   "Model service access denied. Check membership, quota, or account status"));
    }
    case 404:
      return failure(Kind::Provider,
                     edition::text("接口地址不存在，请检查服务配置", "API endpoint not found. Check the service configuration"));
    case 429:
      return failure(Kind::RateLimited, edition::text("请求过于频繁，请稍后重试", "Too many requests. Please try again later"));
    default: break;
  }
  if (status >= 500 && status <= 599) {
    return failure(Kind::Provider, edition::text("服务器错误，请稍后重试", "Server error. Please try again later"));
  }
  return failure(Kind::Provider,
                 localized::format_localized("请求失败 ({})", "Request failed ({})", std::to_string(status)));
}

std::string coded_text(const SpeechFailure& failure) {
  std::string_view word;
  switch (failure.kind) {
    case SpeechFailure::Kind::SessionExpired: word = "AUTH_EXPIRED:"; break;
    case SpeechFailure::Kind::MembershipRefused: word = "MEMBER_ERROR:"; break;
    case SpeechFailure::Kind::QuotaExceeded: word = "QUOTA_EXCEEDED:"; break;
    default: return failure.message;
  }
  return failure.message.empty() ? std::string(word) : fmt::format("{} {}", word, failure.message);
}

std::string format_token_http_error(std::uint16_t status, std::string_view body) {
  return coded_text(token_http_failure(status, body));
}

std::string normalize_member_ws_url(const ServiceEndpoints& endpoints, std::string_view url) {
  std::string out(url);
  for (std::string_view scheme : {"ws://", "http://", "https://"}) {
    if (out.size() >= scheme.size() && out.starts_with(scheme)) {
      out.replace(0, scheme.size(), "wss://");
      break;
    }
  }
  return rewrite_member_ws_host(endpoints, out);
}

std::string rewrite_member_ws_host(const ServiceEndpoints& endpoints, std::string_view url) {
  std::string original(url);
  if (edition::kChinese) return original;
  auto host = url_host(url);
  auto base_host = url_host(endpoints.member_api_base);
  if (!host || !base_host || *host == *base_host) return original;
  auto suffix = domain_suffix(*base_host);
  if (!suffix || !host->ends_with(*suffix) || !base_host->ends_with(*suffix)) return original;
  auto rewritten = with_url_host(url, *base_host);
  if (!rewritten) return original;
  logging::warn("{} rewriting Plinva WS host from {} to {}", kTag, *host, *base_host);
  return *rewritten;
}

SpeechResult<SpeechToken> request_speech_token(const CloudServices& cloud, std::string_view session_token,
                                               std::string_view model, std::string_view trace_id) {
  net::Network& network = *cloud.network;
  rt::Clock& clock = network.clock();
  const rt::TimePoint t0 = clock.now();
  const std::string api_base = cloud.endpoints.member_api_base;
  logging::debug("{} token_request_start path={} proxy_mode={}", kTag, kTokenPath, network.proxy_mode().label());
  auto request = build_token_request(api_base + std::string(kTokenPath), session_token, model, trace_id);
  if (auto secure = check_secure_endpoint(request.url); !secure) return failed(Kind::Provider, secure.error());
  if (auto valid = check_header_values(request.headers); !valid) return failed(Kind::Provider, valid.error());
  auto transport_failure = [](const net::HttpError& e) {
    return failed(e.kind == net::HttpError::Kind::Timeout ? Kind::TimedOut : Kind::Network,
                  pair_error("获取语音识别令牌失败: {}", "Failed to get speech recognition token: {}",
                             net::simplify_network_error(e)));
  };
  auto response = network.client().send(request);
  bool retried = false;
  if (!response) {
    if (!net::is_retryable_http_client_error(response.error())) return transport_failure(response.error());
    bool refreshed = network.try_refresh_client();
    network.log_quenlark_api_transport_retry("QuenlarkMemberAsrToken", response.error().message, refreshed);
    response = network.client().send(request);
    if (!response) return transport_failure(response.error());
    retried = true;
  }
  logging::info("{} token_http_response path={} status={} elapsed_ms={} retry={}", kTag, kTokenPath, response->status,
                ms_since(clock, t0), retried);
  if (response->status < 200 || response->status > 299) {
    if (response->status == 401) logging::warn("{} speech token rejected with 401, treating as auth expired", kTag);
    return std::unexpected(token_http_failure(response->status, response->body));
  }
  auto reply = record::from_text<TokenResponse>(response->body);
  if (!reply) {
    return failed(Kind::Provider, pair_error("解析令牌响应失败: {}", "Failed to parse token response: {}", reply.error()));
  }
  std::optional<std::string> trace = reply->traceId;
  if (!trace && !trace_id.empty()) trace = std::string(trace_id);
  std::string url;
  if (reply->wsUrl) {
    url = *reply->wsUrl;
  } else {
    url = fmt::format("{}/v1/speech/ws?token={}", to_websocket_schemes(api_base), reply->token);
    if (trace) url += "&traceId=" + *trace;
  }
  url = normalize_member_ws_url(cloud.endpoints, url);
  logging::info("{} token_ready path={} elapsed_ms={} has_ws_url={}", kTag, kTokenPath, ms_since(clock, t0),
                reply->wsUrl.has_value());
  return SpeechToken{std::move(url), std::move(trace)};
}

// ---------------------------------------------------------------- messages

std::optional<CorrectionTexts> WsMessage::ai_correction_texts() const {
  if (!originalText || !correctedText) return std::nullopt;
  return CorrectionTexts{*originalText, *correctedText};
}

Result<WsMessage> parse_ws_message(std::string_view text) { return record::from_text<WsMessage>(text); }

std::string_view readiness_name(MemberReadiness readiness) {
  return readiness == MemberReadiness::Ready ? "Ready" : "Buffering";
}

SpeechResult<std::optional<MemberReadiness>> readiness_from_ws_message(const ws::WsMessage& message,
                                                                       bool buffering_counts) {
  if (message.kind == ws::WsMessage::Kind::Close) return failed(Kind::Network, std::string(kClosedBeforeReady));
  if (message.kind != ws::WsMessage::Kind::Text) return std::nullopt;
  auto m = parse_ws_message(message.data);
  if (!m) {
    return failed(Kind::Provider, pair_error("解析语音识别服务就绪消息失败: {}", "Failed to parse speech recognition service readiness: {}",
                           m.error()));
  }
  if (m->type == "ready") return std::optional(MemberReadiness::Ready);
  if (m->type == "buffering_ready" && buffering_counts) return std::optional(MemberReadiness::Buffering);
  if (m->type == "error") {
    return service_error(*m, pair_error("语音识别错误: {}", "Speech recognition error: {}", error_text_of(*m)));
  }
  if (m->type == "final") return failed(Kind::Provider, "Speech recognition ended before audio upload completed");
  logging::debug("{} ignoring message while waiting for readiness: {}", kTag, m->type);
  return std::nullopt;
}

namespace {

// Reads until a readiness before `deadline`; "buffering_ready" counts as
// ready only when `buffering_counts`.
SpeechResult<MemberReadiness> wait_for_readiness(ws::ProxyWsStream& socket, rt::Clock& clock, rt::TimePoint deadline,
                                           bool buffering_counts) {
  using Outcome = ws_io::Read::Outcome;
  while (true) {
    auto read = ws_io::read_until(socket, clock, deadline);
    switch (read.outcome) {
      case Outcome::TimedOut:
      case Outcome::Stopped: return failed(Kind::TimedOut, std::string(kNotReadyInTime));
      case Outcome::Ended: return failed(Kind::Network, std::string(kClosedBeforeReady));
      case Outcome::Failed:
        return failed(Kind::Network, pair_error("读取语音识别服务就绪消息失败: {}",
                               "Failed to read speech recognition service readiness: {}", read.error));
      case Outcome::Message: break;
    }
    auto decided = readiness_from_ws_message(read.message, buffering_counts);
    if (!decided) return std::unexpected(std::move(decided.error()));
    if (*decided) return **decided;
  }
}

// A send that failed or took too long is the connection's failure.
SpeechResult<void> send_bounded(ws::ProxyWsStream& socket, rt::Clock& clock, ws::WsMessage message, std::string_view zh,
                                std::string_view en) {
  auto sent = ws_io::send_within(socket, std::move(message), clock, kSendTimeout);
  if (!sent) return failed(Kind::Network, pair_error(zh, en, sent.error().message));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- handshake

Result<ConfigMessageText> build_config_message(const HandshakeInputs& inputs) {
  ConfigMessage message;
  if (inputs.hotwords && !inputs.hotwords->empty()) message.hotwords = inputs.hotwords;
  if (inputs.language) {
    std::string_view language = unicode_text::trim(*inputs.language);
    if (!language.empty()) message.language = std::string(language);
  }
  message.member_correction = inputs.correction;
  std::string text = record::to_compact(message);
  if (text.size() > kMaxConfigBytes && message.hotwords) {
    logging::warn("{} config message too large ({} bytes > {} limit), dropping hotwords only", kTag, text.size(),
                  kMaxConfigBytes);
    message.hotwords.reset();
    text = record::to_compact(message);
  }
  if (text.size() > kMaxConfigBytes) {
    return fail(std::string("Member speech correction context is too large. Reduce dictionary, memory, or skills content"));
  }
  return ConfigMessageText{std::move(text), message.hotwords.has_value(), message.language.has_value(),
                           message.member_correction.has_value()};
}

SpeechResult<HandshakeResult> handshake(const CloudServices& cloud, const HandshakeInputs& inputs) {
  rt::Clock& clock = cloud.network->clock();
  const rt::TimePoint t0 = clock.now();
  std::optional<SpeechFailure> token_error;
  std::optional<std::string> session_id;
  rt::TimePoint attempt_start = t0;

  ws::ConnectPolicy policy;
  policy.tag = std::string(kTag);
  policy.refresh_reason = "quenlark_member_asr_http_client_ws_retry";
  policy.initial_error = "Connection failed. Check your network";
  policy.timeout_error = "Connection timed out. Check your network";
  policy.prepare = [&](int attempt) -> std::expected<ws::WsRequest, std::string> {
    attempt_start = clock.now();
    auto token = request_speech_token(cloud, inputs.session_token, inputs.model, inputs.trace_id);
    if (!token) {
      token_error = token.error();
      return std::unexpected(token.error().message);
    }
    logging::info("{} token_acquired attempt={}/{} elapsed_ms={} total_ms={}", kTag, attempt, 2,
                  ms_since(clock, attempt_start), ms_since(clock, t0));
    session_id = token->trace_id;
    if (auto secure = check_secure_endpoint(token->ws_url); !secure) {
      token_error = SpeechFailure{Kind::Provider, std::nullopt, {}, secure.error()};
      return std::unexpected(secure.error());
    }
    return ws::WsRequest{std::move(token->ws_url), {}};
  };
  policy.error_text = [](const ws::ConnectError& e) { return net::strip_url_from_error(e.message); };
  policy.failure_fields = [&](const ws::ConnectError*) {
    return fmt::format(" elapsed_ms={}", ms_since(clock, attempt_start));
  };
  policy.log_final_failure = false;
  policy.network = cloud.network.get();
  policy.clock = &clock;
  auto connected = ws::connect_with_retry_policy(policy);
  if (!connected) {
    if (token_error) return std::unexpected(std::move(*token_error));
    // A refused handshake is the service's answer with its status; the
    // rest is read from the connect too.
    return std::unexpected(connect_failure(
        connected.error(),
        pair_error("WebSocket 连接失败: {}", "WebSocket connection failed: {}", connected.error().message)));
  }
  logging::info("{} websocket_connect_success total_ms={} status={}", kTag, ms_since(clock, t0),
                connected->response.status);
  ws::ProxyWsStream& socket = *connected->stream;

  const rt::TimePoint wait_start = clock.now();
  auto first = ws_io::read_within(socket, clock, kConfirmationTimeout);
  using Outcome = ws_io::Read::Outcome;
  switch (first.outcome) {
    case Outcome::TimedOut:
    case Outcome::Stopped: return failed(Kind::TimedOut, "Timed out waiting for connection confirmation");
    case Outcome::Ended: return failed(Kind::Network, "WebSocket closed unexpectedly");
    case Outcome::Failed:
      return failed(Kind::Network, pair_error("读取连接消息失败: {}", "Failed to read connection message: {}", first.error));
    case Outcome::Message: break;
  }
  if (first.message.kind == ws::WsMessage::Kind::Text) {
    auto m = parse_ws_message(first.message.data);
    if (!m) return failed(Kind::Provider, pair_error("解析消息失败: {}", "Failed to parse message: {}", m.error()));
    if (m->type == "error") {
      return service_error(*m, pair_error("连接被拒绝: {}", "Connection rejected: {}", m->message.value_or("")));
    }
    if (m->type != "connected") logging::warn("{} unexpected first message type: {}", kTag, m->type);
    logging::info("{} connected, sessionId={}, wait_ms={}, total_ms={}", kTag, m->sessionId.value_or(""),
                  ms_since(clock, wait_start), ms_since(clock, t0));
  }

  auto config = build_config_message(inputs);
  if (!config) return failed(Kind::Provider, config.error());
  const rt::TimePoint send_start = clock.now();
  const std::size_t config_bytes = config->text.size();
  if (auto sent = send_bounded(socket, clock, ws::WsMessage::text(std::move(config->text)), "发送 config 消息失败: {}",
                               "Failed to send config message: {}");
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  logging::info("{} config_sent elapsed_ms={} total_ms={} bytes={} has_hotwords={} has_language={} "
                "has_member_correction={}",
                kTag, ms_since(clock, send_start), ms_since(clock, t0), config_bytes, config->has_hotwords,
                config->has_language, config->has_member_correction);

  const rt::TimePoint ready_start = clock.now();
  auto readiness = wait_for_readiness(socket, clock, ready_start + kReadinessTimeout, true);
  if (!readiness) return std::unexpected(std::move(readiness.error()));
  logging::info("{} readiness={} wait_ms={} total_ms={}", kTag, readiness_name(*readiness), ms_since(clock, ready_start),
                ms_since(clock, t0));
  logging::info("{} handshake_ready total_ms={}", kTag, ms_since(clock, t0));
  return HandshakeResult{std::move(session_id), std::move(connected->stream), *readiness};
}

// ---------------------------------------------------------------- the streaming session

QuenlarkMemberAsrStream::QuenlarkMemberAsrStream(std::unique_ptr<ws::ProxyWsStream> ws, rt::Clock& clock,
                                                 std::optional<std::string> session_id)
    : ws_(std::move(ws)), clock_(&clock), session_id_(std::move(session_id)) {}

QuenlarkMemberAsrStream::~QuenlarkMemberAsrStream() = default;

SpeechResult<std::unique_ptr<QuenlarkMemberAsrStream>> QuenlarkMemberAsrStream::connect(
    const CloudServices& cloud, std::string_view session_token, const std::optional<std::string>& hotwords,
    const std::optional<std::string>& language, const std::optional<MemberCorrectionSessionOptions>& correction,
    std::string_view model) {
  HandshakeInputs inputs{std::string(session_token), hotwords, language, correction, std::string(model),
                         random_id::uuid_v4()};
  auto ready = handshake(cloud, inputs);
  if (!ready) return std::unexpected(std::move(ready.error()));
  rt::Clock& clock = ready->ws->clock();
  return std::unique_ptr<QuenlarkMemberAsrStream>(
      new QuenlarkMemberAsrStream(std::move(ready->ws), clock, std::move(ready->session_id)));
}

std::optional<std::string_view> QuenlarkMemberAsrStream::session_id() const {
  if (!session_id_) return std::nullopt;
  return std::string_view(*session_id_);
}

Status QuenlarkMemberAsrStream::send(ws::WsMessage message, std::string_view zh, std::string_view en) {
  if (!ws_) return fail(pair_error(zh, en, "WebSocket connection lost"));
  if (auto sent = send_bounded(*ws_, *clock_, std::move(message), zh, en); !sent) return fail(sent.error().message);
  return {};
}

Status QuenlarkMemberAsrStream::send_audio(std::span<const std::int16_t> samples) {
  return send(ws::WsMessage::binary(pcm16_le_bytes(samples)), "发送音频失败: {}", "Failed to send audio: {}");
}

Status QuenlarkMemberAsrStream::flush() {
  return send(ws::WsMessage::text(R"({"type":"end"})"), "发送结束信号失败: {}", "Failed to send end signal: {}");
}

Result<AsrEvent> QuenlarkMemberAsrStream::next_event(std::stop_token stop) {
  if (!ws_) return AsrEvent::error(connection_closed_message(kServiceName));
  while (true) {
    auto next = ws_->next(stop);
    if (!next && stop.stop_requested()) return fail(std::string(kStoppedMessage));
    if (!next) return AsrEvent::error(pair_error("WebSocket 错误: {}", "WebSocket error: {}", next.error().message));
    if (!*next || (*next)->kind == ws::WsMessage::Kind::Close) {
      return AsrEvent::error(connection_closed_message(kServiceName));
    }
    if ((*next)->kind != ws::WsMessage::Kind::Text) continue;
    auto m = parse_ws_message((*next)->data);
    if (!m) continue;
    if (m->type == "result" || m->type == "final") {
      if (m->is_final()) {
        server_timing_ = m->model_ms();
        correction_texts_ = m->ai_correction_texts();
        return AsrEvent::final_text(m->text.value_or(""));
      }
      if (!m->text) continue;
      return AsrEvent::partial(std::move(*m->text), 0);
    }
    if (m->type == "error") return AsrEvent::error(m->message.value_or(""));
  }
}

Status QuenlarkMemberAsrStream::close() {
  if (ws_) (void)ws_io::send_within(*ws_, ws::WsMessage::close_with(ws::CloseFrame{1000, ""}), *clock_, kCloseTimeout);
  ws_.reset();
  return {};
}

void close_websocket(std::unique_ptr<QuenlarkMemberAsrStream> stream) {
  if (!stream || !stream->ws_) return;
  (void)ws_io::send_within(*stream->ws_, ws::WsMessage::close_with(std::nullopt), *stream->clock_, kCloseTimeout);
}

// ---------------------------------------------------------------- whole recordings

SpeechResult<MemberTranscriptionResult> QuenlarkMemberAsrAdapter::transcribe_with_model_session_options_and_timings(
    const CloudServices& cloud, std::string_view session_token, std::string_view audio, std::string_view model,
    const std::optional<std::string>& hotwords, const std::optional<std::string>& language,
    const std::optional<MemberCorrectionSessionOptions>& correction) {
  rt::Clock& clock = cloud.network->clock();
  logging::info("{} starting transcription, audio={} bytes ({:.2f}s)", kTag, audio.size(),
                static_cast<double>(audio.size()) / 32000.0);
  HandshakeInputs inputs{std::string(session_token), hotwords, language, correction, std::string(model),
                         random_id::uuid_v4()};
  auto ready = handshake(cloud, inputs);
  if (!ready) return std::unexpected(std::move(ready.error()));
  ws::ProxyWsStream& socket = *ready->ws;
  auto send_audio_range = [&](std::size_t from, std::size_t count) {
    return send_bounded(socket, clock, ws::WsMessage::binary(std::string(audio.substr(from, count))),
                        "发送音频失败: {}", "Failed to send audio: {}");
  };

  std::size_t offset = 0;
  if (!audio.empty() && ready->readiness == MemberReadiness::Buffering) {
    offset = std::min(audio.size(), kUploadFrameBytes);
    if (auto sent = send_audio_range(0, offset); !sent) return std::unexpected(std::move(sent.error()));
    auto readiness = wait_for_readiness(socket, clock, clock.now() + kBufferingReadinessTimeout, false);
    if (!readiness) return std::unexpected(std::move(readiness.error()));
  }
  for (; offset < audio.size(); offset += kUploadFrameBytes) {
    if (auto sent = send_audio_range(offset, kUploadFrameBytes); !sent) return std::unexpected(std::move(sent.error()));
  }
  if (auto sent = send_bounded(socket, clock, ws::WsMessage::text(R"({"type":"end"})"), "发送结束信号失败: {}",
                               "Failed to send end signal: {}");
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  logging::debug("{} audio sent ({} bytes), waiting for results...", kTag, audio.size());
  const rt::TimePoint wait_start = clock.now();
  const rt::TimePoint deadline = wait_start + kResultTimeout;

  MemberTranscriptionResult result;
  result.session_id = ready->session_id;
  using Outcome = ws_io::Read::Outcome;
  auto keep_first = [&](const WsMessage& m) {
    if (!result.server_model_ms) result.server_model_ms = m.model_ms();
    if (!result.ai_correction_texts) result.ai_correction_texts = m.ai_correction_texts();
  };
  bool finished = false;
  while (!finished) {
    auto read = ws_io::read_until(socket, clock, deadline);
    switch (read.outcome) {
      case Outcome::TimedOut:
      case Outcome::Stopped: return failed(Kind::TimedOut, "Timed out waiting for recognition result");
      case Outcome::Ended: return failed(Kind::Network, connection_closed_message(kServiceName));
      case Outcome::Failed:
        return failed(Kind::Network, pair_error("WebSocket 错误: {}", "WebSocket error: {}", read.error));
      case Outcome::Message: break;
    }
    if (read.message.kind == ws::WsMessage::Kind::Close) {
      return failed(Kind::Network, connection_closed_message(kServiceName));
    }
    if (read.message.kind != ws::WsMessage::Kind::Text) continue;
    auto m = parse_ws_message(read.message.data);
    if (!m) {
      logging::warn("{} failed to parse: {}", kTag, m.error());
      continue;
    }
    const std::string& type = m->type;
    if (type == "pong" || type == "ready" || type == "connected" || type == "buffering_ready") continue;
    if (type == "final") {
      keep_first(*m);
      if (m->text && !m->text->empty()) result.text += *m->text;
      finished = m->is_final();
    } else if (type == "result") {
      logging::debug("{} partial_result chars={} is_final={}", kTag, m->text ? unicode_text::count_chars(*m->text) : 0,
                     m->is_final());
      if (m->is_final()) {
        keep_first(*m);
        result.text = m->text.value_or("");
        finished = true;
      }
    } else if (type == "error") {
      return service_error(*m, pair_error("语音识别错误: {}", "Speech recognition error: {}", m->message.value_or("")));
    } else {
      logging::debug("{} unknown message type: {}", kTag, type);
    }
  }
  result.result_wait_ms = static_cast<std::uint64_t>(ms_since(clock, wait_start));
  (void)ws_io::send_within(socket, ws::WsMessage::close_with(ws::CloseFrame{1000, ""}), clock, kCloseTimeout);
  logging::info("{} transcription complete, {} chars", kTag, unicode_text::count_chars(result.text));
  return result;
}

// ---------------------------------------------------------------- factory

SpeechResult<AsrStreamPtr> connect_from_config(const CloudServices& cloud, const SessionTokenSource& token,
                                         std::string_view model,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& hotwords,
                                         const std::optional<MemberCorrectionSessionOptions>& correction) {
  if (!token) return failed(Kind::Provider, "NOT_LOGGED_IN");
  auto session_token = token();
  if (!session_token) return failed(Kind::Provider, session_token.error());
  auto stream = QuenlarkMemberAsrStream::connect(cloud, *session_token, hotwords, language, correction, model);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return AsrStreamPtr(std::move(*stream));
}

}  // namespace asr::cloud::quenlark_member_asr
