#pragma once
// Checks every cloud speech request passes before it leaves the machine:
// speech and credentials travel encrypted (plain ws or http only to the
// machine itself, where tests run their servers), and no header value can
// smuggle a line break into the request.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace asr::cloud {

inline constexpr std::string_view kInsecureEndpoint =
    "Insecure connection refused: the service address must start with wss:// or https://";

inline constexpr std::string_view kInvalidEndpoint = "Invalid service address: it holds spaces or control characters";

// wss and https anywhere; ws and http only to a loopback host (127.0.0.0/8,
// ::1, localhost). An address with white space or control characters, which
// could end the request line early, is refused.
Status check_secure_endpoint(std::string_view url);

// The host of "scheme://[user@]host[:port]/...", lower-cased (an IPv6 address
// without its brackets); nothing without a scheme or a host.
std::optional<std::string> url_host(std::string_view url);
// The same URL with another host (port, path and query kept); nothing when
// it has no host.
std::optional<std::string> with_url_host(std::string_view url, std::string_view host);

// Fails with "Invalid header value: {name}" for a value holding a control
// character other than tab.
Status check_header_values(const net::HttpHeaders& headers);

}  // namespace asr::cloud
