#include "agent/url_utils.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <initializer_list>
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

struct V4Range {
  std::uint32_t network;
  int bits;
};
// Every IPv4 range that is not globally reachable: the special-purpose
// address registry's entries (loopback apart) and multicast.
constexpr V4Range kRefusedV4[] = {
    {0x00000000, 8},   // "this network"
    {0x0a000000, 8},   // private
    {0x64400000, 10},  // shared address space
    {0xa9fe0000, 16},  // link-local, the cloud metadata address among them
    {0xac100000, 12},  // private
    {0xc0000000, 24},  // IETF protocol assignments (two anycast addresses apart)
    {0xc0000200, 24},  // documentation
    {0xc0586300, 24},  // the former 6to4 relay anycast
    {0xc0a80000, 16},  // private
    {0xc6120000, 15},  // benchmarking
    {0xc6336400, 24},  // documentation
    {0xcb007100, 24},  // documentation
    {0xe0000000, 4},   // multicast
    {0xf0000000, 4},   // reserved, and the limited broadcast address
};

// Loopback is refused unless the caller allows it.
bool refused_v4(std::uint32_t a, bool allow_loopback) {
  if (in_v4(a, 0x7f000000, 8)) return !allow_loopback;
  // The port-control and TURN anycast addresses are globally reachable.
  if (a == 0xc0000009 || a == 0xc000000a) return false;
  for (const auto& range : kRefusedV4) {
    if (in_v4(a, range.network, range.bits)) return true;
  }
  return false;
}

std::uint32_t v4_at(const V6& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

bool in_v6(const V6& b, std::initializer_list<unsigned> prefix, int bits) {
  V6 network{};
  std::size_t i = 0;
  for (unsigned group : prefix) {
    network[i++] = static_cast<unsigned char>(group >> 8);
    network[i++] = static_cast<unsigned char>(group & 0xff);
  }
  for (int bit = 0; bit < bits; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((b[bit / 8] & mask) != (network[bit / 8] & mask)) return false;
  }
  return true;
}

bool zero_between(const V6& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char c) { return c == 0; });
}

// Only global unicast (2000::/3) can be reached from everywhere; inside it
// the special-purpose registry's ranges are refused, and the forms that
// carry an IPv4 address (mapped, compatible, NAT64, 6to4) are judged by that
// address.
bool refused_v6(const V6& b, bool allow_loopback) {
  static const V6 kZero{};
  V6 loopback{};
  loopback[15] = 1;
  if (b == kZero) return true;
  if (b == loopback) return !allow_loopback;
  const bool mapped = zero_between(b, 0, 10) && b[10] == 0xff && b[11] == 0xff;
  const bool compatible = zero_between(b, 0, 12);
  const bool nat64 = in_v6(b, {0x64, 0xff9b}, 96);
  // The local-use translation prefix: the /96 form is read like the well
  // known one; any other layout inside it hides where it leads.
  const bool local_nat64 = in_v6(b, {0x64, 0xff9b, 0x1}, 48);
  if (local_nat64) return !zero_between(b, 6, 12) || refused_v4(v4_at(b, 12), false);
  if (mapped || compatible) return refused_v4(v4_at(b, 12), allow_loopback);
  // A translator's address is never this machine.
  if (nat64) return refused_v4(v4_at(b, 12), false);
  if (in_v6(b, {0x2002}, 16)) return refused_v4(v4_at(b, 2), false);  // 6to4
  if (!in_v6(b, {0x2000}, 3)) return true;  // ULA, link- and site-local, multicast, the reserved rest
  // IETF protocol assignments, Teredo and benchmarking among them, but for
  // the globally reachable anycast and overlay ranges.
  if (in_v6(b, {0x2001}, 23)) {
    const bool reachable = in_v6(b, {0x2001, 0x1, 0, 0, 0, 0, 0, 0x1}, 128) ||
                           in_v6(b, {0x2001, 0x1, 0, 0, 0, 0, 0, 0x2}, 128) ||
                           in_v6(b, {0x2001, 0x1, 0, 0, 0, 0, 0, 0x3}, 128) || in_v6(b, {0x2001, 0x3}, 32) ||
                           in_v6(b, {0x2001, 0x4, 0x112}, 48) || in_v6(b, {0x2001, 0x20}, 28) ||
                           in_v6(b, {0x2001, 0x30}, 28);
    return !reachable;
  }
  if (in_v6(b, {0x2001, 0xdb8}, 32)) return true;  // documentation
  if (in_v6(b, {0x3fff}, 20)) return true;         // documentation
  return false;
}

struct Literal {
  bool v6 = false;
  std::uint32_t v4 = 0;
  V6 bytes{};
  std::string text;  // the standard form
};

// An address as a browser reads a host: an IPv6 zone ("%25eth0", "%eth0")
// names an interface, not another address, and a final dot ends a name, so
// "10.0.0.1." is 10.0.0.1.
std::optional<Literal> parse_literal(std::string host) {
  Literal lit;
  if (host.find(':') != std::string::npos) {
    if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  } else {
    while (host.ends_with('.')) host.pop_back();
  }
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
  std::string name = unicode_text::ascii_lower(host);
  while (name.ends_with('.')) name.pop_back();
  if (name.ends_with(".internal")) {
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
