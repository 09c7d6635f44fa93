// The websocket transport on Asio and Beast. Every connection has its own
// io_context: the connect phase runs it on the caller's thread, then the
// connection's IO thread owns it. The byte stream under the websocket is
// type-erased (`AnyStream`) so that one websocket type serves a plain socket,
// TLS, a tunnel, and TLS inside a TLS tunnel alike.
#include <utility>  // before Asio: its coroutine header uses std::exchange

// GCC 12 mistakes the coroutine frames' sized delete of Asio for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <variant>

#include "base/digest.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/deadline.hpp"
#include "net/http_errors.hpp"
#include "net/ws_proxy.hpp"
#include "rt/channel.hpp"
#include "rt/mutex.hpp"

namespace asr::cloud::ws_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::redirect_error;
using asio::use_awaitable;
using net::ManualProxy;
using net::ProxyMode;

namespace {

ConnectError unusable(std::string text) {
  ConnectError e{std::move(text)};
  e.unusable = true;
  return e;
}

// ---------------------------------------------------------------- AnyStream

using IoHandler = std::move_only_function<void(beast::error_code, std::size_t)>;

template <class Buffer, class Sequence>
Buffer first_buffer(const Sequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
    Buffer b(*it);
    if (b.size() > 0) return b;
  }
  return Buffer();
}

// A byte stream of any layering, for Asio's and Beast's composed operations.
// Reads and writes take the first non-empty buffer (a partial read or write
// is allowed by the stream contract).
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = AnyStream;

  struct Layer {
    virtual ~Layer() = default;
    virtual executor_type executor() = 0;
    virtual void read_some(asio::mutable_buffer buffer, IoHandler handler) = 0;
    virtual void write_some(asio::const_buffer buffer, IoHandler handler) = 0;
    virtual void close() = 0;
  };

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}
  AnyStream(AnyStream&&) = default;
  AnyStream& operator=(AnyStream&&) = default;

  executor_type get_executor() { return layer_->executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  void close() {
    if (layer_) layer_->close();
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const MutableBuffers& b) {
          layer_->read_some(first_buffer<asio::mutable_buffer>(b), IoHandler(std::move(h)));
        },
        handler, buffers);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) {
          layer_->write_some(first_buffer<asio::const_buffer>(b), IoHandler(std::move(h)));
        },
        handler, buffers);
  }

 private:
  std::unique_ptr<Layer> layer_;
};

// The websocket's closing handshake is done at the websocket level; the byte
// stream under it is simply closed.
void beast_close_socket(AnyStream& stream) { stream.close(); }

template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
  stream.close();
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(beast::error_code{}); });
}

struct TcpLayer final : AnyStream::Layer {
  tcp::socket socket;
  // Forgets the socket where a pending cancel could still reach it.
  std::function<void()> on_destroy;
  explicit TcpLayer(tcp::socket s) : socket(std::move(s)) {}
  ~TcpLayer() override {
    if (on_destroy) on_destroy();
  }
  AnyStream::executor_type executor() override { return socket.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { socket.async_read_some(b, std::move(h)); }
  void write_some(asio::const_buffer b, IoHandler h) override { socket.async_write_some(b, std::move(h)); }
  void close() override {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

struct TlsLayer final : AnyStream::Layer {
  std::shared_ptr<ssl::context> context;  // outlives the stream
  ssl::stream<AnyStream> stream;
  TlsLayer(AnyStream lower, std::shared_ptr<ssl::context> ctx) : context(std::move(ctx)), stream(std::move(lower), *context) {}
  AnyStream::executor_type executor() override { return stream.get_executor(); }
  void read_some(asio::mutable_buffer b, IoHandler h) override { stream.async_read_some(b, std::move(h)); }
  void write_some(asio::const_buffer b, IoHandler h) override { stream.async_write_some(b, std::move(h)); }
  void close() override { stream.next_layer().close(); }
};

std::shared_ptr<ssl::context> make_tls_context(const std::optional<std::string>& trusted_ca_pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  beast::error_code ec;
  if (const auto& pem = trusted_ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*pem), ec);
  } else {
    ctx->set_default_verify_paths(ec);
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Verification of the chain and of the name (or address) the peer must carry.
void require_peer_name(SSL* ssl_handle, const std::string& host) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    SSL_set_tlsext_host_name(ssl_handle, host.c_str());
  }
  (void)address;
}

// ---------------------------------------------------------------- one attempt

using Ms = std::chrono::milliseconds;

long long ms_since(rt::Clock& clock, rt::TimePoint start) {
  return std::chrono::duration_cast<Ms>(clock.now() - start).count();
}

// What the watchers of one connect call share with its steps. The watchers
// post `cancel_now` to the io_context; it closes whatever the step waits on.
struct Attempt : std::enable_shared_from_this<Attempt> {
  asio::io_context* ioc = nullptr;
  net::Network* network = nullptr;
  // The network's roots, read once for the call's TLS legs.
  std::optional<std::string> trusted_ca_pem;
  rt::Clock* clock = nullptr;
  std::atomic<bool> caller_expired{false};
  std::atomic<bool> step_expired{false};
  std::atomic<bool> done{false};
  // Touched only on the io_context's thread.
  tcp::resolver* resolver = nullptr;
  tcp::socket* socket = nullptr;

