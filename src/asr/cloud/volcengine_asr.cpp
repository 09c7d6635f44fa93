#include "asr/cloud/volcengine_asr.hpp"

#include <fmt/core.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "asr/cloud/connect_failure.hpp"
#include "asr/cloud/connection_closed.hpp"
#include "asr/cloud/pcm16.hpp"
#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/service_endpoints.hpp"
#include "base/edition.hpp"
#include "base/json_input.hpp"
#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "base/random_id.hpp"
#include "config/record.hpp"
#include "net/deadline.hpp"
#include "net/http_errors.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

using localized::fill_placeholder;
using localized::format_localized;
using localized::localize_error_message;

namespace asr::cloud::volcengine_asr {

namespace ws = asr::cloud::ws_proxy;
namespace record = config::record;

// The JSON readers of a server response (serde-like: unknown keys skipped,
// a repeated key refused, errors naming "struct ServerResponse" ...).
const record::Record<Utterance>& describe(record::Tag<Utterance>) {
  return record::described<Utterance>("Utterance", [](auto& r) {
    r.field("text", &Utterance::text).or_default();
    r.field("start_time", &Utterance::start_time).or_default();
    r.field("end_time", &Utterance::end_time).or_default();
    r.field("definite", &Utterance::definite).or_default();
  });
}
const record::Record<AsrResult>& describe(record::Tag<AsrResult>) {
  return record::described<AsrResult>("AsrResult", [](auto& r) {
    r.field("text", &AsrResult::text).or_default();
    r.field("utterances", &AsrResult::utterances).or_default();
  });
}
const record::Record<Addition>& describe(record::Tag<Addition>) {
  return record::described<Addition>("Addition", [](auto& r) { r.field("duration", &Addition::duration).or_default(); });
}
const record::Record<ServerResponse>& describe(record::Tag<ServerResponse>) {
  return record::described<ServerResponse>("ServerResponse", [](auto& r) {
    r.field("reqid", &ServerResponse::reqid).or_default();
    r.field("code", &ServerResponse::code).or_default();
    r.field("message", &ServerResponse::message).or_default();
    r.field("sequence", &ServerResponse::sequence).or_default();
    r.field("result", &ServerResponse::result).or_default();
    r.field("addition", &ServerResponse::addition).or_default();
  });
}

namespace {

using Kind = SpeechFailure::Kind;
constexpr std::string_view kTag = "[VolcengineASR]";
constexpr std::string_view kConnectTimeoutText = "连接超时，请检查网络";
// A server's gzip payload is never near this; a larger one is refused.
constexpr std::size_t kMaxInflatedBytes = 16u << 20;

std::string read_error(std::string_view what) { return fmt::format("Failed to parse response: {}", what); }

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

ServerResponse ack(std::optional<std::int32_t> sequence, bool last) {
  ServerResponse r;
  r.message = "ack";
  r.protocol_sequence = sequence;
  r.last_package = last;
  return r;
}

// A header value counts only when it is printable ASCII (or tab).
std::optional<std::string> printable_header(const net::HttpHeaders& headers, std::string_view name) {
  auto v = net::header_value(headers, name);
  if (!v) return std::nullopt;
  bool ok = std::all_of(v->begin(), v->end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  return ok ? v : std::nullopt;
}

bool is_blank_or_unknown(std::string_view message) {
  std::string_view t = unicode_text::trim(message);
  return t.empty() || unicode_text::ascii_lower(t) == "unknown";
}

std::string service_message(std::string_view message) {
  std::string_view t = unicode_text::trim(message);
  if (is_blank_or_unknown(t)) {
    return std::string(edition::text("火山语音识别失败，请稍后重试", "Volcengine ASR failed. Please try again later"));
  }
  return localize_error_message(fill_placeholder("火山语音识别失败：{}", t), "Volcengine ASR failed. Please try again");
}

long long ms_since(rt::Clock& clock, rt::TimePoint t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - t0).count();
}

}  // namespace

// ---------------------------------------------------------------- credentials

net::HttpHeaders auth_headers(const VolcengineAuth& auth) {
  if (const auto* k = std::get_if<VolcengineAuth::ApiKey>(&auth.credentials)) return {{"X-Api-Key", k->key}};
  const auto& t = std::get<VolcengineAuth::AppToken>(auth.credentials);
  return {{"X-Api-App-Key", t.app_id}, {"X-Api-Access-Key", t.access_token}};
}

// ---------------------------------------------------------------- gzip

std::string gzip_compress(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    logging::error("{} gzip compression failed", kTag);
    return {};
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) logging::error("{} gzip finish failed", kTag);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> gzip_decompress(std::string_view bytes) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip decompression failed: inflateInit failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of file" : fmt::format("error {}", rc));
      inflateEnd(&zs);
      return fail(fmt::format("gzip decompression failed: {}", why));
    }
    out.append(buffer, sizeof buffer - zs.avail_out);
    if (out.size() > kMaxInflatedBytes) {
      inflateEnd(&zs);
      return fail("gzip decompression failed: payload too large");
    }
  }
  inflateEnd(&zs);
  return out;
}

