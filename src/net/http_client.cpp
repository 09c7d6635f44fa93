#include "net/http_client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/unicode_text.hpp"
#include "net/curl_api.hpp"
#include "net/deadline.hpp"
#include "net/http_errors.hpp"
#include "rt/mutex.hpp"

using localized::fill_placeholder;

namespace net {

namespace {

constexpr std::size_t kMaxIdleHandles = 5;
constexpr long kIdleConnectionSeconds = 300;
constexpr long kKeepAliveIdleSeconds = 30;
constexpr std::string_view kPlatformName = "linux";

// A multi handle with its one easy handle: the multi keeps the connections,
// so handing the pair to the next request reuses them.
struct TransferHandle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~TransferHandle() {
    // Only made once libcurl is open.
    if (easy) net::opened_curl().easy_cleanup(easy);
    if (multi) net::opened_curl().multi_cleanup(multi);
  }
};

}  // namespace

struct HttpClient::Impl {
  ProxyMode mode;
  ClientRole role = ClientRole::System;
  std::optional<ManualProxy> manual;  // the parsed manual proxy
  std::shared_ptr<const ClientBase> base;

  mutable rt::Mutex pool_mutex;
  mutable std::vector<std::unique_ptr<TransferHandle>> idle GUARDED_BY(pool_mutex);

  std::unique_ptr<TransferHandle> take() const {
    {
      rt::MutexLock lock(pool_mutex);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        net::opened_curl().easy_reset(h->easy);
        return h;
      }
    }
    auto h = std::make_unique<TransferHandle>();
    h->multi = net::opened_curl().multi_init();
    h->easy = net::opened_curl().easy_init();
    if (!h->multi || !h->easy) return nullptr;
    return h;
  }

  void give_back(std::unique_ptr<TransferHandle> h) const {
    rt::MutexLock lock(pool_mutex);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  std::string wanted = unicode_text::ascii_lower(name);
  for (const auto& h : headers) {
    if (unicode_text::ascii_lower(h.name) == wanted) return h.value;
  }
  return std::nullopt;
}

std::string_view role_label(ClientRole role) { return role == ClientRole::System ? "system" : "no_proxy"; }

const ProxyMode& HttpClient::mode() const {
  static const ProxyMode kNone;
  return impl_ ? impl_->mode : kNone;
}

ClientRole HttpClient::role() const { return impl_ ? impl_->role : ClientRole::System; }

std::optional<ManualProxy> HttpClient::proxy_for(std::string_view url) const {
  if (!impl_) return std::nullopt;
  switch (impl_->mode.kind) {
    case ProxyMode::Kind::Auto:
      if (impl_->role == ClientRole::NoProxy) return std::nullopt;
      return environment_proxy_for(url);
    case ProxyMode::Kind::System: return environment_proxy_for(url);
    case ProxyMode::Kind::Manual: return impl_->manual;
    case ProxyMode::Kind::None: return std::nullopt;
  }
  return std::nullopt;
}

Result<HttpClient> build_http_client(ClientRole role, const ProxyMode& mode, std::shared_ptr<const ClientBase> base) {
  auto impl = std::make_shared<HttpClient::Impl>();
  impl->mode = mode;
  impl->role = role;
  impl->base = base ? std::move(base) : std::make_shared<const ClientBase>();
  if (mode.kind == ProxyMode::Kind::Manual) {
    auto parsed = parse_manual_proxy_url(mode.url);
    if (!parsed) {
      logging::warn("[HTTP] Invalid custom proxy URL; proxy not applied");
      return fail(fmt::format("builder error: invalid proxy URL: {}", parsed.error()));
    }
    impl->manual = std::move(*parsed);
  }
  return HttpClient(std::move(impl));
}

Result<HttpClientSet> build_http_client_set(const ProxyMode& mode, std::shared_ptr<const ClientBase> base) {
  auto system = build_http_client(ClientRole::System, mode, base);
  if (!system) return fail(system.error());
  auto no_proxy = build_http_client(ClientRole::NoProxy, mode, base);
  if (!no_proxy) return fail(no_proxy.error());
  return HttpClientSet{mode, std::move(*system), std::move(*no_proxy)};
}

// ---------------------------------------------------------------- sending

namespace {

struct Transfer {
  const HttpRequest* request = nullptr;
  bool follow_redirects = true;
  HttpResponse response;
  HttpResponseHead head;       // of the answer being read
  bool head_complete = false;  // a final (non-1xx) head has been read
  bool head_told = false;
  bool stopped_by_caller = false;
  bool too_large = false;  // the body passed its cap
  std::size_t body_bytes = 0;
  net::IdleWatch* idle = nullptr;  // told of every byte of the answer

