#include "net/proxy.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/localized.hpp"
#include "base/logging.hpp"
#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "net/curl_api.hpp"
#include "net/url.hpp"

using localized::fill_placeholder;

namespace net {

namespace {

using net::url::is_special_scheme;

// The scheme as a browser's URL parser finds it: a letter, then letters,
// digits, "+", "-" or ".", then ":". Nothing when the text has none.
std::optional<std::size_t> scheme_end(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { net::opened_curl().url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
  const net::CurlApi& api = net::opened_curl();
  char* value = nullptr;
  if (api.url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  api.free(value);
  return out;
}

}  // namespace

std::string_view ProxyMode::label() const {
  switch (kind) {
    case Kind::Auto: return "auto";
    case Kind::System: return "system";
    case Kind::Manual: return "manual";
    case Kind::None: return "none";
  }
  return "auto";
}

std::string_view ProxyMode::route_label() const {
  switch (kind) {
    case Kind::Auto: return "auto_system";
    case Kind::System: return "system";
    case Kind::Manual: return "manual";
    case Kind::None: return "direct";
  }
  return "auto_system";
}

Result<ProxyMode> ProxyMode::from_settings(const std::optional<config::NetworkSettings>& settings) {
  std::string_view text = settings && settings->proxy_mode ? unicode_text::trim(*settings->proxy_mode) : "";
  if (text.empty() || text == "auto") return automatic();
  if (text == "none") return none();
  if (text == "system") return system();
  if (text != "manual") return fail(fill_placeholder(kUnsupportedProxyMode, text));
  std::string_view url = settings->proxy_url ? unicode_text::trim(*settings->proxy_url) : "";
  if (url.empty()) return fail(std::string(kProxyUrlEmpty));
  if (auto parsed = parse_manual_proxy_url(url); !parsed) return fail(parsed.error());
  return manual(std::string(url));
}

std::string ManualProxy::decoded_username() const { return percent_encoding::decode_lenient(username); }
std::string ManualProxy::decoded_password() const { return password ? percent_encoding::decode_lenient(*password) : std::string(); }

std::string ManualProxy::url_without_credentials() const { return fmt::format("{}://{}:{}", scheme, host, port); }

std::string ManualProxy::bare_host() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<ManualProxy> parse_manual_proxy_url(std::string_view raw) {
  std::string_view text = unicode_text::trim(raw);
  auto colon = scheme_end(text);
  if (!colon) return fail(std::string(kProxyUrlInvalid));
  std::string scheme = unicode_text::ascii_lower(text.substr(0, *colon));
  std::string_view rest = text.substr(*colon + 1);
  std::string normalised;
  if (is_special_scheme(scheme)) {
    // A special scheme's slashes are optional ("http:host:8080" has a host).
    rest.remove_prefix(std::min(rest.find_first_not_of("/\\"), rest.size()));
    normalised = scheme + "://" + std::string(rest);
  } else {
    // Without "//" the rest is an opaque path: a URL without a host.
    if (!rest.starts_with("//")) return fail(std::string(kProxyUrlMissingHost));
    normalised = scheme + ":" + std::string(rest);
  }
  auto api = net::curl();
  if (!api) return fail(api.error());
  UrlPtr url((*api)->url());
  if (!url) return fail("out of memory");
  CURLUcode rc = (*api)->url_set(url.get(), CURLUPART_URL, normalised.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) {
    return fail(std::string(is_special_scheme(scheme) ? kProxyUrlInvalid : kProxyUrlMissingHost));
  }
  if (rc != CURLUE_OK) return fail(std::string(kProxyUrlInvalid));
  ManualProxy proxy;
  proxy.scheme = scheme;
  proxy.host = url_part(url.get(), CURLUPART_HOST).value_or("");
  if (proxy.host.empty()) return fail(std::string(kProxyUrlMissingHost));
  proxy.username = url_part(url.get(), CURLUPART_USER).value_or("");
  proxy.password = url_part(url.get(), CURLUPART_PASSWORD);
  auto port = url_part(url.get(), CURLUPART_PORT);
  if (scheme == "http" || scheme == "https") {
    proxy.port = port ? static_cast<std::uint16_t>(std::stoul(*port)) : (scheme == "http" ? 80 : 443);
  } else if (scheme == "socks5" || scheme == "socks5h") {
    if (!port) return fail(std::string(kProxyUrlMissingPort));
    proxy.port = static_cast<std::uint16_t>(std::stoul(*port));
  } else {
    return fail(fill_placeholder(kUnsupportedProxyScheme, scheme));
  }
  return proxy;
}

namespace {

// The first non-empty variable of the list.
std::string env_first(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string host_of_url(std::string_view url, std::string* scheme_out) {
  auto api = net::curl();
  if (!api) return {};
  UrlPtr parsed((*api)->url());
  std::string text(url);
  if (!parsed || (*api)->url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  if (scheme_out) *scheme_out = unicode_text::ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
  std::string host = url_part(parsed.get(), CURLUPART_HOST).value_or("");
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return unicode_text::ascii_lower(host);
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view raw_host) {
  std::string host = unicode_text::ascii_lower(raw_host);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(", ", start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = unicode_text::ascii_lower(list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[') entry = entry.substr(1, entry.find(']') - 1);
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry.resize(colon);  // "host:port": the port is not compared
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<ManualProxy> environment_proxy_for(std::string_view url) {
  std::string scheme;
  std::string host = host_of_url(url, &scheme);
  if (host.empty()) return std::nullopt;
  if (no_proxy_matches(env_first({"no_proxy", "NO_PROXY"}), host)) return std::nullopt;
  bool secure = scheme == "https" || scheme == "wss";
  std::string value = secure ? env_first({"https_proxy", "HTTPS_PROXY"}) : env_first({"http_proxy", "HTTP_PROXY"});
  if (value.empty()) value = env_first({"all_proxy", "ALL_PROXY"});
  if (value.empty()) return std::nullopt;
  // A bare "host:port" is an HTTP proxy, as every client of these variables reads it.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  auto parsed = parse_manual_proxy_url(value);
  if (!parsed) {
    logging::warn("[HTTP] Ignoring unusable proxy from the environment: {}", parsed.error());
    return std::nullopt;
  }
  return parsed.value();
}

std::string mask_proxy_credentials(std::string_view text, const std::optional<ManualProxy>& proxy) {
  std::string out = net::url::mask_userinfo(text, "***");
  if (proxy) {
    auto hide = [&out](const std::string& secret) {
      if (secret.size() < 2) return;  // a single character would blank out the text
      for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
        out.replace(at, secret.size(), "***");
      }
    };
    for (const std::string& secret : {proxy->password.value_or(""), proxy->decoded_password(), proxy->username,
                                      proxy->decoded_username()}) {
      hide(secret);
    }
  }
  return out;
}

}  // namespace net
