#pragma once
// Whether the agent may fetch or open a URL the model chose: HTTPS to public
// hosts, HTTP only to this machine, no embedded credentials, no address
// that is not globally reachable (private, shared, reserved, documentation,
// multicast, loopback behind HTTPS; the IPv4 address inside a mapped,
// compatible, NAT64 or 6to4 IPv6 address judged as IPv4), no ".internal"
// names.
// A name is resolved and every address it resolves to is checked; the caller
// connects only to the checked addresses and checks every redirect again (or
// follows none).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace agent::url_utils {

// The host of a URL's rest after "://": without user information and port,
// an IPv6 literal without its brackets.
std::string extract_url_host(std::string_view rest);

// The checks of the text alone; the URL comes back unchanged.
Result<std::string> validate_url(std::string_view url);

// The addresses a host name resolves to, in text form, or the resolver's
// error.
using Resolver = std::function<Result<std::vector<std::string>>(const std::string& host)>;
Resolver system_resolver();

struct CheckedUrl {
  std::string url;
  std::string host;
  // Every address the host resolved to (the literal itself for an address),
  // all of them allowed: the connection must use one of these.
  std::vector<std::string> addresses;
};
// `validate_url`, then the host's addresses checked one by one.
Result<CheckedUrl> validate_url_resolved(std::string_view url, const Resolver& resolve = system_resolver());

}  // namespace agent::url_utils
