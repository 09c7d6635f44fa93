#pragma once
// The shared HTTP clients every network request of the system goes through:
// one client type (libcurl behind it, in the source file), and the program's
// `Network`, which publishes the set of two clients for the proxy mode in
// force, applies and checks the proxy setting, rebuilds the clients after
// transport failures and warms connections up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_input.hpp"
#include "base/result.hpp"
#include "config/network_config.hpp"
#include "net/http_error.hpp"
#include "net/proxy.hpp"
#include "rt/clock.hpp"
#include "rt/clock.hpp"

namespace net {

// Header fields in order; a name may repeat. Names compare without case.
struct HttpHeader {
  std::string name;
  std::string value;
  // A key or token: a request that holds one follows no redirect, whatever
  // `HttpRequest::follow_redirects` says.
  bool sensitive = false;
};
using HttpHeaders = std::vector<HttpHeader>;
// The first value of a header, or nothing.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  std::string reason;
  HttpHeaders headers;
};

// The largest answer body a request takes unless it says otherwise: the cap
// of a service's JSON reply, which is what nearly every request reads.
inline constexpr std::size_t kDefaultMaxBodyBytes = json_input::kServiceReply.max_bytes;

// The text of an answer over its cap: "response body too large: over {} bytes".
inline constexpr std::string_view kBodyTooLarge = "response body too large: over {} bytes";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // When not empty the body is sent as multipart/form-data made of these.
  std::vector<MultipartPart> multipart;
  // The whole request, head and body, ends within this limit: a stalled server
  // gives a time-out error, never a hang. Only a transfer that may rightly take
  // hours (a model file) goes without, and it sets `idle_timeout` instead.
  std::optional<std::chrono::milliseconds> timeout{std::chrono::milliseconds(60000)};
  // When set, the response head must arrive within this limit.
  std::optional<std::chrono::milliseconds> head_timeout;
  // When set, the body must end within this limit counted from the head.
  std::optional<std::chrono::milliseconds> body_timeout;
  // When set, the request fails once no byte of the answer has arrived for
  // this long (counted from the start, then from the last byte).
  std::optional<std::chrono::milliseconds> idle_timeout;
  // When set, the connection (with a proxy's tunnel and TLS) must be up within
  // this limit. libcurl's own timer: it bounds socket set-up only.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // "host:port:address:port": the connection goes to that address instead of
  // resolving the host (the host still names the TLS peer). Lets a caller
  // connect only to addresses it has checked.
  std::optional<std::string> connect_to;
  // Redirects are followed unless this is off; requests that carry a key turn
  // it off, so the key never follows a redirect to another host or scheme.
  bool follow_redirects = true;
  long max_redirects = 10;
  // A redirect of an https request may lead to https only, never down to
  // plain http.
  bool keep_tls_on_redirect = false;
  // The X-App-Version and X-App-Platform headers. Hosts that are not the
  // maker's or a model service's (the model hub) are not told them.
  bool app_headers = true;
  // An answer outside 200-299 ends the request right after its head: the body
  // is never read (the response then has an empty body).
  bool skip_error_body = false;
  // Told the final head as soon as it has arrived; may be empty.
  std::function<void(const HttpResponseHead&)> on_head;
  // When set, receives the body piece by piece instead of `HttpResponse::body`;
  // returning false ends the request (not an error).
  std::function<bool(std::string_view)> on_body;
  // The body may be at most this long, counted while it arrives (held or
  // handed to `on_body`): an answer that says it is longer ends at its head,
  // one that grows past it ends there, both with a Body error (kBodyTooLarge).
  // Only a transfer written to disk piece by piece with checks of its own (a
  // model file) goes without.
  std::optional<std::size_t> max_body_bytes{kDefaultMaxBodyBytes};
  // The clock of every limit; the client's own clock when null.
  rt::Clock* clock = nullptr;
  // Ends the request early with a Cancelled error.
  std::stop_token stop;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string reason;
  HttpHeaders headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const { return header_value(headers, name); }
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Which of the set's two clients: `system` follows the mode; `no_proxy` goes
// direct in the automatic mode and is otherwise the same.
enum class ClientRole { System, NoProxy };
std::string_view role_label(ClientRole role);  // "system", "no_proxy"

// What every client of one network shares: the trusted roots and the clock
// of limits.
struct ClientBase {
  // PEM certificates that replace the system's trust store for every TLS leg
  // (requests, HTTPS proxies); none: the system's store.
  std::optional<std::string> trusted_ca_pem;
  // The clock of a request's limits when the request names none; null: the
  // system clock.
  std::shared_ptr<rt::Clock> clock;
};

// A handle to one client; copies share its connection pool. Thread-safe.
class HttpClient {
 public:
  HttpClient() = default;  // an empty handle; sending through it fails
  HttpResult send(const HttpRequest& request) const;

  const ProxyMode& mode() const;
  ClientRole role() const;
  // The proxy a request to `url` goes through, or nothing for a direct one.
  std::optional<ManualProxy> proxy_for(std::string_view url) const;
  bool valid() const { return impl_ != nullptr; }
  bool same_as(const HttpClient& other) const { return impl_ == other.impl_; }

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend Result<HttpClient> build_http_client(ClientRole role, const ProxyMode& mode,
                                              std::shared_ptr<const ClientBase> base);
  std::shared_ptr<const Impl> impl_;
};

