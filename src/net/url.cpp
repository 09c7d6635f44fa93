#include "net/url.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"
#include "net/curl_api.hpp"

namespace net::url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { opened_curl().url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  const CurlApi& api = opened_curl();
  if (api.url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  api.free(out);
  return text;
}

std::expected<UrlHandle, ParseFailure> load(std::string_view url, Schemes schemes = Schemes::Any) {
  using Kind = ParseFailure::Kind;
  auto api = curl();
  if (!api) return std::unexpected(ParseFailure{Kind::Other, api.error()});
  UrlHandle u((*api)->url());
  if (!u) return std::unexpected(ParseFailure{Kind::Other, "out of memory"});
  const unsigned flags = schemes == Schemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
  CURLUcode rc = (*api)->url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), flags);
  if (rc != CURLUE_OK) {
    return std::unexpected(ParseFailure{rc == CURLUE_NO_HOST ? Kind::NoHost : Kind::Other, (*api)->url_strerror(rc)});
  }
  return u;
}

// Everything but letters, digits and "-._~" escaped, a space as "+".
std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

// "+" is a space in a form; escapes are decoded after that, so "%2B" stays "+".
std::string unescape(std::string_view text) {
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return percent_encoding::decode_lenient(plus);
}

}  // namespace

std::expected<Parts, ParseFailure> parse_parts(std::string_view url, Schemes schemes) {
  auto u = load(url, schemes);
  if (!u) return std::unexpected(std::move(u.error()));
  Parts parts;
  parts.scheme = unicode_text::ascii_lower(get_part(u->get(), CURLUPART_SCHEME).value_or(""));
  parts.host = get_part(u->get(), CURLUPART_HOST).value_or("");
  if (auto port = get_part(u->get(), CURLUPART_PORT)) {
    parts.port = static_cast<std::uint16_t>(std::stoul(*port));
  }
  parts.path = get_part(u->get(), CURLUPART_PATH).value_or("/");
  parts.query = get_part(u->get(), CURLUPART_QUERY);
  parts.fragment = get_part(u->get(), CURLUPART_FRAGMENT);
  return parts;
}

Result<Parts> parse(std::string_view url, Schemes schemes) {
  auto parts = parse_parts(url, schemes);
  if (!parts) return fail(std::move(parts.error().message));
  return std::move(*parts);
}

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += escape(key);
    out += '=';
    out += escape(value);
  }
  return out;
}

QueryPairs form_decode(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(unescape(item), "");
    } else {
      out.emplace_back(unescape(item.substr(0, eq)), unescape(item.substr(eq + 1)));
    }
  }
  return out;
}

Result<std::string> with_query(std::string_view url, std::string_view query) {
  auto u = load(url);
  if (!u) return fail(std::move(u.error().message));
  std::string q(query);
  const CurlApi& api = opened_curl();
  CURLUcode rc = api.url_set(u->get(), CURLUPART_QUERY, q.empty() ? nullptr : q.c_str(), 0);
  if (rc != CURLUE_OK) return fail(api.url_strerror(rc));
  auto text = get_part(u->get(), CURLUPART_URL);
  if (!text) return fail("URL could not be written");
  return *text;
}

Result<std::string> join(std::string_view base, std::string_view location) {
  auto u = load(base, Schemes::Known);
  if (!u) return fail(std::move(u.error().message));
  const CurlApi& api = opened_curl();
  CURLUcode rc = api.url_set(u->get(), CURLUPART_URL, std::string(location).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(api.url_strerror(rc));
  auto text = get_part(u->get(), CURLUPART_URL);
  if (!text) return fail("URL could not be written");
  return *text;
}

std::optional<std::string> port_or_default(std::string_view url) {
  auto u = load(url, Schemes::Known);
  if (!u) return std::nullopt;
  return get_part(u->get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string mask_userinfo(std::string_view text, std::string_view mask) {
  auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  auto ends_authority = [](char c, bool special) {
    return c == '/' || c == '?' || c == '#' || (special && c == '\\') || c == '"' || c == '\'' || c == '<' ||
           c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  // Built from the unchanged stretches and the masks, left to right: a text
  // full of addresses costs one walk, not one copy of the rest per address.
  std::string out;
  std::size_t copied = 0;
  std::size_t colon = 0;
  while ((colon = text.find(':', colon)) != std::string_view::npos) {
    std::size_t begin = colon;
    while (begin > 0 && scheme_char(text[begin - 1])) --begin;
    while (begin < colon && !std::isalpha(static_cast<unsigned char>(text[begin]))) ++begin;
    const std::size_t next = colon + 1;
    if (begin == colon) {
      colon = next;
      continue;
    }
    std::string scheme;
    for (std::size_t i = begin; i < colon; ++i) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    const bool special = is_special_scheme(scheme);
    std::size_t start = next;
    if (text.compare(next, 2, "//") == 0) {
      start = next + 2;
    } else if (!special) {
      colon = next;
      continue;
    }
    if (special) {
      while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
    }
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end], special)) ++end;
    // The last "@" of this authority only: a search past its start would walk
    // the whole text back for every address.
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at != std::string_view::npos && text.compare(start, at, mask) != 0) {
      out.append(text.substr(copied, start - copied));
      out.append(mask);
      copied = start + at;
    }
    colon = std::max(end, next);
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace net::url
