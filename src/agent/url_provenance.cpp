#include "agent/url_provenance.hpp"

#include <algorithm>

#include "base/unicode_text.hpp"
#include "net/url.hpp"

namespace agent::url_provenance {
namespace {

struct Keys {
  std::string origin;
  std::string full;
  std::optional<std::string> without_fragment;  // when the address has one
};

std::optional<Keys> keys_of(std::string_view url) {
  if (url.size() > kMaxAddressBytes) return std::nullopt;
  auto parts = net::url::parse(url, net::url::Schemes::Known);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
  const std::uint16_t port = parts->port.value_or(parts->scheme == "https" ? 443 : 80);
  Keys keys;
  keys.origin = unicode_text::ascii_lower(parts->host) + ":" + std::to_string(port);
  keys.full = keys.origin + parts->path;
  if (parts->query) keys.full += "?" + *parts->query;
  if (parts->fragment) {
    keys.without_fragment = keys.full;
    keys.full += "#" + *parts->fragment;
  }
  return keys;
}

bool ends_word(unsigned char c) {
  // Space, controls and what no address holds unescaped; any non-ASCII byte
  // too, so that an address written in the middle of Chinese text ends with it.
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}' || c == '|' || c == '\\' || c == '^';
}

bool host_like(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  std::size_t last_dot = host.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  for (char c : host) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
  }
  if (host.find("..") != std::string_view::npos) return false;
  std::string_view top = host.substr(last_dot + 1);
  return top.size() >= 2 && std::all_of(top.begin(), top.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// A word without the punctuation of the sentence around it.
std::string_view trim_word(std::string_view word) {
  while (!word.empty() && (word.front() == '(' || word.front() == '[')) word.remove_prefix(1);
  for (;;) {
    if (word.empty()) return word;
    const char last = word.back();
    const bool unbalanced = (last == ')' && std::count(word.begin(), word.end(), '(') < std::count(word.begin(), word.end(), ')')) ||
                            (last == ']' && std::count(word.begin(), word.end(), '[') < std::count(word.begin(), word.end(), ']'));
    if (last == '.' || last == ',' || last == ';' || last == ':' || last == '!' || last == '?' || unbalanced) {
      word.remove_suffix(1);
    } else {
      return word;
    }
  }
}

std::string decode_attribute(std::string_view value) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&#38;", '&'}, {"&#x26;", '&'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&apos;", '\''},
      {"&lt;", '<'},  {"&gt;", '>'}};
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    bool decoded = false;
    if (value[i] == '&') {
      for (const auto& [entity, plain] : kEntities) {
        if (value.size() - i >= entity.size() && unicode_text::ascii_lower(value.substr(i, entity.size())) == entity) {
          out += plain;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += value[i++];
  }
  return std::string(unicode_text::trim(out));
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::optional<std::string> address_key(std::string_view url) {
  auto keys = keys_of(url);
  if (!keys) return std::nullopt;
  return std::move(keys->full);
}

std::optional<std::string> origin_key(std::string_view url) {
  auto keys = keys_of(url);
  if (!keys) return std::nullopt;
  return std::move(keys->origin);
}

std::vector<std::string> addresses_in_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && ends_word(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !ends_word(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view word = trim_word(text.substr(pos, end - pos));
    pos = end;
    if (word.empty()) continue;
    const std::string lower = unicode_text::ascii_lower(word);
    std::size_t scheme = lower.find("https://");
    if (scheme == std::string::npos) scheme = lower.find("http://");
    if (scheme != std::string::npos) {
      out.emplace_back(word.substr(scheme));
      continue;
    }
    std::string_view host = word.substr(0, word.find_first_of("/?#:"));
    if (host_like(host)) out.push_back("https://" + std::string(word));
  }
  return out;
}

std::vector<std::string> page_links(std::string_view html, std::string_view base_url) {
  std::vector<std::string> out;
  const std::string lower = unicode_text::ascii_lower(html);
  std::size_t pos = 0;
  while (out.size() < kMaxLinksPerPage) {
    pos = lower.find("href", pos);
    if (pos == std::string::npos) break;
    std::size_t at = pos + 4;
    pos = at;
    // An attribute name, not the end of a longer one ("data-href").
    if (pos > 4 && (std::isalnum(static_cast<unsigned char>(lower[pos - 5])) || lower[pos - 5] == '-')) continue;
    while (at < html.size() && space(html[at])) ++at;
    if (at >= html.size() || html[at] != '=') continue;
    ++at;
    while (at < html.size() && space(html[at])) ++at;
    if (at >= html.size()) break;
    std::size_t begin = at, stop;
    if (html[at] == '"' || html[at] == '\'') {
      begin = at + 1;
      stop = html.find(html[at], begin);
      if (stop == std::string_view::npos) break;
    } else {
      stop = begin;
      while (stop < html.size() && !space(html[stop]) && html[stop] != '>') ++stop;
    }
    pos = stop;
    if (stop - begin > kMaxAddressBytes) continue;
    std::string value = decode_attribute(html.substr(begin, stop - begin));
    if (value.empty()) continue;
    // The URL parser reads "#x" and "?x" as a path; they keep the page's.
    if (value.front() == '#' || value.front() == '?') {
      std::string_view page = base_url.substr(0, base_url.find_first_of(value.front() == '#' ? "#" : "?#"));
      value.insert(0, page);
    }
    auto joined = net::url::join(base_url, value);
    if (joined && keys_of(*joined)) out.push_back(std::move(*joined));
  }
  return out;
}

Sources::Sources() : known_(std::make_shared<const Known>()) {}

void Sources::bind(std::string_view conversation) {
  auto current = known_.load();
  while (current->conversation != conversation) {
    auto fresh = std::make_shared<const Known>(Known{std::string(conversation), {}, {}});
    if (known_.compare_exchange_weak(current, fresh)) return;
  }
}

void Sources::learn(const std::vector<std::string>& urls, bool as_origins) {
  std::vector<Keys> keys;
  for (const auto& url : urls) {
    if (auto k = keys_of(url)) keys.push_back(std::move(*k));
  }
  if (keys.empty()) return;
  auto current = known_.load();
  for (;;) {
    // What every turn learns again of its conversation changes nothing: no copy.
    const bool known = std::all_of(keys.begin(), keys.end(), [&](const Keys& k) {
      if (as_origins) return current->origins.contains(k.origin);
      return current->addresses.contains(k.full) &&
             (!k.without_fragment || current->addresses.contains(*k.without_fragment));
    });
    if (known) return;
    auto next = std::make_shared<Known>(*current);
    for (auto& k : keys) {
      if (next->addresses.size() + next->origins.size() >= kMaxKnown) break;
      if (as_origins) {
        next->origins.insert(k.origin);
        continue;
      }
      next->addresses.insert(k.full);
      if (k.without_fragment) next->addresses.insert(*k.without_fragment);
    }
    std::shared_ptr<const Known> done = std::move(next);
    if (known_.compare_exchange_weak(current, done)) return;
  }
}

void Sources::add_user_words(std::string_view text) { learn(addresses_in_words(text), false); }

void Sources::add_user_words(const std::vector<std::string_view>& texts) {
  std::vector<std::string> urls;
  for (auto text : texts) {
    auto found = addresses_in_words(text);
    std::move(found.begin(), found.end(), std::back_inserter(urls));
  }
  learn(urls, false);
}

void Sources::add_address(std::string_view url) { learn({std::string(url)}, false); }

void Sources::add_page(std::string_view url, std::string_view html) {
  auto links = page_links(html, url);
  links.emplace_back(url);
  learn(links, false);
}

void Sources::add_configured_host(std::string_view url) { learn({std::string(url)}, true); }

bool Sources::composed_by_model(std::string_view url) const {
  auto keys = keys_of(url);
  if (!keys) return true;
  auto known = known_.load();
  return !known->origins.contains(keys->origin) && !known->addresses.contains(keys->full);
}

}  // namespace agent::url_provenance
