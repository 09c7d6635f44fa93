#pragma once
// URL pieces the services need: parsing (libcurl's URL parser) and the
// application/x-www-form-urlencoded form of query pairs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace net::url {

struct Parts {
  std::string scheme;                 // lower-case
  std::string host;                   // as written; IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when the URL names one
  std::string path;                   // "/" at least
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"
};

// Which schemes `parse` accepts: any, or only those libcurl knows.
enum class Schemes { Any, Known };
// Why a URL did not parse: the parser's code, as far as callers tell the
// cases apart, and its message.
struct ParseFailure {
  enum class Kind { NoHost, Other };
  Kind kind = Kind::Other;
  std::string message;
};
std::expected<Parts, ParseFailure> parse_parts(std::string_view url, Schemes schemes = Schemes::Any);
// The same with the parser's message as the error.
Result<Parts> parse(std::string_view url, Schemes schemes = Schemes::Any);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y": spaces as "+", everything but letters, digits and "-._~"
// percent-encoded.
std::string form_encode(const QueryPairs& pairs);
// The pairs of a form-encoded query ("+" is a space); a pair without "=" has
// an empty value.
QueryPairs form_decode(std::string_view query);
// The URL with its query replaced by `query` (already encoded; empty drops it),
// in the parser's normal form.
Result<std::string> with_query(std::string_view url, std::string_view query);
// `location` (absolute, or relative as in a redirect) read against `base`, in
// the parser's normal form.
Result<std::string> join(std::string_view base, std::string_view location);
// The URL's port, or its scheme's default; nothing when it does not parse.
std::optional<std::string> port_or_default(std::string_view url);

// The schemes whose slashes a URL parser does without ("http:host:8080"
// names a host) and for which a backslash is a slash.
bool is_special_scheme(std::string_view lower_scheme);
// `text` with the user information of every URL in it replaced by `mask`,
// in each form the program's URL readers accept: "scheme://user:pw@host",
// and for the special schemes also "http:user:pw@host", "http:/user:pw@host"
// and the backslash forms.
std::string mask_userinfo(std::string_view text, std::string_view mask);

}  // namespace net::url