  void cancel_now() {
    if (done) return;
    beast::error_code ignored;
    if (resolver) resolver->cancel();
    if (socket) socket->close(ignored);
  }
  void post_cancel(std::shared_ptr<Attempt> self) {
    asio::post(*ioc, [self = std::move(self)] { self->cancel_now(); });
  }
  bool expired() const { return caller_expired || step_expired; }
};

// A failure of making the byte stream, before any localisation.
struct StreamFailure {
  enum class Kind {
    TargetConnect,  // TCP to the service
    ProxyConnect,   // TCP to the proxy
    ProxyTls,       // TLS to an HTTPS proxy
    Handshake,      // writing the CONNECT request
    Closed,         // the proxy closed before the end of its answer
    Read,           // reading the proxy's answer
    Invalid,        // no empty line within the limit
    Rejected,       // the answer's status is not 200
    Socks,          // the SOCKS5 negotiation
    Timeout,        // a step's own limit
    Internal,       // a mode or scheme that belongs to the other route
  };
  Kind kind;
  std::string detail;
  bool name_not_resolved = false;  // the proxy's host name was not found
  std::optional<std::uint16_t> proxy_status = {};  // Rejected: the status the proxy answered
  bool interrupted = false;  // the proxy reset or aborted the connection
};

// A reset or an abort by the peer, as the socket reports it.
bool cut_by_peer(const beast::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::connection_aborted;
}

// The status of an answer's status line ("HTTP/1.1 403 Forbidden"): three
// digits after the version, then the end or a space before the reason.
std::optional<std::uint16_t> status_of_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
  std::uint16_t status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  return status;
}

using StreamResult = std::expected<AnyStream, StreamFailure>;

// A failed TCP step, and whether it failed at looking up the host's name.
struct TcpFailure {
  beast::error_code error;
  bool lookup = false;
};

awaitable<std::expected<AnyStream, TcpFailure>> tcp_connect(Attempt& a, std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto layer = std::make_unique<TcpLayer>(tcp::socket(ex));
  a.resolver = &resolver;
  a.socket = &layer->socket;
  // A cancel posted before the step failed may run after the stream is gone.
  layer->on_destroy = [weak = a.weak_from_this(), socket = &layer->socket] {
    if (auto attempt = weak.lock(); attempt && attempt->socket == socket) attempt->socket = nullptr;
  };
  beast::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port), redirect_error(use_awaitable, ec));
  a.resolver = nullptr;
  const bool lookup_failed = ec && !a.expired();
  if (!ec && !a.expired()) co_await asio::async_connect(layer->socket, results, redirect_error(use_awaitable, ec));
  if (a.expired()) ec = asio::error::operation_aborted;
  if (ec) {
    a.socket = nullptr;
    co_return std::unexpected(TcpFailure{ec, lookup_failed});
  }
  // Speech frames are small and must not wait for the peer's delayed ACK.
  beast::error_code ignored;
  layer->socket.set_option(tcp::no_delay(true), ignored);
  co_return AnyStream(std::move(layer));
}

awaitable<std::expected<AnyStream, beast::error_code>> tls_over(Attempt& a, AnyStream lower, std::string host) {
  auto layer = std::make_unique<TlsLayer>(std::move(lower), make_tls_context(a.trusted_ca_pem));
  require_peer_name(layer->stream.native_handle(), host);
  beast::error_code ec;
  co_await layer->stream.async_handshake(ssl::stream_base::client, redirect_error(use_awaitable, ec));
  if (a.expired()) ec = asio::error::operation_aborted;
  if (ec) co_return std::unexpected(ec);
  co_return AnyStream(std::move(layer));
}

std::string connect_request(const std::string& host, std::uint16_t port, const ManualProxy& proxy) {
  std::string target = host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
  std::string out = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", target, port);
  if (!proxy.username.empty()) {
    out += fmt::format("Proxy-Authorization: Basic {}\r\n",
                       digest::base64(proxy.decoded_username() + ":" + proxy.decoded_password()));
  }
  out += "\r\n";
  return out;
}

// HTTP CONNECT over an open stream to the proxy. The answer is read one byte
// at a time so that nothing after its head is taken from the service.
awaitable<std::optional<StreamFailure>> http_connect(Attempt& a, AnyStream& s, const std::string& host,
                                                     std::uint16_t port, const ManualProxy& proxy,
                                                     std::string* status_line) {
  using K = StreamFailure::Kind;
  beast::error_code ec;
  std::string request = connect_request(host, port, proxy);
  co_await asio::async_write(s, asio::buffer(request), redirect_error(use_awaitable, ec));
  if (ec) co_return StreamFailure{.kind = K::Handshake, .detail = ec.message(), .interrupted = cut_by_peer(ec)};
  std::string head;
  head.reserve(256);
  char byte = 0;
  while (true) {
    std::size_t n = co_await s.async_read_some(asio::buffer(&byte, 1), redirect_error(use_awaitable, ec));
    if (a.expired()) co_return StreamFailure{K::Timeout, ""};
    if (ec == asio::error::eof || (!ec && n == 0)) co_return StreamFailure{K::Closed, ""};
    if (ec) co_return StreamFailure{.kind = K::Read, .detail = ec.message(), .interrupted = cut_by_peer(ec)};
    head.push_back(byte);
    if (head.size() >= 4 && head.ends_with("\r\n\r\n")) break;
    if (head.size() >= kMaxProxyResponseHead) co_return StreamFailure{K::Invalid, ""};
  }
  std::string text = unicode_text::sanitize_utf8(head);
  std::string first = text.substr(0, text.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  *status_line = first.empty() ? "unknown" : first;
  // Only the status itself opens the tunnel: a reason that reads "200" is
  // still the refusal its status says.
  const std::optional<std::uint16_t> status = status_of_line(first);
  if (status != 200) co_return StreamFailure{.kind = K::Rejected, .detail = *status_line, .proxy_status = status};
  co_return std::nullopt;
}

std::string_view socks_reply_text(unsigned char code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown SOCKS reply";
  }
}

