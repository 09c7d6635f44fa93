#include "agent/url_utils.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/unicode_text.hpp"

namespace agent::url_utils {

namespace {

constexpr std::string_view kBlockedAddress = "Access to private/reserved IP address '{}' is blocked";

std::string blocked(const std::string& address) {
  std::string text(kBlockedAddress);
  return text.replace(text.find("{}"), 2, address);
}

std::string_view authority_of(std::string_view rest) {
  std::size_t end = rest.find_first_of("/?#");
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

bool is_loopback_name(std::string_view host) {
  std::string lower = unicode_text::ascii_lower(host);
  return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

using V6 = std::array<unsigned char, 16>;

bool in_v4(std::uint32_t address, std::uint32_t network, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (network & mask);
}

// Private, shared, link-local, loopback (refused unless the caller allows
// it), "this network" and broadcast.
bool refused_v4(std::uint32_t a, bool allow_loopback) {
  if (in_v4(a, 0x7f000000, 8)) return !allow_loopback;
  return in_v4(a, 0x0a000000, 8) || in_v4(a, 0xac100000, 12) || in_v4(a, 0xc0a80000, 16) ||
         in_v4(a, 0xa9fe0000, 16) || in_v4(a, 0x64400000, 10) || in_v4(a, 0x00000000, 8) || a == 0xffffffff;
}

bool refused_v6(const V6& b, bool allow_loopback) {
  static const V6 kZero{};
  V6 loopback{};
  loopback[15] = 1;
  if (b == kZero) return true;
  if (b == loopback) return !allow_loopback;
  if ((b[0] & 0xfe) == 0xfc) return true;                   // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;   // fe80::/10, link-local
  bool mapped = std::all_of(b.begin(), b.begin() + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xff &&
                b[11] == 0xff;
  bool compatible = std::all_of(b.begin(), b.begin() + 12, [](unsigned char c) { return c == 0; });
  if (mapped || compatible) {  // an IPv4 address in IPv6 clothes
    std::uint32_t v4 = (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    return refused_v4(v4, allow_loopback);
  }
  return false;
}

struct Literal {
  bool v6 = false;
  std::uint32_t v4 = 0;
  V6 bytes{};
  std::string text;  // the standard form
};

std::optional<Literal> parse_literal(const std::string& host) {
  Literal lit;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    lit.v6 = true;
    std::memcpy(lit.bytes.data(), &a6, 16);
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    lit.text = buf;
    return lit;
  }
  in_addr a4{};
  // inet_aton also reads the forms a resolver would take for an address
  // ("2130706433", "0x7f.1", "127.1"), so they are checked like the
  // dotted form.
  if (inet_aton(host.c_str(), &a4) == 1) {
    lit.v4 = ntohl(a4.s_addr);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
    lit.text = buf;
    return lit;
  }
  return std::nullopt;
}

Status check_address(const std::string& address, bool allow_loopback) {
  auto lit = parse_literal(address);
  if (!lit) return {};
  bool refused = lit->v6 ? refused_v6(lit->bytes, allow_loopback) : refused_v4(lit->v4, allow_loopback);
  if (refused) return fail(blocked(lit->text));
  return {};
}

}  // namespace

std::string extract_url_host(std::string_view rest) {
  std::string_view authority = authority_of(rest);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string(authority.substr(1));
    return std::string(authority.substr(1, close - 1));
  }
  std::size_t colon = authority.find(':');
  return std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon));
}

Result<std::string> validate_url(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("Invalid URL (missing scheme): " + std::string(url));
  std::string_view scheme = url.substr(0, sep);
  std::string lower_scheme = unicode_text::ascii_lower(scheme);
  std::string_view rest = url.substr(sep + 3);
  std::string host = extract_url_host(rest);
  bool http = lower_scheme == "http";
  if (http) {
    if (!is_loopback_name(host)) return fail("Only HTTPS URLs are allowed (HTTP is only permitted for localhost)");
  } else if (lower_scheme != "https") {
    return fail("URL scheme '" + std::string(scheme) + "' not allowed. Only https:// is supported.");
  }
  if (authority_of(rest).find('@') != std::string_view::npos) {
    return fail("URLs with embedded credentials (user:pass@host) are not allowed");
  }
  if (host.empty()) return fail("URL has no host");
  // Loopback is this machine's own services: reachable over plain HTTP on
  // purpose, never as an HTTPS "public" host.
  if (auto checked = check_address(host, http); !checked) return std::unexpected(checked.error());
  if (unicode_text::ascii_lower(host).ends_with(".internal")) {
    return fail("Access to internal hostname '" + host + "' is blocked");
  }
  return std::string(url);
}

Resolver system_resolver() {
  return [](const std::string& host) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) return fail(std::string("Could not resolve host '") + host + "': " + gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* p = found; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN];
      const void* addr = p->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
      if (inet_ntop(p->ai_family, addr, buf, sizeof buf)) out.emplace_back(buf);
    }
    freeaddrinfo(found);
    if (out.empty()) return fail("Could not resolve host '" + host + "'");
    return out;
  };
}

Result<CheckedUrl> validate_url_resolved(std::string_view url, const Resolver& resolve) {
  auto valid = validate_url(url);
  if (!valid) return std::unexpected(valid.error());
  std::string rest(url.substr(url.find("://") + 3));
  CheckedUrl checked{*valid, extract_url_host(rest), {}};
  bool http = unicode_text::ascii_lower(url.substr(0, url.find("://"))) == "http";
  if (parse_literal(checked.host)) {
    checked.addresses = {parse_literal(checked.host)->text};
    return checked;
  }
  auto addresses = resolve(checked.host);
  if (!addresses) return std::unexpected(addresses.error());
  for (const auto& address : *addresses) {
    if (auto ok = check_address(address, http); !ok) return std::unexpected(ok.error());
  }
  checked.addresses = std::move(*addresses);
  return checked;
}

}  // namespace agent::url_utils
