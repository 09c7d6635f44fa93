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

// A user name or password before the host: never an address of the user's,
// and never rewritten without it.
bool has_userinfo(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return false;
  const auto rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#\\")).find('@') != std::string_view::npos;
}

struct Normal {
  std::string origin;  // "host:port"
  std::string text;    // the whole normal form
  std::size_t fragment_at = std::string::npos;  // where "#" begins
};

std::optional<Normal> normalise(std::string_view url) {
  if (url.size() > kMaxAddressBytes || has_userinfo(url)) return std::nullopt;
  auto parts = net::url::parse(url, net::url::Schemes::Known);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return std::nullopt;
  std::string host = unicode_text::ascii_lower(parts->host);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  const std::uint16_t fallback = parts->scheme == "https" ? 443 : 80;
  const std::uint16_t port = parts->port.value_or(fallback);
  Normal normal;
  normal.origin = host + ":" + std::to_string(port);
  normal.text = parts->scheme + "://" + host;
  if (port != fallback) normal.text += ":" + std::to_string(port);
  normal.text += parts->path;
  if (parts->query) normal.text += "?" + *parts->query;
  if (parts->fragment) {
    normal.fragment_at = normal.text.size();
    normal.text += "#" + *parts->fragment;
  }
  return normal;
}

std::optional<Keys> keys_of(std::string_view url) {
  auto normal = normalise(url);
  if (!normal) return std::nullopt;
  Keys keys{std::move(normal->origin), std::move(normal->text), std::nullopt};
  if (normal->fragment_at != std::string::npos) keys.without_fragment = keys.full.substr(0, normal->fragment_at);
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

// A word without the punctuation of the sentence around it: a closing
// bracket goes only while the word has more of them than opening ones. The
// brackets are counted once, so the work grows with the word.
std::string_view trim_word(std::string_view word) {
  while (!word.empty() && (word.front() == '(' || word.front() == '[')) word.remove_prefix(1);
  std::ptrdiff_t round = 0, square = 0;  // closing less opening
  for (char c : word) {
    round += (c == ')') - (c == '(');
    square += (c == ']') - (c == '[');
  }
  while (!word.empty()) {
    const char last = word.back();
    if (last == ')' && round > 0) {
      --round;
    } else if (last == ']' && square > 0) {
      --square;
    } else if (last != '.' && last != ',' && last != ';' && last != ':' && last != '!' && last != '?') {
      break;
    }
    word.remove_suffix(1);
  }
  return word;
}

}  // namespace

std::optional<std::string> normal_form(std::string_view url) {
  auto normal = normalise(url);
  if (!normal) return std::nullopt;
  return std::move(normal->text);
}

std::string normal_or_same(std::string_view url) { return normal_form(url).value_or(std::string(url)); }

std::optional<std::string> origin_key(std::string_view url) {
  auto normal = normalise(url);
  if (!normal) return std::nullopt;
  return std::move(normal->origin);
}

std::vector<std::string> addresses_in_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && ends_word(static_cast<unsigned char>(text[pos]))) ++pos;
    std::size_t end = pos;
    while (end < text.size() && !ends_word(static_cast<unsigned char>(text[end]))) ++end;
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    // No address that long is ever known: such a word is not read at all.
    if (word.size() > kMaxAddressBytes) continue;
    word = trim_word(word);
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

void Sources::add_configured_host(std::string_view url) { learn({std::string(url)}, true); }

bool Sources::written_by_user(std::string_view url) const {
  auto keys = keys_of(url);
  return keys && known_.load()->addresses.contains(keys->full);
}

bool Sources::on_configured_host(std::string_view url) const {
  auto keys = keys_of(url);
  return keys && known_.load()->origins.contains(keys->origin);
}

}  // namespace agent::url_provenance