  void tell_head() {
    if (head_told) return;
    head_told = true;
    response.status = head.status;
    response.reason = head.reason;
    response.headers = head.headers;
    if (request->on_head) request->on_head(head);
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->idle) t->idle->touch();
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx or a redirect) starts a new head.
    t->head = {};
    t->head_complete = false;
    auto sp1 = line.find(' ');
    if (sp1 != std::string_view::npos) {
      auto rest = line.substr(sp1 + 1);
      auto sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      t->head.status = static_cast<std::uint16_t>(std::strtoul(std::string(code).c_str(), nullptr, 10));
      if (sp2 != std::string_view::npos) t->head.reason = std::string(rest.substr(sp2 + 1));
    }
  } else if (line.empty()) {
    if (t->head.status >= 200) t->head_complete = true;
    bool followed = t->follow_redirects && t->head.status / 100 == 3 && header_value(t->head.headers, "location");
    if (t->head_complete && !followed) {
      t->tell_head();
      if (t->request->skip_error_body && (t->head.status < 200 || t->head.status > 299)) {
        t->stopped_by_caller = true;
        return 0;
      }
      // An answer that announces more than the caller takes is not read at all.
      const auto cap = t->request->max_body_bytes;
      if (auto length = header_value(t->head.headers, "content-length"); cap && length) {
        std::uint64_t announced = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size() && announced > *cap) {
          t->too_large = true;
          return 0;
        }
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers.push_back({std::string(line.substr(0, colon)), std::string(unicode_text::trim(line.substr(colon + 1)))});
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->idle) t->idle->touch();
  t->tell_head();
  // Checked before the piece is kept: a hostile service cannot make the
  // program hold more than the cap, however long it keeps sending.
  if (const auto cap = t->request->max_body_bytes; cap && n > *cap - std::min(*cap, t->body_bytes)) {
    t->too_large = true;
    return 0;
  }
  t->body_bytes += n;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->stopped_by_caller = true;
      return 0;
    }
    return n;
  }
  t->response.body.append(data, n);
  return n;
}

HttpError make_error(HttpError::Kind kind, std::string_view detail, const std::optional<ManualProxy>& proxy) {
  const std::string_view prefix = client_failure_prefix(kind);
  std::string message = detail.empty() ? std::string(prefix) : fmt::format("{}: {}", prefix, detail);
  return {kind, mask_proxy_credentials(strip_url_from_error(message), proxy)};
}

HttpError::Kind kind_of(CURLcode code, bool body_started) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpError::Kind::Builder;
    default: return body_started ? HttpError::Kind::Body : HttpError::Kind::Request;
  }
}

// The codes of a connection that broke under the exchange.
bool broke(CURLcode code) {
  switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return true;
    default: return false;
  }
}

// The scheme of a URL, lower-cased; "(none)" when it has none.
std::string scheme_of(std::string_view url) {
  const std::size_t colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
  const bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                     std::all_of(scheme.begin(), scheme.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                     });
  return valid ? unicode_text::ascii_lower(scheme) : std::string("(none)");
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { net::opened_curl().slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { net::opened_curl().mime_free(m); }
};

}  // namespace

