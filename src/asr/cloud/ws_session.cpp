#include "asr/cloud/ws_session.hpp"

#include <fmt/core.h>

#include "base/logging.hpp"
#include "net/deadline.hpp"
#include "net/url.hpp"

namespace asr::cloud::ws_session {

namespace {

// A header value may not break the request's head.
bool valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b == '\r' || b == '\n' || b == 0 || (b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string host_header_value(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port) {
  if (!port) return std::string(host);
  bool standard = (*port == 80 && (scheme == "http" || scheme == "ws")) ||
                  (*port == 443 && (scheme == "https" || scheme == "wss"));
  return standard ? std::string(host) : fmt::format("{}:{}", host, *port);
}

Result<WsRequest> build_request(std::string_view url, ai::common::HttpHeaders service_headers,
                                const OpenTexts& texts) {
  auto parts = net::url::parse(url);
  if (!parts) {
    // The parser says "No host part in the URL" for "wss:///path".
    if (url.find("://") != std::string_view::npos && parts.error().find("host") != std::string::npos) {
      return simplified_error_or(texts.endpoint_missing_host);
    }
    return simplified_error(texts.endpoint_invalid, parts.error());
  }
  if (parts->host.empty()) return simplified_error_or(texts.endpoint_missing_host);
  WsRequest request;
  request.url = std::string(url);
  request.headers.push_back({"Host", host_header_value(parts->scheme, parts->host, parts->port)});
  for (auto& header : service_headers) {
    if (!valid_header_value(header.value)) {
      return simplified_error(texts.request_invalid, fmt::format("invalid value for header {}", header.name));
    }
    request.headers.push_back(std::move(header));
  }
  return request;
}

Result<std::unique_ptr<ProxyWsStream>> open(const WsRequest& request, const OpenTexts& texts, std::stop_token stop) {
  if (auto secure = require_secure_endpoint(request.url, texts.service); !secure) return fail(secure.error());
  ws_proxy::ConnectOptions options;
  options.timeout = kConnectTimeout;
  options.stop = stop;
  auto connected = ws_proxy::connect_ws(request, options);
  if (!connected) {
    const auto& error = connected.error();
    if (error.rejected) {
      return simplified_error(texts.handshake_status,
                              fmt::format("{} {}", error.rejected->status, error.rejected->reason));
    }
    if (error.timed_out) return simplified_error_or(texts.connect_timeout);
    return simplified_error(texts.connect_failed, error.message);
  }
  auto status = connected->response.status;
  if (status != 101 && (status < 200 || status > 299)) {
    return simplified_error(texts.handshake_status, fmt::format("{} {}", status, connected->response.reason));
  }
  return std::move(connected->stream);
}

Status send(ProxyWsStream& ws, WsMessage message, const MessagePair& timed_out, const MessagePair& failed,
            std::chrono::milliseconds limit) {
  rt::Clock& clock = rt::default_clock();
  std::stop_source expire;
  net::DeadlineWatch watch(clock, clock.now() + limit, [&expire] { expire.request_stop(); });
  auto sent = ws.send(std::move(message), expire.get_token());
  if (sent) return {};
  if (watch.expired()) return simplified_error_or(timed_out);
  return simplified_error(failed, sent.error());
}

std::expected<std::optional<WsMessage>, ReadFailure> read(ProxyWsStream& ws, std::stop_token stop,
                                                          std::chrono::milliseconds limit) {
  auto item = ws.next_for(limit, &rt::default_clock(), stop);
  if (item) return std::move(*item);
  if (item.error().timed_out) return std::unexpected(ReadFailure{ReadFailure::Kind::TimedOut, item.error().message});
  if (stop.stop_requested()) return std::unexpected(ReadFailure{ReadFailure::Kind::Stopped, item.error().message});
  return std::unexpected(ReadFailure{ReadFailure::Kind::Transport, item.error().message});
}

namespace {

template <class LimitOfNextRead>
std::expected<Incoming, ReadFailure> read_incoming_with(ProxyWsStream& ws, std::stop_token stop,
                                                        LimitOfNextRead limit_of_next_read) {
  while (true) {
    auto message = read(ws, stop, limit_of_next_read());
    if (!message) return std::unexpected(std::move(message.error()));
    if (!*message) return Incoming{Incoming::Kind::End, {}, {}};
    switch ((*message)->kind) {
      case WsMessage::Kind::Text: return Incoming{Incoming::Kind::Text, std::move((*message)->data), {}};
      case WsMessage::Kind::Close: return Incoming{Incoming::Kind::Close, {}, (*message)->close};
      case WsMessage::Kind::Ping:
      case WsMessage::Kind::Pong:
      case WsMessage::Kind::Binary: break;
    }
  }
}

}  // namespace

std::expected<Incoming, ReadFailure> read_incoming(ProxyWsStream& ws, std::stop_token stop,
                                                   std::chrono::milliseconds limit) {
  return read_incoming_with(ws, stop, [limit] { return limit; });
}

std::expected<Incoming, ReadFailure> read_incoming_until(ProxyWsStream& ws, std::stop_token stop,
                                                         rt::TimePoint deadline) {
  return read_incoming_with(ws, stop, [deadline] {
    auto left = deadline - rt::default_clock().now();
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
  });
}

std::string read_failure_text(const ReadFailure& failure, const MessagePair& timed_out, const MessagePair& transport) {
  if (failure.kind == ReadFailure::Kind::TimedOut) return simplified_error_or(timed_out).error();
  return simplified_error(transport, failure.message).error();
}

AsrEvent failure_event(const StreamTexts& texts, std::string text) {
  logging::warn("{} next_event failed: {}", texts.log_tag, text);
  return AsrEvent::error(std::move(text));
}

std::variant<std::string, Result<AsrEvent>> next_text(ProxyWsStream& ws, std::stop_token stop,
                                                      const StreamTexts& texts, bool& closed) {
  auto incoming = read_incoming(ws, stop);
  if (!incoming) {
    if (incoming.error().kind == ReadFailure::Kind::Stopped) return Result<AsrEvent>(fail(std::string(kStoppedMessage)));
    return failure_event(texts, read_failure_text(incoming.error(), texts.read_timeout, texts.transport));
  }
  switch (incoming->kind) {
    case Incoming::Kind::Text: return std::move(incoming->text);
    case Incoming::Kind::Close:
      logging::debug("{} WebSocket closed: {}", texts.log_tag, close_frame_debug(incoming->close));
      break;
    case Incoming::Kind::End: break;
  }
  closed = true;
  std::string message = closed_before_final(texts.service_name);
  if (texts.warn_on_connection_end) return failure_event(texts, std::move(message));
  return AsrEvent::error(std::move(message));
}

void close_quietly(ProxyWsStream& ws, std::chrono::milliseconds limit) {
  rt::Clock& clock = rt::default_clock();
  std::stop_source expire;
  net::DeadlineWatch watch(clock, clock.now() + limit, [&expire] { expire.request_stop(); });
  (void)ws.send(WsMessage::close_with(std::nullopt), expire.get_token());
}

std::string close_frame_debug(const std::optional<ws_proxy::CloseFrame>& frame) {
  if (!frame) return "None";
  return fmt::format("Some(CloseFrame {{ code: {}, reason: \"{}\" }})", frame->code, frame->reason);
}

}  // namespace asr::cloud::ws_session
