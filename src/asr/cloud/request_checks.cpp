#include "asr/cloud/request_checks.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>

#include "base/unicode_text.hpp"

namespace asr::cloud {

namespace {

std::string host_of(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) return std::string(authority.substr(1, authority.find(']') - 1));
  return unicode_text::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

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
  if ((scheme == "ws" || scheme == "http") && is_loopback(host_of(u.substr(sep + 3)))) return {};
  return fail(std::string(kInsecureEndpoint));
}

Status check_header_values(const ai::common::HttpHeaders& headers) {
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
