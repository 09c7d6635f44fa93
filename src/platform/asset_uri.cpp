#include "platform/asset_uri.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "base/percent_encoding.hpp"

namespace platform::asset_uri {
namespace {

// Splits "scheme://host/path?query#fragment"; false when it has no authority.
bool split(std::string_view uri, std::string_view& scheme, std::string_view& host, std::string_view& path) {
  auto colon = uri.find("://");
  if (colon == std::string_view::npos) return false;
  scheme = uri.substr(0, colon);
  std::string_view rest = uri.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  host = rest.substr(0, slash);
  path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string page_url(std::string_view entry) {
  while (!entry.empty() && entry.front() == '/') entry.remove_prefix(1);
  return fmt::format("{}://{}/{}", kScheme, kHost, entry);
}

bool is_local_page(std::string_view uri) {
  std::string_view scheme, host, path;
  // Hosts are case-insensitive; the scheme as WebKit reports it is lower case.
  return split(uri, scheme, host, path) && iequals(scheme, kScheme) && iequals(host, kHost);
}

Result<std::string> asset_path(std::string_view uri) {
  std::string_view scheme, host, raw;
  if (!split(uri, scheme, host, raw) || !iequals(scheme, kScheme) || !iequals(host, kHost)) {
    return fail(fmt::format("Not a front-end address: {}", uri));
  }
  auto unescaped = percent_encoding::decode_strict(raw);
  if (!unescaped) return fail(fmt::format("Malformed escape in {}", uri));
  const std::string& decoded = *unescaped;
  // Normalise segment by segment; ".." above the root is refused outright.
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string segment = decoded.substr(start, end - start);
    if (segment.find('\0') != std::string::npos || segment.find('\\') != std::string::npos) {
      return fail(fmt::format("Invalid front-end path in {}", uri));
    }
    if (segment == "..") {
      if (segments.empty()) return fail(fmt::format("Path leaves the front end: {}", uri));
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(std::move(segment));
    }
    start = end + 1;
  }
  if (segments.empty()) return std::string("index.html");
  std::string path;
  for (const auto& s : segments) {
    if (!path.empty()) path.push_back('/');
    path += s;
  }
  if (!decoded.empty() && decoded.back() == '/') path += "/index.html";
  return path;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (iequals(ext, suffix)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace platform::asset_uri