// A SOCKS5 CONNECT (RFC 1928) with the user name and password method (RFC
// 1929) when the proxy has a user name. Host names go to the proxy unresolved.
awaitable<std::optional<StreamFailure>> socks5_connect(Attempt& a, AnyStream& s, const std::string& host,
                                                       std::uint16_t port, const ManualProxy& proxy) {
  using K = StreamFailure::Kind;
  auto failure = [&](std::string detail) { return StreamFailure{a.expired() ? K::Timeout : K::Socks, std::move(detail)}; };
  beast::error_code ec;
  std::string user = proxy.decoded_username();
  std::string password = proxy.decoded_password();
  bool with_auth = !proxy.username.empty();
  if (user.size() > 255 || password.size() > 255) co_return failure("user name or password too long");
  std::string greeting = with_auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  co_await asio::async_write(s, asio::buffer(greeting), redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ec.message());
  unsigned char choice[2];
  co_await asio::async_read(s, asio::buffer(choice), redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ec.message());
  if (choice[0] != 5) co_return failure("invalid response version");
  if (choice[1] == 0x02 && with_auth) {
    std::string auth = "\x01";
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(password.size()));
    auth += password;
    co_await asio::async_write(s, asio::buffer(auth), redirect_error(use_awaitable, ec));
    if (ec) co_return failure(ec.message());
    unsigned char status[2];
    co_await asio::async_read(s, asio::buffer(status), redirect_error(use_awaitable, ec));
    if (ec) co_return failure(ec.message());
    if (status[1] != 0) co_return failure("password authentication failed");
  } else if (choice[1] != 0x00) {
    co_return failure("no acceptable auth methods");
  }
  std::string request("\x05\x01\x00", 3);
  beast::error_code not_ip;
  auto address = asio::ip::make_address(host, not_ip);
  if (!not_ip && address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    request.push_back('\x01');
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (!not_ip && address.is_v6()) {
    auto bytes = address.to_v6().to_bytes();
    request.push_back('\x04');
    request.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    if (host.size() > 255) co_return failure("host name too long");
    request.push_back('\x03');
    request.push_back(static_cast<char>(host.size()));
    request += host;
  }
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  co_await asio::async_write(s, asio::buffer(request), redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ec.message());
  unsigned char reply[4];
  co_await asio::async_read(s, asio::buffer(reply), redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ec.message());
  if (reply[0] != 5) co_return failure("invalid response version");
  if (reply[1] != 0) co_return failure(std::string(socks_reply_text(reply[1])));
  std::size_t rest = 0;
  if (reply[3] == 1) {
    rest = 4 + 2;
  } else if (reply[3] == 4) {
    rest = 16 + 2;
  } else if (reply[3] == 3) {
    unsigned char len = 0;
    co_await asio::async_read(s, asio::buffer(&len, 1), redirect_error(use_awaitable, ec));
    if (ec) co_return failure(ec.message());
    rest = std::size_t(len) + 2;
  } else {
    co_return failure("unknown address type in reply");
  }
  std::string bound(rest, '\0');
  co_await asio::async_read(s, asio::buffer(bound), redirect_error(use_awaitable, ec));
  if (ec) co_return failure(ec.message());
  co_return std::nullopt;
}

// Runs one step under its own limit on the call's clock.
struct StepLimit {
  std::optional<net::DeadlineWatch> watch;
  StepLimit(const std::shared_ptr<Attempt>& a, std::optional<rt::Duration> limit) {
    a->step_expired = false;
    if (!limit) return;
    rt::Clock& clock = *a->clock;
    watch.emplace(clock, clock.now() + *limit, [a] {
      a->step_expired = true;
      a->post_cancel(a);
    });
  }
};

std::string target_of(const std::string& host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

// A tunnel through `proxy` to host:port (the proxy's TLS first for "https").
awaitable<StreamResult> open_tunnel(std::shared_ptr<Attempt> a, const ManualProxy& proxy, std::string host,
                                    std::uint16_t port, std::string_view mode_name, bool log_steps) {
  using K = StreamFailure::Kind;
  rt::Clock& clock = *a->clock;
  rt::TimePoint start = clock.now();
  auto connected = co_await tcp_connect(*a, proxy.bare_host(), proxy.port);
  if (!connected) {
    if (a->expired()) co_return std::unexpected(StreamFailure{K::Timeout, ""});
    const TcpFailure& failed = connected.error();
    co_return std::unexpected(StreamFailure{.kind = K::ProxyConnect,
                                            .detail = failed.error.message(),
                                            .name_not_resolved = failed.lookup,
                                            .interrupted = cut_by_peer(failed.error)});
  }
  AnyStream stream = std::move(*connected);
  if (proxy.scheme == "https") {
    auto secured = co_await tls_over(*a, std::move(stream), proxy.bare_host());
    if (!secured) {
      if (a->expired()) co_return std::unexpected(StreamFailure{K::Timeout, ""});
      co_return std::unexpected(StreamFailure{
          .kind = K::ProxyTls, .detail = secured.error().message(), .interrupted = cut_by_peer(secured.error())});
    }
    stream = std::move(*secured);
  }
  if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    if (auto failed = co_await socks5_connect(*a, stream, host, port, proxy)) co_return std::unexpected(*failed);
    co_return stream;
  }
  if (log_steps) {
    logging::debug("[WSProxy] http_proxy_tcp_connected mode={} scheme={} proxy_port={} target={} elapsed_ms={}",
                   mode_name, proxy.scheme, proxy.port, target_of(host, port), ms_since(clock, start));
  }
  std::string status_line;
  if (auto failed = co_await http_connect(*a, stream, host, port, proxy, &status_line)) {
    if (failed->kind == K::Rejected && log_steps) {
      logging::warn("[WSProxy] proxy_connect_rejected mode={} scheme={} proxy_port={} elapsed_ms={} status={}",
                    mode_name, proxy.scheme, proxy.port, ms_since(clock, start), status_line);
    }
    if (failed->kind == K::Handshake && log_steps) {
      logging::warn("[WSProxy] proxy_handshake_failed mode={} scheme={} proxy_port={} error={}", mode_name,
                    proxy.scheme, proxy.port, failed->detail);
    }
    co_return std::unexpected(*failed);
  }
  if (log_steps) {
    logging::debug("[WSProxy] http_proxy_tunnel_ready mode={} scheme={} proxy_port={} target={} elapsed_ms={}",
                   mode_name, proxy.scheme, proxy.port, target_of(host, port), ms_since(clock, start));
  }
  co_return stream;
}