// A client on `base` with the route of `role` in `mode`.
Result<HttpClient> build_http_client(ClientRole role, const ProxyMode& mode,
                                     std::shared_ptr<const ClientBase> base = nullptr);

// The published record: both clients, built for one mode, never changed.
struct HttpClientSet {
  ProxyMode mode;
  HttpClient system;
  HttpClient no_proxy;
};
// Both clients, or the first build error.
Result<HttpClientSet> build_http_client_set(const ProxyMode& mode, std::shared_ptr<const ClientBase> base = nullptr);

// Error texts of applying and checking a setting (Chinese only).
inline constexpr std::string_view kApplyProxyFailed = "应用代理设置失败: {}";
inline constexpr std::string_view kInvalidProxySystemClient = "代理配置无效（system-proxy client）: {}";
inline constexpr std::string_view kInvalidProxyNoProxyClient = "代理配置无效（no-proxy client）: {}";

// A role's client counts as freshly built for this long after its rebuild.
inline constexpr std::chrono::milliseconds kClientRefreshDebounce{2000};

inline constexpr std::chrono::seconds kWarmupStartWindow{15};
inline constexpr std::chrono::seconds kWarmupSuccessWindow{60};
inline constexpr std::chrono::seconds kWarmupTimeout{2};
inline constexpr std::string_view kMemberAuthWarmupKey = "member_auth:/memberships/my";

// The program's network: the published set of clients for the proxy mode in
// force, its rebuilds, the connection warm-ups, and what its clients and
// websockets share (the trusted roots, the clock). The program builds one and
// hands it to every part that sends; a test builds one with its CA and its
// clock. Thread-safe: readers of the set take no lock.
class Network {
 public:
  explicit Network(ClientBase base = {});
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // --- The published set. ---
  std::shared_ptr<const HttpClientSet> client_set() const;
  ProxyMode proxy_mode() const;
  // The route label of the current mode; the provider is not consulted.
  std::string_view route_for_provider(std::string_view provider_id) const;
  HttpClient client() const;
  // The client for the maker's own API: the same as `client`.
  HttpClient quenlark_api_client() const;
  HttpClient client_for_provider(std::string_view provider_id) const;
  HttpClient no_proxy_client() const;
  // A client of this network's base outside the set (its own route).
  Result<HttpClient> build_client(ClientRole role, const ProxyMode& mode) const;

  // Publishes clients for the setting, unless the mode in force is the same.
  Status apply_proxy_settings(const std::optional<config::NetworkSettings>& settings);
  // Whether clients can be built for the setting; publishes nothing.
  Status validate_proxy_settings(const std::optional<config::NetworkSettings>& settings) const;

  // --- Rebuilds after transport failures. ---
  // True when a new system-role client was published (debounced; outside the
  // automatic mode the same as `refresh_all_clients(false, "requested")`).
  bool try_refresh_client();
  bool try_refresh_no_proxy_client();
  // True when a new set was published; without `force` skipped while either
  // role is freshly built.
  bool refresh_all_clients(bool force, std::string_view reason);
  // The warning line of the maker's API clients when they retry.
  void log_quenlark_api_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed) const;

  // --- Connection warm-up. ---
  // True when the caller may warm `key` now; it must then call
  // `finish_connection_warmup`. Times come from the network's clock.
  bool try_begin_connection_warmup(std::string_view key);
  void finish_connection_warmup(std::string_view key, bool success);
  // One HEAD request to `url` with the system-role client, at most 2 s, at
  // most once per 15 s per provider and URL and not for 60 s after a success.
  // Blocks: a caller that must not wait posts it as a job of the runtime.
  void warmup_connection(std::string_view url, std::string_view provider_id);

  // --- What the websocket transport shares with the clients. ---
  std::optional<std::string> trusted_ca_pem() const;
  rt::Clock& clock() const;

  struct State;

 private:
  explicit Network(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Whether a failure without an HTTP answer is worth one retry on fresh
// clients: no connection, a time limit, or a connection that broke.
bool is_retryable_http_client_error(const HttpError& error);

// --- The network of the process, until every part takes the program's. ---
Network& process_network();
std::shared_ptr<const HttpClientSet> current_http_client_set();
ProxyMode current_proxy_mode();
std::string_view effective_http_proxy_route_for_provider(std::string_view provider_id);
HttpClient get_http_client();
HttpClient get_quenlark_api_http_client();
HttpClient get_http_client_for_provider(std::string_view provider_id);
HttpClient get_http_client_no_proxy();
Status apply_proxy_settings(const std::optional<config::NetworkSettings>& settings);
Status validate_proxy_settings(const std::optional<config::NetworkSettings>& settings);
bool try_refresh_http_client();
bool try_refresh_http_client_no_proxy();
bool refresh_all_http_clients(bool force, std::string_view reason);
void log_quenlark_api_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed);
bool try_begin_connection_warmup(std::string_view key);
void finish_connection_warmup(std::string_view key, bool success);
void warmup_connection(std::string_view url, std::string_view provider_id);

}  // namespace net