HttpResult HttpClient::send(const HttpRequest& request) const {
  if (!impl_) return std::unexpected(make_error(HttpError::Kind::Builder, "the HTTP client is not built", {}));
  // A line break in a header (a pasted key, say) would start a header of its
  // own; such a request is not sent. The value itself is never named.
  for (const auto& header : request.headers) {
    if ((header.name + header.value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return std::unexpected(make_error(HttpError::Kind::Builder, "invalid header value", {}));
    }
  }
  // libcurl is opened by the first request, not when a client is built.
  auto opened = net::curl();
  if (!opened) return std::unexpected(make_error(HttpError::Kind::Request, opened.error(), {}));
  const net::CurlApi& lib = **opened;
  std::optional<ManualProxy> proxy = proxy_for(request.url);
  auto handle = impl_->take();
  if (!handle) return std::unexpected(make_error(HttpError::Kind::Builder, "out of memory", proxy));
  CURL* h = handle->easy;

  Transfer t;
  t.request = &request;
  // libcurl would send a custom key header on to wherever a redirect points.
  t.follow_redirects = request.follow_redirects &&
                       std::none_of(request.headers.begin(), request.headers.end(),
                                    [](const HttpHeader& x) { return x.sensitive; });
  char errbuf[CURL_ERROR_SIZE] = {0};
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const bool tls_only = request.keep_tls_on_redirect && unicode_text::ascii_lower(request.url).starts_with("https:");
  lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls_only ? "https" : "http,https");
  lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, t.follow_redirects ? 1L : 0L);
  lib.easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  if (request.connect_to) {
    connect_to.reset(lib.slist_append(nullptr, request.connect_to->c_str()));
    lib.easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.get());
  }
  if (request.connect_timeout) {
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  }
  lib.easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  lib.easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  lib.easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  // Verification is always on, for the service and for an HTTPS proxy.
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  std::optional<std::string> ca = impl_->base->trusted_ca_pem;
  if (ca) {
    curl_blob blob{ca->data(), ca->size(), CURL_BLOB_COPY};
    lib.easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    lib.easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    // The blob takes the place of the built-in bundle file only; libcurl would
    // still read the system's certificate folder beside it.
    lib.easy_setopt(h, CURLOPT_CAPATH, nullptr);
    lib.easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  }
  // The proxy's answer to a tunnel's CONNECT is not the service's head: told
  // as one, its "200 Connection established" stood for every answer through
  // the tunnel, and its refusal for the service's own status.
  lib.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Every proxy decision is ours: an empty proxy also keeps libcurl from
  // reading the environment on its own.
  std::string proxy_url = proxy ? proxy->url_without_credentials() : std::string();
  lib.easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  std::string proxy_user, proxy_password;
  if (proxy && !proxy->username.empty()) {
    proxy_user = proxy->decoded_username();
    proxy_password = proxy->decoded_password();
    lib.easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
    lib.easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy_password.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](std::string line) { headers.reset(lib.slist_append(headers.release(), line.c_str())); };
  if (request.app_headers) {
    add_header(fmt::format("X-App-Version: {}", PLINVA_VERSION));
    add_header(fmt::format("X-App-Platform: {}", kPlatformName));
  }
  add_header("Expect:");  // no 100-continue round trip before a body
  for (const auto& header : request.headers) add_header(fmt::format("{}: {}", header.name, header.value));
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.multipart.empty()) {
    mime.reset(lib.mime_init(h));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = lib.mime_addpart(mime.get());
      lib.mime_name(p, part.name.c_str());
      lib.mime_data(p, part.data.data(), part.data.size());
      if (part.filename) lib.mime_filename(p, part.filename->c_str());
      if (part.content_type) lib.mime_type(p, part.content_type->c_str());
    }
    lib.easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST") lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    lib.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "GET" || !request.body.empty()) {
      lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (request.method != "POST") lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLM* multi = handle->multi;
  lib.multi_add_handle(multi, h);

  // The limits run on the injectable clock; a watcher wakes the wait below.
  rt::Clock& clock = request.clock ? *request.clock : impl_->base->clock ? *impl_->base->clock : rt::default_clock();
  rt::TimePoint start = clock.now();
  std::atomic<bool> cancelled{false};
  auto wake = [multi, &lib] { lib.multi_wakeup(multi); };
  std::optional<net::DeadlineWatch> overall;
  if (request.timeout) overall.emplace(clock, start + *request.timeout, wake);
  std::optional<net::IdleWatch> idle;
  if (request.idle_timeout) {
    idle.emplace(clock, *request.idle_timeout, wake);
    t.idle = &*idle;
  }
  std::optional<net::DeadlineWatch> head_watch;
  if (request.head_timeout) head_watch.emplace(clock, start + *request.head_timeout, wake);
  std::optional<net::DeadlineWatch> body_watch;
  std::stop_callback on_stop(request.stop, [&] {
    cancelled = true;
    wake();
  });

  std::optional<HttpError> failure;
  CURLcode result = CURLE_OK;
  int running = 1;
  while (true) {
    if (cancelled) {
      failure = make_error(HttpError::Kind::Cancelled, "", proxy);
      break;
    }
    if (overall && overall->expired()) {
      failure = make_error(HttpError::Kind::Timeout, "", proxy);
      break;
    }
    if (idle && idle->expired()) {
      failure = make_error(HttpError::Kind::Timeout, "no data arrived in time", proxy);
      break;
    }
    if (head_watch && head_watch->expired() && !t.head_complete) {
      failure = make_error(HttpError::Kind::Timeout, "no response head in time", proxy);
      break;
    }
    if (request.body_timeout && t.head_told && !body_watch) {
      body_watch.emplace(clock, clock.now() + *request.body_timeout, wake);
    }
    if (body_watch && body_watch->expired()) {
      failure = make_error(HttpError::Kind::Timeout, "the response body did not arrive in time", proxy);
      break;
    }
    CURLMcode mc = lib.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = make_error(HttpError::Kind::Request, lib.multi_strerror(mc), proxy);
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = lib.multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    lib.multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  lib.multi_remove_handle(multi, h);

  if (!failure && t.too_large) {
    failure = make_error(HttpError::Kind::Body,
                         fill_placeholder(kBodyTooLarge, std::to_string(*request.max_body_bytes)), proxy);
  }
  if (!failure && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped_by_caller)) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    failure = make_error(kind_of(result, t.body_bytes > 0), detail, proxy);
    failure->broken_connection = broke(result);
    long connect_status = 0;
    if (proxy && lib.easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_status) == CURLE_OK &&
        connect_status != 0 && (connect_status < 200 || connect_status > 299)) {
      failure = make_error(HttpError::Kind::Connect, detail, proxy);
      failure->proxy_refused = static_cast<std::uint16_t>(connect_status);
    }
    auto location = header_value(t.head.headers, "location");
    if (result == CURLE_UNSUPPORTED_PROTOCOL && !t.head_told && t.head.status / 100 == 3 && location) {
      failure = make_error(HttpError::Kind::Redirect, detail, proxy);
      failure->redirect_scheme = scheme_of(*location);
    }
  }
  if (failure) {
    // A connection in an unknown state is not handed to the next request.
    return std::unexpected(std::move(*failure));
  }
  t.tell_head();
  impl_->give_back(std::move(handle));
  return std::move(t.response);
}