// The user text of a stream-route failure.
std::string stream_route_text(const StreamFailure& f, std::string_view scheme) {
  using K = StreamFailure::Kind;
  bool socks = scheme == "socks5" || scheme == "socks5h";
  switch (f.kind) {
    case K::TargetConnect: return simplified_error("连接失败: " + f.detail, "Connection failed");
    case K::ProxyConnect:
      if (socks) return simplified_error("SOCKS5 代理连接失败: " + f.detail, "SOCKS5 proxy connection failed");
      return simplified_error("连接代理失败: " + f.detail, "Failed to connect to proxy");
    case K::ProxyTls: return simplified_error("连接代理失败: " + f.detail, "Failed to connect to proxy");
    case K::Handshake: return simplified_error("代理握手失败: " + f.detail, "Proxy handshake failed");
    case K::Closed: return simplified_error_or("代理连接被关闭", "Proxy connection was closed");
    case K::Read: return simplified_error("代理响应读取失败: " + f.detail, "Failed to read proxy response");
    case K::Invalid: return simplified_error_or("代理响应异常", "Proxy response was invalid");
    case K::Rejected: return simplified_error_or("代理拒绝连接", "Proxy rejected the connection");
    case K::Socks: return simplified_error("SOCKS5 代理连接失败: " + f.detail, "SOCKS5 proxy connection failed");
    case K::Timeout:
      if (socks) return simplified_error_or("SOCKS5 代理连接超时", "SOCKS5 proxy connection timed out");
      return simplified_error_or("HTTP 代理连接超时", "HTTP proxy connection timed out");
    case K::Internal: return f.detail;
  }
  return f.detail;
}

constexpr std::string_view kSystemModeOnStreamRoute = "系统代理模式必须通过 HTTP 客户端的 WebSocket 路由连接";
constexpr std::string_view kHttpsProxyOnStreamRoute = "HTTPS 代理必须通过 HTTP 客户端的 WebSocket 路由连接";

// The stream route's entry: direct for auto and none, a tunnel for a manual
// http or socks5 proxy. Failures come back as user texts, with whether a host
// name was not found; an empty text when the caller's limit passed.
awaitable<std::expected<AnyStream, ConnectError>> establish_stream(std::shared_ptr<Attempt> a, const ProxyMode& mode,
                                                                  std::string host, std::uint16_t port) {
  rt::Clock& clock = *a->clock;
  std::string target = target_of(host, port);
  if (mode.kind == ProxyMode::Kind::System) co_return std::unexpected(unusable(std::string(kSystemModeOnStreamRoute)));
  if (mode.kind != ProxyMode::Kind::Manual) {
    logging::debug("[WSProxy] route=direct mode={} target={}", mode.label(), target);
    rt::TimePoint start = clock.now();
    StepLimit limit(a, kDirectConnectTimeout);
    auto connected = co_await tcp_connect(*a, host, port);
    if (connected) {
      logging::debug("[WSProxy] direct_tcp_connect_success target={} elapsed_ms={}", target, ms_since(clock, start));
      co_return std::move(*connected);
    }
    if (a->caller_expired) co_return std::unexpected(ConnectError{});
    if (a->step_expired) {
      logging::warn("[WSProxy] direct_tcp_connect_timeout target={} elapsed_ms={}", target, ms_since(clock, start));
      co_return std::unexpected(ConnectError{simplified_error_or("连接超时", "Connection timed out")});
    }
    std::string detail = connected.error().error.message();
    logging::warn("[WSProxy] direct_tcp_connect_failed target={} elapsed_ms={} error={}", target,
                  ms_since(clock, start), detail);
    ConnectError e{stream_route_text({StreamFailure::Kind::TargetConnect, detail}, "")};
    e.name_not_resolved = connected.error().lookup;
    e.interrupted = cut_by_peer(connected.error().error);
    co_return std::unexpected(std::move(e));
  }
  // connect_via_proxy_url
  auto proxy = net::parse_manual_proxy_url(mode.url);
  if (!proxy) co_return std::unexpected(unusable(proxy.error()));
  logging::debug("[WSProxy] route=proxy mode=manual scheme={} proxy_port={} target={}", proxy->scheme, proxy->port,
                 target);
  if (proxy->scheme == "https") co_return std::unexpected(unusable(std::string(kHttpsProxyOnStreamRoute)));
  bool socks = proxy->scheme == "socks5" || proxy->scheme == "socks5h";
  if (!socks && proxy->scheme != "http") {
    co_return std::unexpected(
        unusable(simplified_error("不支持的代理协议: " + proxy->scheme, "Unsupported proxy protocol")));
  }
  rt::TimePoint start = clock.now();
  StepLimit limit(a, kProxyTunnelTimeout);
  auto tunnel = co_await open_tunnel(a, *proxy, host, port, "manual", true);
  if (a->caller_expired) co_return std::unexpected(ConnectError{});
  if (!tunnel) {
    StreamFailure f = a->step_expired ? StreamFailure{StreamFailure::Kind::Timeout, ""} : tunnel.error();
    if (!socks && f.kind == StreamFailure::Kind::ProxyConnect) {
      logging::warn("[WSProxy] proxy_connect_failed mode=manual scheme={} proxy_port={} error={}", proxy->scheme,
                    proxy->port, f.detail);
    }
    if (socks && f.kind != StreamFailure::Kind::Timeout) {
      logging::warn("[WSProxy] proxy_connect_failed mode=manual scheme={} proxy_port={} error={}", proxy->scheme,
                    proxy->port, f.detail);
      f.kind = StreamFailure::Kind::Socks;
    }
    ConnectError e{net::mask_proxy_credentials(stream_route_text(f, proxy->scheme), *proxy)};
    e.name_not_resolved = f.name_not_resolved;
    e.proxy_refused = f.proxy_status;
    e.interrupted = f.interrupted;
    co_return std::unexpected(std::move(e));
  }
  logging::debug("[WSProxy] {}_proxy_connect_success mode=manual scheme={} proxy_port={} target={} elapsed_ms={}",
                 socks ? "socks" : "http", proxy->scheme, proxy->port, target, ms_since(clock, start));
  co_return std::move(*tunnel);
}

