#include "asr/cloud/request_checks.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>

#include "base/unicode_text.hpp"

namespace asr::cloud {

namespace {

// Where the host stands in `url`: its offset and length (brackets included).
std::optional<std::pair<std::size_t, std::size_t>> host_span(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    start += at + 1;
    authority.remove_prefix(at + 1);
  }
  std::size_t length = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
  if (length == std::string_view::npos || length > authority.size()) length = authority.size();
  if (length == 0) return std::nullopt;
  return std::pair{start, length};
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  auto span = host_span(url);
  if (!span) return std::nullopt;
  std::string_view host = url.substr(span->first, span->second);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return unicode_text::ascii_lower(host);
}

std::optional<std::string> with_url_host(std::string_view url, std::string_view host) {
  auto span = host_span(url);
  if (!span) return std::nullopt;
  std::string out(url);
  out.replace(span->first, span->second, host);
  return out;
}

Status check_secure_endpoint(std::string_view url) {
  std::string_view u = unicode_text::trim(url);
  bool has_control = std::any_of(u.begin(), u.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  if (has_control) return fail(std::string(kInvalidEndpoint));
  auto sep = u.find("://");
  if (sep == std::string_view::npos) return fail(std::string(kInsecureEndpoint));
  std::string scheme = unicode_text::ascii_lower(u.substr(0, sep));
  if (scheme == "wss" || scheme == "https") return {};
  if ((scheme == "ws" || scheme == "http") && is_loopback(url_host(u).value_or(""))) return {};
  return fail(std::string(kInsecureEndpoint));
}

Status check_header_values(const net::HttpHeaders& headers) {
  for (const auto& h : headers) {
    bool bad = std::any_of(h.value.begin(), h.value.end(), [](char c) {
      auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t') || b == 0x7F;
    });
    if (bad) return fail(fmt::format("Invalid header value: {}", h.name));
  }
  return {};
}

}  // namespace asr::cloud