// ---------------------------------------------------------------- the network

namespace {

struct ConnectionWarmupState {
  std::optional<rt::TimePoint> last_started;
  std::optional<rt::TimePoint> last_succeeded;
  bool in_flight = false;
};

}  // namespace

struct Network::State {
  std::shared_ptr<const ClientBase> base;
  std::atomic<std::shared_ptr<const HttpClientSet>> set;
  // Held by every publish, so that two rebuilds never race to replace the set.
  rt::Mutex update_lock;
  // When each role was last rebuilt.
  rt::Mutex stamps_mutex;
  std::optional<rt::TimePoint> system_refreshed GUARDED_BY(stamps_mutex);
  std::optional<rt::TimePoint> no_proxy_refreshed GUARDED_BY(stamps_mutex);
  rt::Mutex warmups_mutex;
  std::map<std::string, ConnectionWarmupState, std::less<>> warmups GUARDED_BY(warmups_mutex);

  rt::Clock& clock() const { return base->clock ? *base->clock : rt::default_clock(); }

  std::optional<rt::TimePoint>& stamp_of(ClientRole role) {
    return role == ClientRole::System ? system_refreshed : no_proxy_refreshed;
  }
  void stamp(std::initializer_list<ClientRole> roles, rt::TimePoint now) {
    rt::MutexLock lock(stamps_mutex);
    for (ClientRole role : roles) stamp_of(role) = now;
  }
  // Milliseconds since the role's rebuild while it is fresh; nothing otherwise.
  std::optional<long long> fresh_for(ClientRole role, rt::TimePoint now) {
    rt::MutexLock lock(stamps_mutex);
    const auto& slot = stamp_of(role);
    if (!slot) return std::nullopt;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *slot);
    if (elapsed < kClientRefreshDebounce) return elapsed.count();
    return std::nullopt;
  }
  void publish(HttpClientSet next) { set.store(std::make_shared<const HttpClientSet>(std::move(next))); }
};

Network::Network(ClientBase base) : state_(std::make_shared<State>()) {
  state_->base = std::make_shared<const ClientBase>(std::move(base));
  logging::debug("[HTTP] Network transport initialized");
  auto set = build_http_client_set(ProxyMode::automatic(), state_->base);
  if (!set) {
    logging::error("Failed to create network transport");
    std::abort();
  }
  state_->publish(std::move(*set));
}

Network::~Network() = default;

std::shared_ptr<const HttpClientSet> Network::client_set() const { return state_->set.load(); }
ProxyMode Network::proxy_mode() const { return client_set()->mode; }
std::string_view Network::route_for_provider(std::string_view) const { return client_set()->mode.route_label(); }
HttpClient Network::client() const { return client_set()->system; }
HttpClient Network::quenlark_api_client() const { return client(); }
HttpClient Network::client_for_provider(std::string_view) const { return client(); }
HttpClient Network::no_proxy_client() const { return client_set()->no_proxy; }