// ---------------------------------------------------------------- the request

struct Target {
  std::string scheme;  // "ws" or "wss" (http and https are taken as the same)
  std::string host;    // without IPv6 brackets
  std::uint16_t port = 0;
  std::string resource;  // path and query
  bool secure() const { return scheme == "wss" || scheme == "https"; }
  std::string host_header() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    bool default_port = port == (secure() ? 443 : 80);
    return default_port ? h : fmt::format("{}:{}", h, port);
  }
};

std::expected<Target, ConnectError> parse_target(std::string_view url) {
  auto bad = [&](std::string detail) {
    return std::unexpected(
        unusable(simplified_error("构建 WebSocket 请求失败: " + detail, "Failed to build WebSocket request")));
  };
  std::string text(unicode_text::trim(url));
  auto sep = text.find("://");
  if (sep == std::string::npos) return bad("URL without scheme");
  Target t;
  t.scheme = unicode_text::ascii_lower(text.substr(0, sep));
  if (t.scheme != "ws" && t.scheme != "wss" && t.scheme != "http" && t.scheme != "https") {
    return bad("URL scheme not supported");
  }
  std::string rest = text.substr(sep + 3);
  std::size_t path_at = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_at);
  t.resource = path_at == std::string::npos ? "/" : rest.substr(path_at);
  if (auto hash = t.resource.find('#'); hash != std::string::npos) t.resource.resize(hash);
  if (t.resource.empty() || t.resource.front() == '?') t.resource = "/" + t.resource;
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad("invalid IPv6 address");
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port_text = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  if (t.host.empty()) {
    return std::unexpected(unusable(simplified_error_or("WebSocket 地址缺少主机名", "WebSocket address is missing a host")));
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit) ||
        std::stoul(port_text) > 65535) {
      return bad("invalid port number");
    }
    t.port = static_cast<std::uint16_t>(std::stoul(port_text));
  } else {
    t.port = t.secure() ? 443 : 80;
  }
  return t;
}

// ---------------------------------------------------------------- the connection

using WsStream = websocket::stream<AnyStream>;

struct Incoming {
  std::optional<WsMessage> message;
  std::optional<std::string> error;
};

// How long a stream's end waits for its pending operations, which end as
// soon as its socket is closed: this bounds a hang only.
constexpr std::chrono::seconds kEndBound{5};

// Waits for the IO thread's answer to one send.
struct Completion {
  rt::Mutex mutex;
  std::condition_variable_any cv;
  std::optional<SendResult> result GUARDED_BY(mutex);
  void set(SendResult s) {
    {
      rt::MutexLock lock(mutex);
      if (result) return;
      result = std::move(s);
    }
    cv.notify_all();
  }
  SendResult wait(std::stop_token stop) {
    rt::UniqueLock lock(mutex);
    cv.wait(lock, stop, [&]() REQUIRES(mutex) { return result.has_value(); });
    if (!result) return std::unexpected(SendFailure{SendFailure::Kind::Cancelled, "WebSocket send cancelled"});
    return *result;
  }
};

}  // namespace

struct ProxyWsStream::Impl {
  asio::io_context ioc;
  rt::Clock* clock = nullptr;  // the connect's; outlives the stream
  std::unique_ptr<WsStream> ws;
  std::thread io_thread;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  rt::Channel<Incoming> incoming;
  // The bytes of the messages in `incoming`: added by the IO thread, taken
  // off by the reader.
  std::atomic<std::size_t> queued_bytes{0};
  // Touched only on the IO thread.
  beast::flat_buffer read_buffer;
  std::deque<std::pair<WsMessage, std::shared_ptr<Completion>>> writes;
  bool writing = false;
  bool closed = false;
  bool close_sent = false;
  // Set once the IO thread's loop has nothing left to run.
  std::future<void> ran_dry;

  // Queues one incoming message unless the reader is too far behind; then the
  // connection ends here with the error as the last item (IO thread only).
  bool deliver(WsMessage message) {
    const std::size_t held = incoming.size();
    const std::size_t bytes = queued_bytes.load();
    if (held >= kMaxQueuedMessages || message.data.size() > kMaxQueuedBytes - std::min(bytes, kMaxQueuedBytes)) {
      logging::warn("[WSProxy] peer_too_fast queued_messages={} queued_bytes={} next_bytes={}", held, bytes,
                    message.data.size());
      incoming.try_send({{}, fmt::format(fmt::runtime(kPeerTooFast), held, bytes)});
      closed = true;
      incoming.close();
      beast::error_code ignored;
      ws->next_layer().close();
      fail_writes(lost());
      return false;
    }
    queued_bytes += message.data.size();
    incoming.try_send({std::move(message), {}});
    return true;
  }

