#pragma once
// The user's proxy setting as the network layer applies it: the four modes with
// their log labels, the manual proxy URL and what it parses into, the
// operating system's proxy (the environment, on this desktop) and the masking
// that keeps proxy credentials out of every log line and error text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/network_config.hpp"

namespace net {

// Exact texts of the proxy setting's errors (they exist in Chinese only).
inline constexpr std::string_view kUnsupportedProxyMode = "不支持的代理模式: {}";
inline constexpr std::string_view kProxyUrlEmpty = "自定义代理地址不能为空";
inline constexpr std::string_view kProxyUrlInvalid = "代理地址格式无效";
inline constexpr std::string_view kProxyUrlMissingHost = "代理地址缺少主机";
inline constexpr std::string_view kProxyUrlMissingPort = "代理地址缺少端口";
inline constexpr std::string_view kUnsupportedProxyScheme = "不支持的代理协议: {}";

// The effective proxy mode. Two manual modes are equal when their URL texts are
// equal byte for byte.
struct ProxyMode {
  enum class Kind { Auto, System, Manual, None };
  Kind kind = Kind::Auto;
  std::string url;  // Manual only: trimmed, otherwise as the user gave it

  static ProxyMode automatic() { return {}; }
  static ProxyMode system() { return {Kind::System, {}}; }
  static ProxyMode manual(std::string url) { return {Kind::Manual, std::move(url)}; }
  static ProxyMode none() { return {Kind::None, {}}; }

  // "auto", "system", "manual", "none": the `proxy_mode=` field of log lines.
  std::string_view label() const;
  // "auto_system", "system", "manual", "direct": the `http_route=` field.
  std::string_view route_label() const;

  // Reads the `network` record: absent or blank mode is automatic; the mode
  // text is compared exactly after trimming; a manual URL must parse.
  static Result<ProxyMode> from_settings(const std::optional<config::NetworkSettings>& settings);

  bool operator==(const ProxyMode&) const = default;
};

// A parsed manual proxy. User name and password keep the URL's own
// (percent-encoded) form.
struct ManualProxy {
  std::string scheme;  // "http", "https", "socks5" or "socks5h"
  std::string host;    // as the URL parser gives it ("[::1]" for IPv6)
  std::string username;
  std::optional<std::string> password;
  std::uint16_t port = 0;

  // The credentials decoded, as they go to the proxy.
  std::string decoded_username() const;
  std::string decoded_password() const;
  // "scheme://host:port", without credentials.
  std::string url_without_credentials() const;
  // The host without IPv6 brackets, as a resolver takes it.
  std::string bare_host() const;

  bool operator==(const ManualProxy&) const = default;
};

// Parses a proxy URL as a browser would: "127.0.0.1:8080" has no scheme and is
// invalid; "host:8080" is the scheme "host" with no host.
Result<ManualProxy> parse_manual_proxy_url(std::string_view text);

// The environment's proxy for a request URL (https_proxy, http_proxy,
// all_proxy, each lower case first, then upper case; no_proxy likewise).
// Nothing when the URL goes direct. An environment proxy that does not parse
// is ignored with a warning.
std::optional<ManualProxy> environment_proxy_for(std::string_view url);

// Whether `host` is covered by a no_proxy list ("*", exact names, domain
// suffixes with or without a leading dot, IP addresses).
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// Replaces the user information of every URL in `text` (in each form a
// proxy setting is accepted in, "http:user:password@host" too) with "***",
// and every occurrence of the given proxy's credentials (in URL
// and in decoded form) with "***".
std::string mask_proxy_credentials(std::string_view text, const std::optional<ManualProxy>& proxy = std::nullopt);

}  // namespace net