// ---------------------------------------------------------------- frames

std::string build_message(std::uint8_t message_type, std::string_view payload, bool last, std::int32_t sequence) {
  std::string compressed = gzip_compress(payload);
  std::string out;
  out.reserve(12 + compressed.size());
  out += static_cast<char>(0x11);
  out += static_cast<char>((message_type << 4) | (last ? 0b10 : 0) | 0b01);
  out += static_cast<char>(0x11);
  out += '\0';
  put_be32(out, static_cast<std::uint32_t>(last ? -sequence : sequence));
  put_be32(out, static_cast<std::uint32_t>(compressed.size()));
  out += compressed;
  return out;
}

std::string build_audio_message(std::string_view audio, bool last, std::int32_t sequence) {
  return build_message(kAudioType, audio, last, sequence);
}

std::string build_config_request(bool streaming, const std::optional<std::string>& hotwords) {
  nlohmann::ordered_json request = {{"model_name", "bigmodel"},  {"enable_itn", true},
                                    {"enable_punc", true},        {"enable_ddc", true},
                                    {"show_utterances", true},    {"enable_nonstream", !streaming}};
  if (hotwords && !hotwords->empty()) request["corpus"] = {{"context", *hotwords}};
  nlohmann::ordered_json body = {
      {"user", {{"uid", "quenlark"}}},
      {"audio", {{"format", "pcm"}, {"codec", "raw"}, {"rate", 16000}, {"bits", 16}, {"channel", 1}}},
      {"request", std::move(request)}};
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<ServerResponse> parse_binary_response(std::string_view b) {
  const std::size_t len = b.size();
  if (len < 8) {
    logging::debug("{} Short response ({} bytes), treating as ACK", kTag, len);
    return ack(std::nullopt, false);
  }
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  const std::size_t header_size = std::size_t(byte(0) & 0x0F) * 4;
  const int type = byte(1) >> 4;
  const int flags = byte(1) & 0x0F;
  const int compression = byte(2) & 0x0F;
  logging::debug("{} Header bytes: {:02x} {:02x} {:02x} {:02x} (len={}, header_size={})", kTag, byte(0), byte(1),
                 byte(2), byte(3), len, header_size);
  logging::debug("{} msg_type={}, flags={}, serialization={}, compression={}", kTag, type, flags, byte(2) >> 4,
                 compression);
  if (len < header_size) {
    logging::debug("{} Response too short ({} bytes, need header {}), treating as ACK", kTag, len, header_size);
    return ack(std::nullopt, false);
  }
  const bool is_error = type == kServerErrorType;
  const bool last = (flags & 0b10) != 0;
  std::size_t p = header_size;
  std::optional<std::int32_t> sequence;
  if ((flags & 0b01) && len >= p + 4) {
    sequence = static_cast<std::int32_t>(be32(b, p));
    logging::debug("{} Sequence: {}", kTag, *sequence);
    p += 4;
  }
  if (flags & 0b100) p += 4;
  std::int32_t error_code = 0;
  if (is_error) {
    // A frame that holds its code but no size still reports that code.
    if (len < p + 4) return fail(volcengine_error_frame_message(0, ""));
    error_code = static_cast<std::int32_t>(be32(b, p));
    logging::debug("{} Error code from header: {}", kTag, error_code);
    p += 4;
  }
  if (len < p + 4) {
    if (is_error) return fail(volcengine_error_frame_message(error_code, ""));
    logging::debug("{} No payload size field ({} bytes, need {}), treating as ACK", kTag, len, p + 4);
    return ack(sequence, last);
  }
  const std::uint32_t size = be32(b, p);
  const std::size_t start = p + 4;
  logging::debug("{} Payload size: {} bytes (payload_offset={})", kTag, size, start);
  if (size <= 1) {
    if (is_error) return fail(volcengine_error_frame_message(error_code, ""));
    logging::debug("{} Minimal payload ({} bytes), treating as ACK", kTag, size);
    return ack(sequence, last);
  }
  if (len < start + size) {
    return fail(fmt::format("Incomplete response: expected {} bytes (header {} + payload {}), got {}", start + size,
                            start, size, len));
  }
  std::string payload(b.substr(start, size));
  if (compression == 1) {
    auto inflated = gzip_decompress(payload);
    if (!inflated) return fail(inflated.error());
    payload = std::move(*inflated);
  }
  if (is_error) {
    // A message key that holds a string is the text, even an empty one: the
    // payload itself is the text only when no such key is there.
    std::optional<std::string> text;
    auto parsed = json_input::parse(payload, json_input::kServiceReply);
    if (parsed && parsed->is_object()) {
      for (const char* key : {"message", "error", "error_message", "err_msg"}) {
        auto it = parsed->find(key);
        if (it != parsed->end() && it->is_string()) {
          text = it->get<std::string>();
          break;
        }
      }
    }
    if (!text) text = unicode_text::sanitize_utf8(payload);
    return fail(volcengine_error_frame_message(error_code, unicode_text::trim(*text)));
  }
  auto brace = payload.find('{');
  if (brace == std::string::npos) {
    logging::debug("{} No JSON in payload ({} bytes), treating as ACK", kTag, payload.size());
    return ack(sequence, last);
  }
  auto response = record::from_text<ServerResponse>(std::string_view(payload).substr(brace));
  if (!response) {
    logging::debug("{} JSON parse failed: {}, payload_bytes={}", kTag, response.error(), payload.size());
    return fail(read_error(response.error()));
  }
  response->protocol_sequence = sequence;
  response->last_package = last;
  logging::debug("{} Parsed response: code={}, message={}, sequence={}", kTag, response->code, response->message,
                 response->sequence);
  return response;
}

// ---------------------------------------------------------------- error texts

bool is_success_code(std::int32_t code) { return code == 0 || code == kSuccessCode; }

bool contains_any_ignore_case(std::string_view text, std::span<const std::string_view> patterns) {
  std::string lowered = unicode_text::ascii_lower(text);
  for (auto p : patterns) {
    if (text.find(p) != std::string_view::npos) return true;
    if (lowered.find(unicode_text::ascii_lower(p)) != std::string::npos) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kDnsFailedText = edition::text("域名解析失败，请检查网络", "DNS lookup failed. Check your network");

// The sentence of a connect that got no answer from the service, by what the
// connect read; a proxy refusing with 403 is the refusal of access.
ConnectFailure transport_failure(const ws::ConnectError& e) {
  auto say = [](std::string_view zh, std::string_view en) { return std::string(edition::text(zh, en)); };
  if (e.proxy_refused == 403) {
    return {say("访问被拒绝，请检查火山引擎凭证、权限、服务状态或账户状态",
                "Access denied. Check Volcengine credentials, permissions, service status, or account status"),
            true};
  }
  if (e.timed_out) return {say("连接超时，请检查网络", "Connection timed out. Check your network")};
  if (e.name_not_resolved) return {std::string(kDnsFailedText)};
  if (e.interrupted) return {say("连接中断，请检查网络后重试", "Connection was interrupted. Check your network and try again")};
  return {say("连接失败，请检查网络后重试", "Connection failed. Check your network and try again")};
}

}  // namespace

std::string format_volcengine_connect_error(const ws::ConnectError& error) {
  return volcengine_connect_failure(error).message;
}

namespace {

// The user's sentence for a refused handshake; `denied` is set when it is the
// plain refusal of access (403 with no more telling service code).
std::string rejection_text(const ws::HandshakeRejection& r, bool& denied) {
  auto status_code = printable_header(r.headers, "X-Api-Status-Code");
  auto api_message = printable_header(r.headers, "X-Api-Message");
  auto logid = printable_header(r.headers, "X-Tt-Logid");
  std::string body = unicode_text::sanitize_utf8(r.body);
  logging::warn("{} Handshake rejected: http_status={}, api_status_code={}, api_message={}, logid={}, body_len={}",
                kTag, r.status, status_code.value_or(""), api_message.value_or(""), logid.value_or(""),
                r.body.size());
  std::string joined;
  for (const auto& part : {status_code, api_message, r.body.empty() ? std::nullopt : std::optional(body)}) {
    if (!part) continue;
    if (!joined.empty()) joined += ' ';
    joined += *part;
  }
  static constexpr std::array<std::string_view, 7> kOverdue{
      "AccountOverdue", "ServiceOverdue", "OperationDenied.ServiceOverdue", "欠费", "余额不足", "余额逾期", "已欠费"};
  static constexpr std::array<std::string_view, 7> kNotEnabled{
      "服务未开通", "未开通", "not enabled", "not activate", "AccessDenied", "PermissionDenied", "UnauthorizedOperation"};
  static constexpr std::array<std::string_view, 7> kAuth{"invalid api key", "invalid access", "invalid token",
                                                         "signature",       "鉴权",           "认证",
                                                         "密钥"};
  auto say = [](std::string_view zh, std::string_view en) { return std::string(edition::text(zh, en)); };
  const std::string auth_failed = say("火山引擎鉴权失败，请检查凭证设置", "Volcengine authentication failed. Check credential settings");
  if (contains_any_ignore_case(joined, kOverdue)) {
    return say("火山引擎账户欠费或服务已停用，请在火山引擎控制台检查后重试",
               "The Volcengine account is overdue or the service is disabled. Check the Volcengine console and try again");
  }
  if (contains_any_ignore_case(joined, kNotEnabled)) {
    return say("火山引擎服务未开通或资源无权限，请在控制台检查服务和权限",
               "Volcengine service is not enabled or the resource has no permission. Check service and permissions in "
               "the console");
  }
  if (contains_any_ignore_case(joined, kAuth)) return auth_failed;
  switch (r.status) {
    case 400:
      return say("火山引擎请求参数无效，请检查模型和音频设置",
                 "Volcengine request parameters are invalid. Check model and audio settings");
    case 401: return auth_failed;
    case 403:
      denied = true;
      return say("访问被拒绝，请检查火山引擎凭证、权限、服务状态或账户状态",
                 "Access denied. Check Volcengine credentials, permissions, service status, or account status");
    case 404:
      return say("未找到火山引擎接口，请检查接口地址或模型设置",
                 "Volcengine endpoint was not found. Check endpoint or model settings");
    case 429: return say("火山引擎请求过于频繁，请稍后重试", "Volcengine requests are rate limited. Please try again later");
    default: break;
  }
  if (r.status >= 500 && r.status <= 599) {
    return say("火山引擎服务暂时不可用，请稍后重试", "Volcengine service is temporarily unavailable. Please try again later");
  }
  return format_localized("火山请求失败（HTTP {}），请稍后重试", "Volcengine request failed (HTTP {}). Please try again later",
                          std::to_string(r.status));
}

}  // namespace

ConnectFailure volcengine_connect_failure(const ws::ConnectError& error) {
  ConnectFailure failure;
  if (error.rejected) {
    failure.message = rejection_text(*error.rejected, failure.access_denied);
  } else {
    failure = transport_failure(error);
  }
  const SpeechFailure read = connect_failure(error, {});
  failure.kind = read.kind;
  failure.status = read.status;
  return failure;
}

std::string format_volcengine_business_error_for_user(std::int32_t code, std::string_view message) {
  auto say = [](std::string_view zh, std::string_view en) { return std::string(edition::text(zh, en)); };
  switch (code) {
    case 0:
    case kSuccessCode: return "Succeeded";
    case 45000001:
      return say("请求参数无效，请检查火山引擎模型和音频设置",
                 "Request parameters are invalid. Check Volcengine model and audio settings");
    case 45000002: return say("未收到有效音频，请重新录音", "No valid audio was received. Please record again");
    case 45000081: return say("火山引擎识别超时，请重试", "Volcengine recognition timed out. Please try again");
    case 45000151: return say("音频格式无效，请重新录音", "Audio format is invalid. Please record again");
    case 55000031: return say("火山引擎服务器繁忙，请稍后重试", "Volcengine server is busy. Please try again later");
    default: break;
  }
  if (code >= 55000000 && code <= 55099999) {
    return say("火山引擎服务内部错误，请稍后重试", "Volcengine service had an internal error. Please try again later");
  }
  return service_message(message);
}

std::string volcengine_error_frame_message(std::int32_t code, std::string_view text) {
  if (!is_success_code(code)) return format_volcengine_business_error_for_user(code, text);
  return service_message(text);
}

// ---------------------------------------------------------------- endpoint

VolcengineEndpoint endpoint_for_model(const ServiceEndpoints& endpoints, std::string_view model) {
  const std::string& base = endpoints.volcengine_ws_base;
  if (model == kNostreamModel) return {base + "/api/v3/sauc/bigmodel_nostream", false};
  return {base + "/api/v3/sauc/bigmodel_async", true};
}

// ---------------------------------------------------------------- the IO threads

namespace {

struct Outbound {
  enum class Kind { Frame, Close, Heartbeat };
  Kind kind = Kind::Frame;
  std::string bytes;
  // Kept by the configuration frame: fulfilled once the frame is written or
  // dropped, so that the acknowledgement wait starts after the write.
  std::shared_ptr<std::promise<void>> written;
};

struct Inbound {
  enum class Kind { Response, ParseFailed, Closed, SocketError };
  Kind kind = Kind::Closed;
  ServerResponse response;
  std::string text;
  bool timed_out = false;  // SocketError only: a write took longer than its limit
};

}  // namespace

// The state the session shares with its IO threads: the reader (server
// frames in) and the writer (frames, pings and the close out), and with the
// heartbeat, a timer of the session's clock. The writer and the reader are
// the IO task: the first of them to end ends the other, marks the connection
// lost and drops what is still queued; the inbound queue ends when both have
// ended.
struct VolcengineAsrStream::Io {
  std::unique_ptr<ws::ProxyWsStream> ws;
  rt::Clock* clock = nullptr;
  rt::Channel<Outbound> outbound;
  rt::Channel<Inbound> inbound;
  std::atomic<bool> alive{true};
  std::stop_source stop;
  std::vector<rt::TaskHandle> tasks;
  rt::Timer heartbeat;

  rt::Mutex mutex;
  std::condition_variable_any changed;
  int running GUARDED_BY(mutex) = 2;

  void push(Inbound item) { (void)inbound.try_send(std::move(item)); }

  void end_one() {
    bool first = false;
    bool last = false;
    {
      rt::MutexLock lock(mutex);
      first = running == 2;
      last = --running == 0;
    }
    if (first) {
      alive = false;
      stop.request_stop();
      outbound.close();
      while (outbound.try_recv()) {
      }
      logging::debug("{} IO task exiting", kTag);
    }
    if (last) inbound.close();
    changed.notify_all();
  }

  // Waits until the IO task has ended or `token` asks.
  void wait_ended(std::stop_token token) {
    rt::UniqueLock lock(mutex);
    changed.wait(lock, token, [&]() REQUIRES(mutex) { return running < 2; });
  }

  void run_reader(std::stop_token token) {
    while (true) {
      auto message = ws->next(token);
      if (token.stop_requested()) break;
      if (!message) {
        push({Inbound::Kind::SocketError, {}, message.error().message});
        break;
      }
      if (!*message || (*message)->kind == ws::WsMessage::Kind::Close) {
        push({Inbound::Kind::Closed, {}, {}});
        break;
      }
      if ((*message)->kind != ws::WsMessage::Kind::Binary) continue;
      auto parsed = parse_binary_response((*message)->data);
      if (parsed) {
        push({Inbound::Kind::Response, std::move(*parsed), {}});
      } else {
        push({Inbound::Kind::ParseFailed, {}, parsed.error()});
      }
    }
    end_one();
  }

  void run_writer(std::stop_token token) {
    while (auto item = outbound.recv(token)) {
      if (item->kind == Outbound::Kind::Close) {
        net::DeadlineStop limit(*clock, kCloseTimeout, token);
        (void)ws->send(ws::WsMessage::close_with(std::nullopt), limit.token());
        break;
      }
      bool frame = item->kind == Outbound::Kind::Frame;
      ws::SendResult sent;
      bool stopped = false;
      bool expired = false;
      {
        net::DeadlineStop limit(*clock, kWriteTimeout, token);
        sent = ws->send(frame ? ws::WsMessage::binary(std::move(item->bytes)) : ws::WsMessage::ping(),
                        limit.token());
        stopped = limit.caller_stopped();
        expired = limit.expired();
      }
      // Told after the write's limit is gone: what waits for it starts its
      // own limit with nothing else pending on the clock.
      if (item->written) item->written->set_value();
      if (sent) {
        if (!frame) logging::debug("{} Heartbeat ping sent", kTag);
        continue;
      }
      if (stopped) break;
      if (!frame) {
        push({Inbound::Kind::SocketError, {}, "Heartbeat ping failed"});
      } else if (expired) {
        push({Inbound::Kind::SocketError, {}, "WebSocket write timeout (5s)", true});
      } else {
        push({Inbound::Kind::SocketError, {}, "WebSocket write error: " + sent.error().detail});
      }
      break;
    }
    end_one();
  }

  // A heartbeat is queued for the writer every interval until the session
  // stops or its queue closes.
  void start_heartbeat() {
    const rt::TimePoint first = clock->now() + kHeartbeatInterval;
    heartbeat = clock->set_timer(first, [this, next = first]() mutable -> std::optional<rt::TimePoint> {
      if (stop.stop_requested() || !outbound.try_send({Outbound::Kind::Heartbeat, {}, {}})) return std::nullopt;
      return next += kHeartbeatInterval;
    });
  }

  void start(const std::shared_ptr<Io>& self) {
    using Body = void (Io::*)(std::stop_token);
    const std::pair<const char*, Body> loops[] = {{"volc-asr-read", &Io::run_reader},
                                                  {"volc-asr-write", &Io::run_writer}};
    for (const auto& [name, body] : loops) {
      // Captured by name: clang before 16 cannot capture a structured binding.
      tasks.push_back(rt::spawn(name, [self, body = body](std::stop_token task_stop) {
        // rt::shutdown and close() reach the thread through either source.
        std::stop_callback relay(task_stop, [self] { self->stop.request_stop(); });
        ((*self).*body)(self->stop.get_token());
      }));
    }
    start_heartbeat();
  }
};

// ---------------------------------------------------------------- the session

VolcengineAsrStream::VolcengineAsrStream(std::shared_ptr<Io> io, std::string request_id, bool streaming)
    : io_(std::move(io)), request_id_(std::move(request_id)), streaming_(streaming) {}

VolcengineAsrStream::~VolcengineAsrStream() { stop_io(); }

void VolcengineAsrStream::stop_io() {
  if (!io_) return;
  io_->stop.request_stop();
  io_->outbound.close();
  io_->heartbeat.cancel();
  for (auto& task : io_->tasks) task.join();
  io_->tasks.clear();
  io_->ws.reset();
}

// The writer takes frames while the connection lives; once its IO task has
// ended, a frame has nowhere to go.
SpeechResult<void> VolcengineAsrStream::send_frame(std::string_view audio, bool last) {
  if (!io_->alive) return speech_failed(Kind::Network, "WebSocket connection lost");
  if (!io_->outbound.try_send({Outbound::Kind::Frame, build_audio_message(audio, last, sequence_), {}})) {
    return speech_failed(Kind::Network, "WebSocket connection lost");
  }
  if (!last) ++sequence_;
  return {};
}

SpeechResult<void> VolcengineAsrStream::send_audio_typed(std::span<const std::int16_t> samples) {
  if (closed_) return speech_failed(Kind::Network, "Stream is closed");
  if (samples.empty()) {
    logging::debug("{} Skipping empty audio chunk", kTag);
    return {};
  }
  return send_frame(pcm16_le_bytes(samples), false);
}

SpeechResult<void> VolcengineAsrStream::flush_typed() {
  if (closed_) return {};
  logging::debug("{} Flushing stream (sending final packet)", kTag);
  return send_frame({}, true);
}

SpeechResult<AsrEvent> VolcengineAsrStream::next_event_typed(std::stop_token stop) {
  while (true) {
    if (closed_) return AsrEvent::error(connection_closed_message(kServiceName), Kind::Network);
    net::DeadlineStop limit(*io_->clock, kReadTimeout, stop);
    auto item = io_->inbound.recv(limit.token());
    if (!item) {
      if (item.error() == rt::RecvError::Closed) {
        closed_ = true;
        continue;
      }
      if (limit.caller_stopped()) return speech_failed(Kind::Provider, std::string(kStoppedMessage));
      logging::warn("{} Read timeout ({}s)", kTag, kReadTimeout.count());
      closed_ = true;
      return speech_failed(Kind::TimedOut, fmt::format("WebSocket read timeout ({}s)", kReadTimeout.count()));
    }
    switch (item->kind) {
      case Inbound::Kind::ParseFailed:
        // The service's error frames come this way, as does an answer that
        // won't read: either is the service's, whatever its words.
        logging::error("{} Failed to parse response: {}", kTag, item->text);
        return speech_failed(Kind::Provider, read_error(item->text));
      case Inbound::Kind::Closed:
        logging::debug("{} WebSocket closed by server", kTag);
        closed_ = true;
        continue;
      case Inbound::Kind::SocketError:
        logging::error("{} WebSocket error: {}", kTag, item->text);
        return speech_failed(item->timed_out ? Kind::TimedOut : Kind::Network, "WebSocket error: " + item->text);
      case Inbound::Kind::Response: break;
    }
    ServerResponse& r = item->response;
    if (!is_success_code(r.code)) {
      logging::error("{} Error response: {} - {}", kTag, r.code, r.message);
      return AsrEvent::error(format_volcengine_business_error_for_user(r.code, r.message));
    }
    if (r.result && !r.result->text.empty()) {
      const AsrResult& result = *r.result;
      logging::debug("{} Transcription result: {} chars", kTag, unicode_text::count_chars(result.text));
      bool interim = result.utterances && std::any_of(result.utterances->begin(), result.utterances->end(),
                                                      [](const Utterance& u) { return !u.definite; });
      if (interim) {
        if (!streaming_) accumulated_ = result.text;
        return AsrEvent::partial(result.text, 0);
      }
      if (streaming_ && !accumulated_.empty()) {
        accumulated_ += result.text;
      } else {
        accumulated_ = result.text;
      }
      logging::debug("{} Accumulated text: {} chars", kTag, unicode_text::count_chars(accumulated_));
    }
    if (r.last_package) {
      logging::debug("{} Received last package (protocol_sequence={})", kTag,
                     r.protocol_sequence ? std::to_string(*r.protocol_sequence) : std::string("None"));
      return AsrEvent::final_text(std::exchange(accumulated_, {}));
    }
  }
}

Status VolcengineAsrStream::close() {
  if (closed_) {
    stop_io();
    return {};
  }
  logging::debug("{} Closing stream", kTag);
  (void)io_->outbound.try_send({Outbound::Kind::Close, {}, {}});
  {
    net::DeadlineStop grace(*io_->clock, kCloseGrace);
    io_->wait_ended(grace.token());
  }
  stop_io();
  closed_ = true;
  return {};
}

SpeechResult<void> VolcengineAsrStream::send_config(const std::optional<std::string>& hotwords) {
  bool has_hotwords = hotwords && !hotwords->empty();
  logging::debug("{} Mode: {}, hotwords limit: {}", kTag,
                 streaming_ ? "streaming (bigmodel_async)" : "non-streaming (bigmodel_nostream)",
                 streaming_ ? "100 tokens" : "5000 words");
  logging::debug("{} Hotwords: provided={} bytes={}", kTag, has_hotwords, has_hotwords ? hotwords->size() : 0);
  std::string json = build_config_request(streaming_, hotwords);
  std::string frame = build_message(kConfigRequestType, json, false, sequence_);
  logging::debug("{} Sending config: payload_bytes={} compressed_bytes={}", kTag, json.size(), frame.size());
  auto written = std::make_shared<std::promise<void>>();
  auto done = written->get_future();
  if (!io_->outbound.try_send({Outbound::Kind::Frame, std::move(frame), std::move(written)})) {
    return speech_failed(Kind::Network, "WebSocket connection lost");
  }
  done.wait();
  sequence_ = 2;
  logging::debug("{} Configuration sent, reqid: {}, next_seq: {}", kTag, request_id_, sequence_);
  return {};
}

SpeechResult<void> VolcengineAsrStream::wait_for_config_ack() {
  net::DeadlineStop limit(*io_->clock, kConfigAckTimeout);
  while (true) {
    auto item = io_->inbound.recv(limit.token());
    if (!item) {
      if (item.error() == rt::RecvError::Closed) {
        return speech_failed(Kind::Network, "Reader task ended before config acknowledged");
      }
      return speech_failed(Kind::TimedOut, localize_error_message("配置确认超时", "Volcengine ASR configuration timed out"));
    }
    switch (item->kind) {
      case Inbound::Kind::ParseFailed:
        logging::debug("{} Parse error during config ack: {}", kTag, item->text);
        continue;
      case Inbound::Kind::Closed: return speech_failed(Kind::Network, "WebSocket closed during config");
      case Inbound::Kind::SocketError:
        return speech_failed(item->timed_out ? Kind::TimedOut : Kind::Network, "WebSocket error during config: " + item->text);
      case Inbound::Kind::Response: break;
    }
    const ServerResponse& r = item->response;
    if (!is_success_code(r.code)) {
      logging::error("{} Config error: code={}, message={}", kTag, r.code, r.message);
      return speech_failed(Kind::Provider, format_volcengine_business_error_for_user(r.code, r.message));
    }
    logging::debug("{} Config acknowledged (code={})", kTag, r.code);
    return {};
  }
}

std::expected<std::unique_ptr<VolcengineAsrStream>, ConnectFailure> VolcengineAsrStream::connect_with_auth(
    const CloudServices& cloud, const VolcengineAuth& auth, const std::string& url, std::optional<std::string> hotwords,
    bool streaming) {
  // A request that cannot be sent as it is: the settings' fault.
  auto failed = [](std::string message) { return std::unexpected(ConnectFailure{std::move(message)}); };
  rt::Clock& clock = cloud.network->clock();
  const rt::TimePoint t0 = clock.now();
  logging::info("{} Connecting to {}", kTag, url);
  if (auto secure = check_secure_endpoint(url); !secure) return failed(secure.error());
  net::HttpHeaders credentials = auth_headers(auth);
  if (auto valid = check_header_values(credentials); !valid) return failed(valid.error());

  std::string request_id;
  std::string connect_id;
  // Whether the last attempt's failure was the refusal of access; each
  // attempt starts without it, so a later time-out is no refusal.
  bool denied = false;
  ws::ConnectPolicy policy;
  policy.tag = std::string(kTag);
  policy.refresh_reason = "volcengine_asr_http_client_ws_retry";
  policy.initial_error = std::string(kConnectTimeoutText);
  policy.timeout_error = std::string(kConnectTimeoutText);
  policy.prepare = [&](int) -> std::expected<ws::WsRequest, std::string> {
    denied = false;
    request_id = random_id::uuid_v4();
    connect_id = random_id::uuid_v4();
    ws::WsRequest request{url, credentials};
    request.headers.push_back({"X-Api-Resource-Id", "volc.seedasr.sauc.duration"});
    request.headers.push_back({"X-Api-Request-Id", request_id});
    request.headers.push_back({"X-Api-Connect-Id", connect_id});
    return request;
  };
  policy.start_fields = [&](int) { return fmt::format(" reqid={} connect_id={}", request_id, connect_id); };
  policy.error_text = [&denied](const ws::ConnectError& e) {
    auto failure = volcengine_connect_failure(e);
    denied = failure.access_denied;
    return std::move(failure.message);
  };
  policy.log_user_message = true;
  policy.network = cloud.network.get();
  policy.clock = &clock;
  auto connected = ws::connect_with_retry_policy(policy);
  if (!connected) {
    const SpeechFailure read = connect_failure(connected.error(), connected.error().message);
    return std::unexpected(ConnectFailure{read.message, denied, read.kind, read.status});
  }

  logging::info("{} Connected, status: {} {}, X-Tt-Logid: {}, reqid: {}, connect_id: {}", kTag,
                connected->response.status, connected->response.reason,
                printable_header(connected->response.headers, "X-Tt-Logid").value_or(""), request_id, connect_id);
  auto io = std::make_shared<Io>();
  io->ws = std::move(connected->stream);
  io->clock = &clock;
  io->start(io);
  std::unique_ptr<VolcengineAsrStream> stream(new VolcengineAsrStream(io, request_id, streaming));
  auto set_up_failed = [](SpeechFailure failure) {
    return std::unexpected(ConnectFailure{std::move(failure.message), false, failure.kind, failure.status});
  };
  if (auto sent = stream->send_config(hotwords); !sent) return set_up_failed(std::move(sent.error()));
  if (url.find("bigmodel_async") != std::string::npos) {
    logging::debug("{} Using bigmodel_async endpoint, skipping config ACK wait", kTag);
  } else if (auto acked = stream->wait_for_config_ack(); !acked) {
    return set_up_failed(std::move(acked.error()));
  }
  logging::debug("{} Session ready in {:.3f}s", kTag, ms_since(clock, t0) / 1000.0);
  return stream;
}

Result<AsrStreamPtr> connect_from_config(const CloudServices& cloud, const config::VolcengineAsrConfig& section,
                                         const std::optional<std::string>& hotwords_json) {
  auto auth = config::volcengine_auth_from_config(section);
  if (!auth) return fail(auth.error());
  VolcengineEndpoint endpoint = endpoint_for_model(cloud.endpoints, section.model);
  auto stream =
      VolcengineAsrStream::connect_with_auth(cloud, *auth, endpoint.url, hotwords_json, endpoint.streaming);
  if (!stream) return fail(stream.error().message);
  return AsrStreamPtr(std::move(*stream));
}

}  // namespace asr::cloud::volcengine_asr