  void start() {
    // One message may take the whole budget, never more.
    ws->read_message_max(kMaxQueuedBytes);
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (closed) return;
      if (kind == websocket::frame_type::ping) deliver(WsMessage::ping(std::string(payload)));
      if (kind == websocket::frame_type::pong) deliver(WsMessage::pong(std::string(payload)));
    });
    work.emplace(asio::make_work_guard(ioc));
    std::promise<void> dry;
    ran_dry = dry.get_future();
    io_thread = std::thread([this, dry = std::move(dry)]() mutable {
      read_next();
      ioc.run();
      dry.set_value();
    });
  }

  void read_next() {
    if (closed) return;
    ws->async_read(read_buffer, [this](beast::error_code ec, std::size_t) {
      // Already ended here (the peer was too fast); the read's end adds nothing.
      if (closed) return;
      if (ec) {
        // Once our close is under way, Beast's close operation reads the
        // server's close frame and the pending read ends as aborted.
        if (ec == websocket::error::closed || (close_sent && ec == asio::error::operation_aborted)) {
          const auto& reason = ws->reason();
          std::optional<CloseFrame> frame;
          if (reason.code != websocket::close_code::none) {
            frame = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.c_str())};
          }
          incoming.try_send({WsMessage::close_with(frame), {}});
        } else {
          incoming.try_send({{}, net::strip_url_from_error(ec.message())});
        }
        closed = true;
        incoming.close();
        fail_writes(lost());
        return;
      }
      std::string data = beast::buffers_to_string(read_buffer.data());
      read_buffer.consume(read_buffer.size());
      if (!deliver(ws->got_text() ? WsMessage::text(std::move(data)) : WsMessage::binary(std::move(data)))) return;
      read_next();
    });
  }

  static SendFailure lost() { return {SendFailure::Kind::Lost, "WebSocket connection lost"}; }

  // Tells the writes that have not started. The one in flight keeps its place
  // and its buffer until its own handler has run: that handler takes it off
  // the queue and tells its sender.
  void fail_writes(const SendFailure& failure) {
    auto first = writes.begin();
    if (writing && first != writes.end()) ++first;
    for (auto it = first; it != writes.end(); ++it) it->second->set(std::unexpected(failure));
    writes.erase(first, writes.end());
  }

  void enqueue(WsMessage message, std::shared_ptr<Completion> done) {
    if (closed) {
      done->set(std::unexpected(lost()));
      return;
    }
    writes.emplace_back(std::move(message), std::move(done));
    if (!writing) write_next();
  }

  void write_next() {
    if (writes.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto& [message, done] = writes.front();
    auto finish = [this](beast::error_code ec, std::size_t = 0) {
      auto item = std::move(writes.front());
      writes.pop_front();
      item.second->set(ec ? SendResult(std::unexpected(SendFailure{SendFailure::Kind::Write, ec.message()})) : SendResult());
      write_next();
    };
    switch (message.kind) {
      case WsMessage::Kind::Text:
      case WsMessage::Kind::Binary:
        ws->text(message.kind == WsMessage::Kind::Text);
        ws->async_write(asio::buffer(message.data), finish);
        break;
      case WsMessage::Kind::Ping:
        ws->async_ping(websocket::ping_data(message.data.substr(0, 125).c_str()), [finish](beast::error_code ec) mutable { finish(ec); });
        break;
      case WsMessage::Kind::Pong:
        ws->async_pong(websocket::ping_data(message.data.substr(0, 125).c_str()), [finish](beast::error_code ec) mutable { finish(ec); });
        break;
      case WsMessage::Kind::Close: {
        websocket::close_reason reason(websocket::close_code::normal);
        if (message.close) {
          reason.code = message.close->code;
          reason.reason = message.close->reason.substr(0, 123).c_str();
        }
        close_sent = true;
        ws->async_close(reason, [finish](beast::error_code ec) mutable { finish(ec); });
        break;
      }
    }
  }

  // The stream's end (IO thread): the socket closes under whatever still
  // waits on it (a close waiting for the peer's answer, a read), so each of
  // those ends with an error and its own handler runs.
  void end() {
    closed = true;
    incoming.close();
    if (ws) ws->next_layer().close();
    fail_writes(lost());
  }

  // Waits for the stream's own pending operations to end rather than
  // stopping the loop under them: a write's handler that ran after the queue
  // was emptied would read a write that is gone.
  ~Impl() {
    if (!io_thread.joinable()) return;
    asio::post(ioc, [this] { end(); });
    work.reset();
    if (ran_dry.wait_for(kEndBound) != std::future_status::ready) {
      logging::warn("[WSProxy] stream_end_stuck: stopped its loop with operations pending");
      ioc.stop();
    }
    io_thread.join();
    // Only a stopped loop leaves writes behind; their handlers never ran.
    for (auto& [message, done] : writes) done->set(std::unexpected(lost()));
  }
};

ProxyWsStream::ProxyWsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProxyWsStream::~ProxyWsStream() = default;
rt::Clock& ProxyWsStream::clock() const { return *impl_->clock; }

namespace {

// Takes an item's bytes off the stream's account of what waits unread.
void taken(ProxyWsStream::Impl& impl, const Incoming& item) {
  if (item.message) impl.queued_bytes -= item.message->data.size();
}

}  // namespace

std::expected<std::optional<WsMessage>, WsError> ProxyWsStream::next(std::stop_token stop) {
  auto item = impl_->incoming.recv(stop);
  if (!item) {
    if (item.error() == rt::RecvError::Closed) return std::nullopt;
    return std::unexpected(WsError{"WebSocket read cancelled"});
  }
  taken(*impl_, *item);
  if (item->error) return std::unexpected(WsError{*item->error});
  return std::move(item->message);
}

std::expected<std::optional<WsMessage>, WsError> ProxyWsStream::next_for(rt::Duration timeout, rt::Clock* clock) {
  rt::Clock& c = clock ? *clock : *impl_->clock;
  std::stop_source source;
  net::DeadlineWatch watch(c, c.now() + timeout, [&source] { source.request_stop(); });
  auto item = impl_->incoming.recv(source.get_token());
  if (!item && item.error() == rt::RecvError::Stopped) return std::unexpected(WsError{"WebSocket read timed out", true});
  if (!item) return std::nullopt;
  taken(*impl_, *item);
  if (item->error) return std::unexpected(WsError{*item->error});
  return std::move(item->message);
}

std::string SendFailure::text() const {
  return kind == Kind::Write ? "WebSocket send error: " + detail : detail;
}

SendResult ProxyWsStream::send(WsMessage message, std::stop_token stop) {
  auto done = std::make_shared<Completion>();
  asio::post(impl_->ioc, [impl = impl_.get(), message = std::move(message), done]() mutable {
    impl->enqueue(std::move(message), done);
  });
  return done->wait(stop);
}

std::size_t ProxyWsStream::unread() const { return impl_->incoming.size(); }
bool ProxyWsStream::ended() const { return impl_->incoming.is_closed(); }

Status ProxyWsStream::close(std::optional<CloseFrame> frame) {
  auto sent = send(WsMessage::close_with(frame.value_or(CloseFrame{})));
  if (!sent) return fail(sent.error().text());
  return {};
}

// ---------------------------------------------------------------- connect_ws