Result<HttpClient> Network::build_client(ClientRole role, const ProxyMode& mode) const {
  return build_http_client(role, mode, state_->base);
}

std::optional<std::string> Network::trusted_ca_pem() const {
  return state_->base->trusted_ca_pem;
}

rt::Clock& Network::clock() const { return state_->clock(); }

Status Network::apply_proxy_settings(const std::optional<config::NetworkSettings>& settings) {
  auto mode = ProxyMode::from_settings(settings);
  if (!mode) return fail(mode.error());
  rt::MutexLock lock(state_->update_lock);
  auto current = client_set();
  if (current->mode == *mode) {
    logging::debug("[HTTP] Proxy mode unchanged; skipping apply: {}", mode->label());
    return {};
  }
  auto set = build_http_client_set(*mode, state_->base);
  if (!set) return fail(fill_placeholder(kApplyProxyFailed, set.error()));
  std::string_view previous = current->mode.label();
  state_->publish(std::move(*set));
  state_->stamp({ClientRole::System, ClientRole::NoProxy}, clock().now());
  logging::info("[HTTP] Proxy mode applied previous_mode={} mode={} clients_refreshed=true", previous, mode->label());
  return {};
}

Status Network::validate_proxy_settings(const std::optional<config::NetworkSettings>& settings) const {
  auto mode = ProxyMode::from_settings(settings);
  if (!mode) return fail(mode.error());
  if (auto c = build_client(ClientRole::System, *mode); !c) return fail(fill_placeholder(kInvalidProxySystemClient, c.error()));
  if (auto c = build_client(ClientRole::NoProxy, *mode); !c) {
    return fail(fill_placeholder(kInvalidProxyNoProxyClient, c.error()));
  }
  return {};
}

namespace {

// The one-role rebuild of the automatic mode.
bool refresh_one_role(Network::State& state, ClientRole role) {
  bool system = role == ClientRole::System;
  if (state.fresh_for(role, state.clock().now())) {
    if (system) {
      logging::debug("[HTTP] Client refresh skipped (debounce)");
    } else {
      logging::debug("[HTTP] No-proxy client refresh skipped (debounce)");
    }
    return false;
  }
  rt::MutexLock lock(state.update_lock);
  auto current = state.set.load();
  auto client = build_http_client(role, current->mode, state.base);
  if (!client) {
    if (system) {
      logging::warn("[HTTP] Client refresh failed, keeping old client: {}", client.error());
    } else {
      logging::warn("[HTTP] No-proxy client refresh failed, keeping old client: {}", client.error());
    }
    return false;
  }
  HttpClientSet set = *current;
  (system ? set.system : set.no_proxy) = std::move(*client);
  state.publish(std::move(set));
  state.stamp({role}, state.clock().now());
  if (system) {
    logging::debug("[HTTP] Client refreshed for proxy update");
  } else {
    logging::debug("[HTTP] No-proxy client refreshed");
  }
  return true;
}

}  // namespace

bool Network::try_refresh_client() {
  if (proxy_mode().kind != ProxyMode::Kind::Auto) return refresh_all_clients(false, "requested");
  return refresh_one_role(*state_, ClientRole::System);
}

bool Network::try_refresh_no_proxy_client() {
  if (proxy_mode().kind != ProxyMode::Kind::Auto) return refresh_all_clients(false, "requested");
  return refresh_one_role(*state_, ClientRole::NoProxy);
}

bool Network::refresh_all_clients(bool force, std::string_view reason) {
  rt::MutexLock lock(state_->update_lock);
  auto current = client_set();
  std::string_view mode = current->mode.label();
  if (!force) {
    rt::TimePoint now = clock().now();
    if (auto elapsed = state_->fresh_for(ClientRole::System, now)) {
      logging::debug("[HTTP] All clients refresh skipped role=system reason={} mode={} elapsed_ms={} debounce_ms={}",
                     reason, mode, *elapsed, kClientRefreshDebounce.count());
      return false;
    }
    if (auto elapsed = state_->fresh_for(ClientRole::NoProxy, now)) {
      logging::debug("[HTTP] All clients refresh skipped role=no_proxy reason={} mode={} elapsed_ms={} debounce_ms={}",
                     reason, mode, *elapsed, kClientRefreshDebounce.count());
      return false;
    }
  }
  auto set = build_http_client_set(current->mode, state_->base);
  if (!set) {
    logging::warn("[HTTP] Client refresh failed, keeping old clients mode={} force={} reason={} error={}", mode, force,
                  reason, set.error());
    return false;
  }
  state_->publish(std::move(*set));
  state_->stamp({ClientRole::System, ClientRole::NoProxy}, clock().now());
  logging::info("[HTTP] All clients refreshed mode={} force={} reason={}", mode, force, reason);
  return true;
}

