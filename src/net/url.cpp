#include "net/url.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/percent_encoding.hpp"
#include "base/unicode_text.hpp"

namespace net::url {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

Result<UrlHandle> load(std::string_view url, Schemes schemes = Schemes::Any) {
  UrlHandle u(curl_url());
  if (!u) return fail("out of memory");
  const unsigned flags = schemes == Schemes::Any ? CURLU_NON_SUPPORT_SCHEME : 0;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), flags);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return u;
}

std::string escape(std::string_view text) {
  std::string out;
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return out;
  for (const char* p = escaped; *p; ++p) {
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out += '+';
      p += 2;
    } else {
      out += *p;
    }
  }
  curl_free(escaped);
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

Result<Parts> parse(std::string_view url, Schemes schemes) {
  auto u = load(url, schemes);
  if (!u) return fail(u.error());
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
  if (!u) return fail(u.error());
  std::string q(query);
  CURLUcode rc = curl_url_set(u->get(), CURLUPART_QUERY, q.empty() ? nullptr : q.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  auto text = get_part(u->get(), CURLUPART_URL);
  if (!text) return fail("URL could not be written");
  return *text;
}

}  // namespace net::url