namespace {

struct Connected {
  std::unique_ptr<WsStream> ws;
  ProxyWsResponse response;
};
using Outcome = std::expected<Connected, ConnectError>;

ProxyWsResponse response_of(const websocket::response_type& res) {
  ProxyWsResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& field : res) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  return out;
}

std::string status_text(const websocket::response_type& res) {
  return fmt::format("{} {}", res.result_int(), std::string(res.reason()));
}

// The websocket handshake over a ready stream (TLS first for wss).
struct Handshake {
  std::unique_ptr<WsStream> ws;
  websocket::response_type response;
  beast::error_code tls_error;
  beast::error_code error;
};

awaitable<Handshake> run_handshake(std::shared_ptr<Attempt> a, AnyStream stream, const Target& target,
                                   const HttpHeaders& headers) {
  Handshake h;
  if (target.secure()) {
    auto secured = co_await tls_over(*a, std::move(stream), target.host);
    if (!secured) {
      h.tls_error = secured.error();
      co_return h;
    }
    stream = std::move(*secured);
  }
  h.ws = std::make_unique<WsStream>(std::move(stream));
  HttpHeaders kept;
  for (const auto& header : headers) {
    if (!is_websocket_generated_header(header.name)) kept.push_back(header);
  }
  h.ws->set_option(websocket::stream_base::decorator([kept](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& header : kept) req.insert(header.name, header.value);
  }));
  h.ws->auto_fragment(false);
  co_await h.ws->async_handshake(h.response, target.host_header(), target.resource,
                                 redirect_error(use_awaitable, h.error));
  co_return h;
}

// Whether the service's answer to the upgrade was read. A response starts as
// 200 OK, so its status cannot say; only a failure of the websocket's own
// (a declined upgrade, a bad accept key) comes after an answer, a socket's or
// a parser's does not.
bool upgrade_answered(const Handshake& h) {
  return !h.error || h.error.category() == websocket::make_error_code(websocket::error::upgrade_declined).category();
}

std::string_view route_label_zh(const ProxyMode& mode) {
  if (mode.kind == ProxyMode::Kind::System) return "系统代理";
  if (mode.kind == ProxyMode::Kind::Manual) return "自定义代理";
  return "代理";
}

// What a failed step saw; the message is the caller's to write.
ConnectError seen(bool name_not_resolved, std::optional<std::uint16_t> proxy_refused, bool interrupted) {
  ConnectError e;
  e.name_not_resolved = name_not_resolved;
  e.proxy_refused = proxy_refused;
  e.interrupted = interrupted;
  return e;
}

ConnectError caller_timeout() {
  ConnectError e{simplified_error_or("连接超时", "Connection timed out")};
  e.timed_out = true;
  return e;
}

// The HTTP client's route: its proxy for the URL (or none), our own stream
// to it, and the upgrade.
awaitable<Outcome> via_http_client(std::shared_ptr<Attempt> a, ProxyMode mode, Target target,
                                   const HttpHeaders& headers, rt::TimePoint t0) {
  rt::Clock& clock = *a->clock;
  std::string mode_name(mode.label());
  std::string tgt = target_of(target.host, target.port);
  logging::debug("[WSProxy] route=http_client_ws mode={} target={}", mode_name, tgt);
  net::HttpClient client = a->network->client();
  std::string http_url = fmt::format("{}://{}/", target.secure() ? "https" : "http", target.host_header());
  std::optional<ManualProxy> proxy = client.proxy_for(http_url);
  rt::TimePoint t1 = clock.now();
  // `read` carries what the failed step saw; its message is made here.
  auto send_failed = [&](std::string detail, ConnectError read = {}) -> Outcome {
    std::string text = net::mask_proxy_credentials(net::strip_url_from_error(detail), proxy);
    logging::warn("[WSProxy] http_client_ws_send_failed mode={} target={} elapsed_ms={} total_ms={} error={}",
                  mode_name, tgt, ms_since(clock, t1), ms_since(clock, t0), text);
    read.message = fmt::format("WebSocket {}连接失败: {}", route_label_zh(mode), text);
    return std::unexpected(std::move(read));
  };
  AnyStream stream;
  if (proxy) {
    auto tunnel = co_await open_tunnel(a, *proxy, target.host, target.port, mode_name, false);
    if (a->caller_expired) co_return std::unexpected(caller_timeout());
    if (!tunnel) {
      const StreamFailure& f = tunnel.error();
      std::string detail;
      switch (f.kind) {
        case StreamFailure::Kind::Rejected: detail = "proxy CONNECT rejected: " + f.detail; break;
        case StreamFailure::Kind::Closed: detail = "proxy closed the connection during CONNECT"; break;
        case StreamFailure::Kind::Invalid: detail = "invalid proxy response to CONNECT"; break;
        case StreamFailure::Kind::ProxyConnect: detail = "proxy connect error: " + f.detail; break;
        case StreamFailure::Kind::ProxyTls: detail = "proxy TLS handshake failed: " + f.detail; break;
        case StreamFailure::Kind::Socks: detail = "SOCKS5 proxy error: " + f.detail; break;
        default: detail = "proxy tunnel error: " + f.detail; break;
      }
      co_return send_failed(detail, seen(f.name_not_resolved, f.proxy_status, f.interrupted));
    }
    stream = std::move(*tunnel);
  } else {
    auto connected = co_await tcp_connect(*a, target.host, target.port);
    if (a->caller_expired) co_return std::unexpected(caller_timeout());
    if (!connected) {
      const TcpFailure& failed = connected.error();
      co_return send_failed("connect error: " + failed.error.message(),
                            seen(failed.lookup, std::nullopt, cut_by_peer(failed.error)));
    }
    stream = std::move(*connected);
  }
  Handshake h = co_await run_handshake(a, std::move(stream), target, headers);
  if (a->caller_expired) co_return std::unexpected(caller_timeout());
  if (h.tls_error) {
    co_return send_failed("tls handshake error: " + h.tls_error.message(),
                          seen(false, std::nullopt, cut_by_peer(h.tls_error)));
  }
  if (!upgrade_answered(h)) co_return send_failed(h.error.message(), seen(false, std::nullopt, cut_by_peer(h.error)));
  logging::info("[WSProxy] http_client_ws_response mode={} target={} status={} elapsed_ms={} total_ms={}", mode_name,
                tgt, status_text(h.response), ms_since(clock, t1), ms_since(clock, t0));
  rt::TimePoint t2 = clock.now();
  if (h.response.result_int() != 101) {
    logging::warn("[WSProxy] http_client_ws_handshake_rejected mode={} target={} status={}", mode_name, tgt,
                  status_text(h.response));
    ProxyWsResponse r = response_of(h.response);
    ConnectError e{fmt::format("HTTP error: {}", status_text(h.response))};
    e.rejected = HandshakeRejection{r.status, r.reason, r.headers, {}};
    co_return std::unexpected(std::move(e));
  }
  if (h.error) {
    std::string text = net::strip_url_from_error(h.error.message());
    logging::warn("[WSProxy] http_client_ws_upgrade_failed mode={} target={} elapsed_ms={} total_ms={} error={}",
                  mode_name, tgt, ms_since(clock, t2), ms_since(clock, t0), text);
    co_return std::unexpected(ConnectError{fmt::format("WebSocket {}升级失败: {}", route_label_zh(mode), text)});
  }
  logging::info("[WSProxy] http_client_ws_upgrade_success mode={} target={} elapsed_ms={} total_ms={}", mode_name,
                tgt, ms_since(clock, t2), ms_since(clock, t0));
  co_return Connected{std::move(h.ws), response_of(h.response)};
}