void Network::log_quenlark_api_transport_retry(std::string_view tag, std::string_view error_text,
                                               bool refreshed) const {
  if (!logging::enabled(logging::Level::Warn)) return;
  ProxyMode mode = proxy_mode();
  logging::warn("[{}] transport_retry provider=quenlark_api proxy_mode={} http_route={} refreshed_client={} error={}",
                tag, mode.label(), mode.route_label(), refreshed, strip_url_from_error(error_text));
}

bool Network::try_begin_connection_warmup(std::string_view key) {
  rt::MutexLock lock(state_->warmups_mutex);
  auto& entry = state_->warmups[std::string(key)];
  rt::TimePoint now = clock().now();
  if (entry.in_flight) return false;
  if (entry.last_succeeded && now - *entry.last_succeeded < kWarmupSuccessWindow) return false;
  if (entry.last_started && now - *entry.last_started < kWarmupStartWindow) return false;
  entry.in_flight = true;
  entry.last_started = now;
  return true;
}

void Network::finish_connection_warmup(std::string_view key, bool success) {
  rt::MutexLock lock(state_->warmups_mutex);
  auto it = state_->warmups.find(key);
  if (it == state_->warmups.end()) return;
  it->second.in_flight = false;
  if (success) it->second.last_succeeded = clock().now();
}

void Network::warmup_connection(std::string_view url, std::string_view provider_id) {
  std::string key = fmt::format("ai:{}:{}", provider_id, url);
  std::string_view route = route_for_provider(provider_id);
  if (!try_begin_connection_warmup(key)) {
    logging::debug("[AI] Connection warmup skipped provider={} http_route={}", provider_id, route);
    return;
  }
  HttpRequest request;
  request.method = "HEAD";
  request.url = std::string(url);
  request.timeout = kWarmupTimeout;
  bool success = client().send(request).has_value();
  finish_connection_warmup(key, success);
  logging::debug("[AI] Connection warmup provider={} http_route={} success={}", provider_id, route, success);
}

// ---------------------------------------------------------------- retry tests

bool is_retryable_http_client_error(const HttpError& error) {
  return error.is_connect() || error.is_timeout() || error.broken_connection;
}


// ---------------------------------------------------------------- the process's network

Network& process_network() {
  static Network network;
  return network;
}
std::shared_ptr<const HttpClientSet> current_http_client_set() { return process_network().client_set(); }
ProxyMode current_proxy_mode() { return process_network().proxy_mode(); }
std::string_view effective_http_proxy_route_for_provider(std::string_view id) {
  return process_network().route_for_provider(id);
}
HttpClient get_http_client() { return process_network().client(); }
HttpClient get_quenlark_api_http_client() { return process_network().quenlark_api_client(); }
HttpClient get_http_client_for_provider(std::string_view id) { return process_network().client_for_provider(id); }
HttpClient get_http_client_no_proxy() { return process_network().no_proxy_client(); }
Status apply_proxy_settings(const std::optional<config::NetworkSettings>& settings) {
  return process_network().apply_proxy_settings(settings);
}
Status validate_proxy_settings(const std::optional<config::NetworkSettings>& settings) {
  return process_network().validate_proxy_settings(settings);
}
bool try_refresh_http_client() { return process_network().try_refresh_client(); }
bool try_refresh_http_client_no_proxy() { return process_network().try_refresh_no_proxy_client(); }
bool refresh_all_http_clients(bool force, std::string_view reason) {
  return process_network().refresh_all_clients(force, reason);
}
void log_quenlark_api_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed) {
  process_network().log_quenlark_api_transport_retry(tag, error_text, refreshed);
}
bool try_begin_connection_warmup(std::string_view key) { return process_network().try_begin_connection_warmup(key); }
void finish_connection_warmup(std::string_view key, bool success) {
  process_network().finish_connection_warmup(key, success);
}
void warmup_connection(std::string_view url, std::string_view provider_id) {
  process_network().warmup_connection(url, provider_id);
}

}  // namespace net
