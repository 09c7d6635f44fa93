#include "asr/cloud/ws_session.hpp"

#include <fmt/core.h>

#include "asr/cloud/connect_failure.hpp"
#include "asr/cloud/connection_closed.hpp"
#include "asr/cloud/request_checks.hpp"
#include "asr/cloud/ws_io.hpp"
#include "base/logging.hpp"
#include "net/deadline.hpp"
#include "net/url.hpp"

namespace asr::cloud::ws_session {

std::string host_header_value(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port) {
  if (!port) return std::string(host);
  bool standard = (*port == 80 && (scheme == "http" || scheme == "ws")) ||
                  (*port == 443 && (scheme == "https" || scheme == "wss"));
  return standard ? std::string(host) : fmt::format("{}:{}", host, *port);
}

Result<WsRequest> build_request(std::string_view url, net::HttpHeaders service_headers,
                                const OpenTexts& texts) {
  auto parts = net::url::parse_parts(url);
  if (!parts) {
    // "wss://:443/path" has no host; a host that is there but malformed is an invalid address.
    if (url.find("://") != std::string_view::npos && parts.error().kind == net::url::ParseFailure::Kind::NoHost) {
      return simplified_error_or(texts.endpoint_missing_host);
    }
    return simplified_error(texts.endpoint_invalid, parts.error().message);
  }
  if (parts->host.empty()) return simplified_error_or(texts.endpoint_missing_host);
  if (auto valid = check_header_values(service_headers); !valid) {
    return simplified_error(texts.request_invalid, valid.error());
  }
  WsRequest request;
  request.url = std::string(url);
  request.headers.push_back({"Host", host_header_value(parts->scheme, parts->host, parts->port)});
  for (auto& header : service_headers) request.headers.push_back(std::move(header));
  return request;
}

namespace {

using Kind = SpeechFailure::Kind;

std::unexpected<SpeechFailure> open_failed(Kind kind, std::unexpected<std::string> text,
                                           std::optional<std::uint16_t> status = std::nullopt) {
  auto failed = speech_failed(kind, std::move(text));
  failed.error().status = status;
  return failed;
}

}  // namespace

asr::SpeechResult<std::unique_ptr<ProxyWsStream>> open(const CloudServices& cloud, const WsRequest& request,
                                                       const OpenTexts& texts, std::stop_token stop) {
  if (auto secure = check_secure_endpoint(request.url); !secure) {
    return open_failed(Kind::Provider, std::unexpected(std::move(secure.error())));
  }
  ws_proxy::ConnectOptions options;
  options.timeout = kConnectTimeout;
  options.network = cloud.network.get();
  options.stop = stop;
  auto connected = ws_proxy::connect_ws(request, options);
  if (!connected) {
    const auto& error = connected.error();
    auto text = error.rejected
                    ? simplified_error(texts.handshake_status,
                                       fmt::format("{} {}", error.rejected->status, error.rejected->reason))
                : error.timed_out ? simplified_error_or(texts.connect_timeout)
                                  : simplified_error(texts.connect_failed, error.message);
    return std::unexpected(connect_failure(error, std::move(text.error())));
  }
  auto status = connected->response.status;
  if (status != 101 && (status < 200 || status > 299)) {
    return open_failed(Kind::Provider,
                       simplified_error(texts.handshake_status, fmt::format("{} {}", status, connected->response.reason)),
                       status);
  }
  return std::move(connected->stream);
}

Status send(ProxyWsStream& ws, WsMessage message, const MessagePair& timed_out, const MessagePair& failed,
            std::chrono::milliseconds limit) {
  net::DeadlineStop bound(ws.clock(), limit);
  auto sent = ws.send(std::move(message), bound.token());
  if (sent) return {};
  if (bound.expired()) return simplified_error_or(timed_out);
  return simplified_error(failed, sent.error().text());
}

namespace {

// Reads until a text message, a close or the end; `deadline_of_read` gives
// the limit of each single read.
template <class DeadlineOfRead>
std::expected<Incoming, ReadFailure> read_incoming(ProxyWsStream& ws, std::stop_token stop,
                                                   DeadlineOfRead deadline_of_read) {
  while (true) {
    auto read = ws_io::read_until(ws, ws.clock(), deadline_of_read(), stop);
    switch (read.outcome) {
      case ws_io::Read::Outcome::Ended: return Incoming{Incoming::Kind::End, {}, {}};
      case ws_io::Read::Outcome::TimedOut: return std::unexpected(ReadFailure{ReadFailure::Kind::TimedOut, {}});
      case ws_io::Read::Outcome::Stopped: return std::unexpected(ReadFailure{ReadFailure::Kind::Stopped, {}});
      case ws_io::Read::Outcome::Failed:
        return std::unexpected(ReadFailure{ReadFailure::Kind::Transport, std::move(read.error)});
      case ws_io::Read::Outcome::Message: break;
    }
    switch (read.message.kind) {
      case WsMessage::Kind::Text: return Incoming{Incoming::Kind::Text, std::move(read.message.data), {}};
      case WsMessage::Kind::Close: return Incoming{Incoming::Kind::Close, {}, read.message.close};
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong:
      case WsMessage::Kind::Binary: break;
    }
  }
}

}  // namespace

std::expected<Incoming, ReadFailure> read_incoming_until(ProxyWsStream& ws, std::stop_token stop,
                                                         rt::TimePoint deadline) {
  return read_incoming(ws, stop, [deadline] { return deadline; });
}

AsrEvent failure_event(const StreamTexts& texts, std::string text) {
  logging::warn("{} next_event failed: {}", texts.log_tag, text);
  return AsrEvent::error(std::move(text));
}

std::variant<std::string, Result<AsrEvent>> next_text(ProxyWsStream& ws, std::stop_token stop,
                                                      const StreamTexts& texts, bool& closed) {
  // Each message read, a skipped one too, starts a fresh limit.
  auto incoming = read_incoming(ws, stop, [&ws] { return ws.clock().now() + kReadTimeout; });
  if (!incoming) {
    switch (incoming.error().kind) {
      case ReadFailure::Kind::Stopped: return Result<AsrEvent>(fail(std::string(kStoppedMessage)));
      case ReadFailure::Kind::TimedOut: return failure_event(texts, simplified_error_or(texts.read_timeout).error());
      case ReadFailure::Kind::Transport:
        return failure_event(texts, simplified_error(texts.transport, incoming.error().message).error());
    }
  }
  switch (incoming->kind) {
    case Incoming::Kind::Text: return std::move(incoming->text);
    case Incoming::Kind::Close:
      logging::debug("{} WebSocket closed: {}", texts.log_tag, close_frame_debug(incoming->close));
      break;
    case Incoming::Kind::End: break;
  }
  closed = true;
  std::string message = connection_closed_message(texts.service_name);
  if (texts.warn_on_connection_end) return failure_event(texts, std::move(message));
  return AsrEvent::error(std::move(message));
}

void close_quietly(ProxyWsStream& ws, std::chrono::milliseconds limit) {
  net::DeadlineStop bound(ws.clock(), limit);
  (void)ws.send(WsMessage::close_with(std::nullopt), bound.token());
}

std::string close_frame_debug(const std::optional<ws_proxy::CloseFrame>& frame) {
  if (!frame) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})", frame->code, frame->reason);
}

}  // namespace asr::cloud::ws_session