// The stream route: our own stream, then the handshake over it.
awaitable<Outcome> via_tunnel(std::shared_ptr<Attempt> a, ProxyMode mode, Target target, const HttpHeaders& headers,
                              rt::TimePoint t0) {
  rt::Clock& clock = *a->clock;
  std::string mode_name(mode.label());
  std::string tgt = target_of(target.host, target.port);
  rt::TimePoint stream_start = clock.now();
  auto stream = co_await establish_stream(a, mode, target.host, target.port);
  if (a->caller_expired) co_return std::unexpected(caller_timeout());
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  logging::debug("[WSProxy] stream_ready route=tunnel mode={} target={} elapsed_ms={} total_ms={}", mode_name, tgt,
                 ms_since(clock, stream_start), ms_since(clock, t0));
  rt::TimePoint hs_start = clock.now();
  Handshake h = co_await run_handshake(a, std::move(*stream), target, headers);
  if (a->caller_expired) co_return std::unexpected(caller_timeout());
  beast::error_code ec = h.tls_error ? h.tls_error : h.error;
  if (ec) {
    std::string text = net::strip_url_from_error(ec.message());
    logging::warn("[WSProxy] ws_handshake_failed route=tunnel mode={} target={} elapsed_ms={} total_ms={} error={}",
                  mode_name, tgt, ms_since(clock, hs_start), ms_since(clock, t0), text);
    ConnectError e{text};
    e.interrupted = cut_by_peer(ec);
    if (!h.tls_error && upgrade_answered(h) && h.response.result_int() != 101) {
      ProxyWsResponse r = response_of(h.response);
      e.message = fmt::format("HTTP error: {}", status_text(h.response));
      e.rejected = HandshakeRejection{r.status, r.reason, r.headers, h.response.body()};
    }
    co_return std::unexpected(std::move(e));
  }
  logging::info("[WSProxy] ws_handshake_success route=tunnel mode={} target={} status={} elapsed_ms={} total_ms={}",
                mode_name, tgt, status_text(h.response), ms_since(clock, hs_start), ms_since(clock, t0));
  co_return Connected{std::move(h.ws), response_of(h.response)};
}

}  // namespace

ConnectResult connect_ws(const WsRequest& request, const ConnectOptions& options) {
  net::Network& network = options.network ? *options.network : net::process_network();
  rt::Clock& clock = options.clock ? *options.clock : network.clock();
  rt::TimePoint t0 = clock.now();
  auto target = parse_target(request.url);
  if (!target) return std::unexpected(target.error());
  ProxyMode mode = network.proxy_mode();
  if (mode.kind == ProxyMode::Kind::Manual) {
    if (auto parsed = net::parse_manual_proxy_url(mode.url); !parsed) {
      return std::unexpected(unusable(parsed.error()));
    }
  }
  auto impl = std::make_unique<ProxyWsStream::Impl>();
  impl->clock = &clock;
  auto attempt = std::make_shared<Attempt>();
  attempt->ioc = &impl->ioc;
  attempt->network = &network;
  attempt->trusted_ca_pem = network.trusted_ca_pem();
  attempt->clock = &clock;
  std::optional<Outcome> outcome;
  {
    net::DeadlineWatch watch(clock, t0 + options.timeout, [attempt] {
      attempt->caller_expired = true;
      attempt->post_cancel(attempt);
    });
    std::stop_callback on_stop(options.stop, [attempt] {
      attempt->caller_expired = true;
      attempt->post_cancel(attempt);
    });
    auto flow = mode_uses_http_client_ws(mode) ? via_http_client(attempt, mode, *target, request.headers, t0)
                                               : via_tunnel(attempt, mode, *target, request.headers, t0);
    asio::co_spawn(impl->ioc, std::move(flow), [&outcome](std::exception_ptr error, Outcome result) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          outcome = std::unexpected(ConnectError{simplified_error(e.what(), "Connection failed")});
        }
        return;
      }
      outcome = std::move(result);
    });
    impl->ioc.run();
  }
  attempt->done = true;
  if (!outcome) return std::unexpected(caller_timeout());
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  impl->ioc.restart();
  impl->ws = std::move((*outcome)->ws);
  impl->start();
  return ConnectedWs{std::make_unique<ProxyWsStream>(std::move(impl)), std::move((*outcome)->response)};
}

}  // namespace asr::cloud::ws_proxy
