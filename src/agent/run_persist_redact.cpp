// Redaction of what run records store: secrets masked, inline base64 data and
// absolute paths left out, knowledge-note payloads summarised.
#include <fmt/core.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "agent/run_persist.hpp"
#include "base/json_input.hpp"
#include "base/unicode_text.hpp"
#include "net/url.hpp"

namespace agent::run_persist {

namespace {

using nlohmann::json;

constexpr std::string_view kBase64Omitted = "[base64 omitted]";

constexpr std::array<std::string_view, 12> kSensitiveNames = {
    "key",          "apikey",        "cookie",       "secret",        "api_key",       "password",
    "id_token",     "x_api_key",     "access_token", "authorization", "session_token", "refresh_token",
};
// A name holding one of these words names a secret too ("openai_api_key",
// "client_secret", "x_goog_api_key", "db_password").
constexpr std::array<std::string_view, 12> kSensitiveWords = {
    "secret", "password", "passwd",     "api_key", "apikey", "authorization",
    "private_key", "access_key", "credential", "cookie", "bearer", "passphrase",
};
constexpr std::array<std::string_view, 5> kPayloadNames = {
    "base64", "image_data", "data_base64", "binary_data", "image_base64",
};
constexpr std::array<std::string_view, 4> kKeyPrefixes = {"sk-", "xai-", "gsk_", "key-"};
// Parts of a name ("X-Custom-Key", "client_secret", "X-Auth-Token", "db_pwd")
// that say it names a key: these whole, or a part ending with "token" ("authtoken",
// but not the counts "tokens"), starting with "auth" or holding "secret".
constexpr std::array<std::string_view, 6> kKeyParts = {"key",        "apikey", "accesskey", "privatekey",
                                                       "sessionkey", "pwd"};

std::string normalize_key(std::string_view key) {
  std::string out = unicode_text::ascii_lower(unicode_text::trim(key));
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// "token" names a secret ("github_token", "x_auth_token"), but "tokens" and
// "...token_count" are the counts every model reply carries.
bool holds_secret_token_word(std::string_view name) {
  for (std::size_t at = name.find("token"); at != std::string_view::npos; at = name.find("token", at + 1)) {
    std::string_view rest = name.substr(at + 5);
    if (rest.starts_with("_")) rest.remove_prefix(1);
    if (rest.starts_with("s") || rest.starts_with("count")) continue;
    return true;
  }
  return false;
}

// A part of a normalised name, between "_" (a "-" was made one), that says
// the name is a key's.
bool part_names_a_secret(std::string_view part) {
  return contains(kKeyParts, part) || part.starts_with("auth") || part.find("secret") != std::string_view::npos ||
         part.ends_with("token");
}

bool ends_key(char c) {
  return c == '"' || c == '&' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// The bytes of the character at `at`: a lead byte and the continuation bytes
// after it (1 for a byte that starts no character).
std::size_t utf8_length_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t want = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::size_t len = 1;
  while (len < want && at + len < text.size() && (static_cast<unsigned char>(text[at + len]) & 0xC0) == 0x80) ++len;
  return len == want ? len : 1;
}

// The code point of one whole character of two to four bytes.
char32_t utf8_code_point(std::string_view c) {
  const auto lead = static_cast<unsigned char>(c[0]);
  char32_t cp = c.size() == 2 ? lead & 0x1F : c.size() == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < c.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(c[k]) & 0x3F);
  return cp;
}

// Where a key that starts at `from` ends: before the first white space,
// double quote, ampersand or apostrophe.
std::size_t key_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    if (ends_key(text[i])) break;
    // Unicode white space outside ASCII (no-break space, ideographic space ...),
    // decoded where it stands: this runs at every character of a reply.
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      const std::size_t len = utf8_length_at(text, i);
      if (len > 1 && unicode_text::is_space(utf8_code_point(text.substr(i, len)))) break;
      i += len;
      continue;
    }
    ++i;
  }
  return i;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` (lower case) at `at`, in any letter case; no copy is made, as this
// runs at every byte of a text that may be a whole reply.
bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// A pass's output, made of the input's unchanged stretches and what replaces
// others, in one walk from left to right: no pass moves the rest of the text
// once per match, so every pass is linear in the text.
class Rewrite {
 public:
  explicit Rewrite(std::string_view in) : in_(in) {}
  // [from, to) of the input replaced by `with`; `from` is past what was replaced before.
  void replace(std::size_t from, std::size_t to, std::string_view with) {
    out_.append(in_.substr(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
    changed_ = true;
  }
  std::string finish() && {
    if (!changed_) return std::string(in_);
    out_.append(in_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::string_view in_;
  std::string out_;
  std::size_t copied_ = 0;
  bool changed_ = false;
};

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }

bool is_absolute_path(std::string_view text) {
  if (text.starts_with("/")) return true;
  return text.size() >= 3 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// The token after every "Bearer " (any letter case) masked; the word stays.
std::string mask_bearer(std::string_view text) {
  Rewrite out(text);
  std::size_t at = 0;
  while (at + 7 <= text.size()) {
    if (!iequals_at(text, at, "bearer ")) {
      ++at;
      continue;
    }
    std::size_t start = at + 7;
    std::size_t end = key_end(text, start);
    if (end > start && text.compare(start, end - start, kRedacted) != 0) {
      out.replace(start, end, kRedacted);
      at = end;
    } else {
      at = start;
    }
  }
  return std::move(out).finish();
}

bool is_header_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }

// The value of every header whose name says it holds a key ("Authorization:
// token abc", "X-Custom-Key: abc", "Private-Token: abc", "Cookie: a=b")
// masked up to the end of its line or a closing quote; a "Bearer " before it
// stays. A header stands after white space, a quote or the text's start.
std::string mask_secret_headers(std::string_view text) {
  Rewrite out(text);
  std::size_t at = 0;
  while ((at = text.find(':', at)) != std::string_view::npos) {
    const std::size_t colon = at++;
    std::size_t name_end = colon;
    while (name_end > 0 && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
    std::size_t name_start = name_end;
    while (name_start > 0 && is_header_char(text[name_start - 1])) --name_start;
    if (name_start == name_end || text.compare(colon + 1, 2, "//") == 0) continue;
    if (name_start > 0) {
      const char before = text[name_start - 1];
      if (before != '"' && before != '\'' && before != ' ' && before != '\t' && before != '\n' && before != '\r' &&
          before != '(' && before != '[' && before != '{' && before != ',')
        continue;
    }
    if (!is_sensitive_key(text.substr(name_start, name_end - name_start))) continue;
    std::size_t i = colon + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (iequals_at(text, i, "bearer ")) i += 7;
    std::size_t end = i;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"' && text[end] != '\'') {
      ++end;
    }
    if (end > i && text.compare(i, end - i, kRedacted) != 0) out.replace(i, end, kRedacted);
    at = std::max(at, end);
  }
  return std::move(out).finish();
}

// The payload of every "data:<type>;base64,<payload>" inside a text.
std::string omit_inline_base64(std::string_view text) {
  Rewrite out(text);
  std::size_t at = 0;
  while ((at = text.find("data:", at)) != std::string_view::npos) {
    std::size_t i = at + 5;
    while (i < text.size() && text[i] != ';' && !ends_key(text[i])) ++i;
    if (text.compare(i, 8, ";base64,") != 0) {
      at = i;
      continue;
    }
    std::size_t start = i + 8;
    std::size_t end = start;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    if (end > start) out.replace(start, end, kBase64Omitted);
    at = end;
  }
  return std::move(out).finish();
}

bool is_token_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// A key starts only where no other token character stands before it.
bool at_token_start(std::string_view text, std::size_t at) { return at == 0 || !is_token_char(text[at - 1]); }

// The well-known shapes of keys and tokens that carry no generic prefix:
// each a fixed start and a body of at least `min_body` characters of its
// alphabet (exactly, when `exact`).
struct TokenShape {
  std::string_view start;
  bool (*body_char)(char);
  std::size_t min_body;
  bool exact = false;
};
bool alnum_char(char c) { return is_alnum(c); }
bool url_safe_char(char c) { return is_token_char(c); }
bool word_char(char c) { return is_alnum(c) || c == '_'; }
bool upper_digit_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool dash_alnum_char(char c) { return is_alnum(c) || c == '-'; }
constexpr TokenShape kTokenShapes[] = {
    {"AIza", url_safe_char, 30},           // Google API keys
    {"ghp_", alnum_char, 30},              // GitHub tokens
    {"gho_", alnum_char, 30},
    {"ghu_", alnum_char, 30},
    {"ghs_", alnum_char, 30},
    {"ghr_", alnum_char, 30},
    {"github_pat_", word_char, 20},
    {"glpat-", url_safe_char, 20},         // GitLab
    {"xoxb-", dash_alnum_char, 10},        // Slack
    {"xoxp-", dash_alnum_char, 10},
    {"xoxa-", dash_alnum_char, 10},
    {"xoxr-", dash_alnum_char, 10},
    {"xoxs-", dash_alnum_char, 10},
    {"AKIA", upper_digit_char, 16, true},  // AWS access key ids
    {"ASIA", upper_digit_char, 16, true},
    {"hf_", alnum_char, 30},               // Hugging Face
    {"npm_", alnum_char, 30},
    {"sk_live_", alnum_char, 16},          // Stripe
    {"sk_test_", alnum_char, 16},
    {"rk_live_", alnum_char, 16},
    {"rk_test_", alnum_char, 16},
};

// The end of the run of token characters from `from`.
std::size_t token_run_end(std::string_view text, std::size_t from) {
  while (from < text.size() && is_token_char(text[from])) ++from;
  return from;
}

// Where a JSON web token that starts at `at` ends ("eyJ<header>.eyJ<payload>.<signature>"),
// or `at` when none does.
std::size_t jwt_end(std::string_view text, std::size_t at) {
  auto run = [&](std::size_t from) { return token_run_end(text, from); };
  if (text.compare(at, 3, "eyJ") != 0) return at;
  std::size_t header = run(at + 3);
  if (header - at < 10 || header >= text.size() || text[header] != '.') return at;
  if (text.compare(header + 1, 3, "eyJ") != 0) return at;
  std::size_t payload = run(header + 1);
  if (payload - header < 10 || payload >= text.size() || text[payload] != '.') return at;
  return run(payload + 1);
}

// Where a SendGrid-shaped key that starts at `at` ends ("SG.<id>.<secret>"),
// or `at` when none does.
std::size_t sendgrid_end(std::string_view text, std::size_t at) {
  if (text.compare(at, 3, "SG.") != 0) return at;
  std::size_t id = token_run_end(text, at + 3);
  if (id - at - 3 < 16 || id >= text.size() || text[id] != '.') return at;
  std::size_t secret = token_run_end(text, id + 1);
  if (secret - id - 1 < 16) return at;
  return secret;
}

// The first characters of the shapes above: a character that is none of
// them starts no shape, which most of a text (and all of a CJK one) is.
constexpr std::array<bool, 256> kShapeStarts = [] {
  std::array<bool, 256> starts{};
  for (const auto& shape : kTokenShapes) starts[static_cast<unsigned char>(shape.start[0])] = true;
  starts['e'] = starts['S'] = true;  // JSON web tokens, SendGrid keys
  return starts;
}();

std::string mask_token_shapes(std::string_view text) {
  Rewrite out(text);
  bool after_mask = false;  // a masked token ended here, and a key may follow at once
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool start = after_mask || at_token_start(text, at);
    after_mask = false;
    if (!start || !kShapeStarts[static_cast<unsigned char>(text[at])]) continue;
    std::size_t end = jwt_end(text, at);
    if (end == at) end = sendgrid_end(text, at);
    for (const auto& shape : kTokenShapes) {
      if (end != at) break;
      if (text.compare(at, shape.start.size(), shape.start) != 0) continue;
      std::size_t i = at + shape.start.size();
      while (i < text.size() && shape.body_char(text[i])) ++i;
      const std::size_t body = i - at - shape.start.size();
      if (body < shape.min_body || (shape.exact && (body != shape.min_body || (i < text.size() && is_token_char(text[i])))))
        continue;
      end = i;
    }
    if (end == at) continue;
    out.replace(at, end, kRedacted);
    at = end - 1;
    after_mask = true;
  }
  return std::move(out).finish();
}

// The body of every PEM private key ("-----BEGIN ... PRIVATE KEY-----" to
// its END line, or to the end of a text that was cut); the two lines stay.
std::string mask_private_keys(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  Rewrite out(text);
  std::size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t label_at = at + kBegin.size();
    const std::size_t label_end = text.find("-----", label_at);
    if (label_end == std::string_view::npos) break;
    const std::string_view label = text.substr(label_at, label_end - label_at);
    if (label.find("PRIVATE KEY") == std::string_view::npos || label.find('\n') != std::string_view::npos) {
      at = label_end;
      continue;
    }
    const std::size_t body = label_end + 5;
    const std::size_t end_line = text.find("-----END " + std::string(label) + "-----", body);
    const std::size_t stop = end_line == std::string_view::npos ? text.size() : end_line;
    if (text.compare(body, stop - body, kRedacted) != 0) out.replace(body, stop, kRedacted);
    at = stop;
  }
  return std::move(out).finish();
}

bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

// Masks the value that starts at `from` (quoted by `'` or `"`, or up to the
// end of a key); the position after it.
std::size_t mask_value(std::string_view text, Rewrite& out, std::size_t from) {
  if (from >= text.size()) return from;
  std::size_t start = from;
  std::size_t end = 0;
  if (text[from] == '"' || text[from] == '\'') {
    const char quote = text[from];
    start = from + 1;
    end = start;
    while (end < text.size() && text[end] != quote && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
  } else {
    end = key_end(text, start);
  }
  if (end > start && text.compare(start, end - start, kRedacted) != 0) out.replace(start, end, kRedacted);
  return end;
}

// A name as a setting or a JSON member wrote it, read back: "%5F" and
// "\u005f" are the characters they stand for (ASCII only, which is all a
// key's name is made of).
std::string decode_name(std::string_view raw) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else if (raw[i] == '\\' && i + 5 < raw.size() && raw[i + 1] == 'u' && raw.compare(i + 2, 2, "00") == 0 &&
               hex(raw[i + 4]) >= 0 && hex(raw[i + 5]) >= 0) {
      out += static_cast<char>(hex(raw[i + 4]) * 16 + hex(raw[i + 5]));
      i += 5;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// A name is this long at most; the walk back over one is bounded by it.
constexpr std::size_t kMaxNameBytes = 128;

bool is_escaped_name_char(char c) { return is_name_char(c) || c == '%' || c == '\\'; }

// Masks the value from `from` up to `quote`'s closing mark (or the line's
// end); the position after what was masked.
std::size_t mask_quoted_value(std::string_view text, Rewrite& out, std::size_t from, std::string_view quote) {
  std::size_t end = from;
  while (end < text.size() && text[end] != '\n' && text.compare(end, quote.size(), quote) != 0) {
    // Inside a plain JSON string an escaped character belongs to it.
    end += quote == "\"" && text[end] == '\\' ? 2 : 1;
  }
  end = std::min(end, text.size());
  if (end > from && text.compare(from, end - from, kRedacted) != 0) out.replace(from, end, kRedacted);
  return end;
}

// A bare value written percent-encoded ends also at an encoded "&", quote or
// space.
std::size_t encoded_value_end(std::string_view text, std::size_t from) {
  std::size_t end = from;
  const std::size_t stop = key_end(text, from);
  while (end < stop) {
    if (text[end] == '%' && (iequals_at(text, end, "%26") || iequals_at(text, end, "%22") ||
                             iequals_at(text, end, "%27") || iequals_at(text, end, "%20"))) {
      break;
    }
    ++end;
  }
  return end;
}

// The values of secrets written as settings, environment lines or query
// parameters ("password=...", "API_KEY = '...'", "?token=...") and as JSON
// members inside a text ("\"api_key\": \"...\""), also when the text is
// itself inside a JSON string (\"api_key\": \"...\"), percent-encoded
// ("api%5Fkey=...", "token%3D...", "%22api_key%22%3A%22...%22") or the name
// holds a JSON escape ("api\u005fkey").
std::string mask_secret_assignments(std::string_view text) {
  Rewrite out(text);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    bool colon = c == ':';
    std::size_t sep_len = 1;
    if (c == '%' && (iequals_at(text, at, "%3d") || iequals_at(text, at, "%3a"))) {
      colon = lower(text[at + 2]) == 'a';
      sep_len = 3;
    } else if (c != '=' && c != ':') {
      continue;
    }
    const bool encoded = sep_len == 3;
    if (c == '=' && at + 1 < text.size() && text[at + 1] == '=') {
      ++at;
      continue;
    }
    std::size_t name_end = at;
    while (name_end > 0 && (text[name_end - 1] == ' ' || text[name_end - 1] == '\t')) --name_end;
    // The quote that closes the name, when it is quoted.
    std::string_view quote;
    if (encoded && name_end >= 3 && iequals_at(text, name_end - 3, "%22")) {
      quote = text.substr(name_end - 3, 3);
    } else if (name_end >= 2 && text[name_end - 1] == '"' && text[name_end - 2] == '\\') {
      quote = "\\\"";
    } else if (name_end >= 1 && text[name_end - 1] == '"') {
      quote = "\"";
    }
    if (colon && quote.empty()) continue;  // "key: value" in prose is no setting
    name_end -= quote.size();
    std::size_t name_start = name_end;
    while (name_start > 0 && name_end - name_start < kMaxNameBytes && is_escaped_name_char(text[name_start - 1])) {
      --name_start;
    }
    // An escape other than "\u" ("\n" of an encoded line break) stands
    // before the name, not in it.
    for (std::size_t k = name_end; k-- > name_start;) {
      if (text[k] == '\\' && k + 1 < name_end && text[k + 1] != 'u') {
        name_start = k + 2;
        break;
      }
    }
    if (quote.size() == 3) {
      // The walk takes in an encoded opening quote, and what comes before it.
      const std::size_t open = text.substr(name_start, name_end - name_start).rfind("%22");
      if (open == std::string_view::npos) continue;
      name_start += open + 3;
    } else if (!quote.empty() && !(name_start >= quote.size() &&
                                   text.compare(name_start - quote.size(), quote.size(), quote) == 0)) {
      continue;
    }
    // Decoded, what comes before the name's own characters ("%26" of an
    // encoded "&" and the setting before it) is no part of it.
    std::string name = decode_name(text.substr(name_start, name_end - name_start));
    if (auto before = std::find_if(name.rbegin(), name.rend(), [](char ch) { return !is_name_char(ch); });
        before != name.rend()) {
      name.erase(0, static_cast<std::size_t>(name.rend() - before));
    }
    if (name.empty() || !is_sensitive_key(name)) continue;
    std::size_t value = at + sep_len;
    while (value < text.size() && (text[value] == ' ' || text[value] == '\t')) ++value;
    std::size_t masked_to = value;
    if (colon) {
      // A member's value: a string quoted as its name was; a number or an object stays.
      if (text.compare(value, quote.size(), quote) != 0) continue;
      masked_to = mask_quoted_value(text, out, value + quote.size(), quote);
    } else if (quote.size() == 3 || encoded) {
      std::size_t end = encoded_value_end(text, value);
      if (end > value && text.compare(value, end - value, kRedacted) != 0) out.replace(value, end, kRedacted);
      masked_to = end;
    } else {
      masked_to = mask_value(text, out, value);
    }
    at = std::max(at, masked_to);
    if (at > 0) --at;
  }
  return std::move(out).finish();
}

// --- keys inside URL paths ---

// A path segment shaped like a generated secret: long, of token characters,
// letters and digits mixed (no word, date or number is).
bool looks_generated(std::string_view segment) {
  if (segment.size() < 16) return false;
  bool letter = false, digit = false;
  for (char c : segment) {
    if (!is_token_char(c)) return false;
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

// "bot<digits>:<token>", the way a chat bot's token stands in its API's
// path; where the token starts, or npos.
std::size_t bot_token_at(std::string_view segment) {
  if (!segment.starts_with("bot")) return std::string_view::npos;
  std::size_t i = 3;
  while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9') ++i;
  if (i - 3 < 5 || i >= segment.size() || segment[i] != ':') return std::string_view::npos;
  std::size_t body = i + 1;
  std::size_t end = body;
  while (end < segment.size() && is_token_char(segment[end])) ++end;
  if (end != segment.size() || end - body < 30) return std::string_view::npos;
  return 3;
}

bool is_hook_word(std::string_view segment) {
  const std::string lowered = unicode_text::ascii_lower(segment);
  return lowered == "hook" || lowered == "hooks" || lowered == "webhook" || lowered == "webhooks";
}

// The secrets a URL carries in its path: a webhook's secret segments (after
// "hook", "webhook" and the like, or anywhere on a "hooks." host), a bot's
// token ("/bot<id>:<token>/"), and a generated segment right after one that
// names a key ("/api_key/<key>"). Other segments stay, so a path to a page
// stays readable.
std::string mask_url_path_secrets(std::string_view text) {
  Rewrite out(text);
  std::size_t at = 0;
  while ((at = text.find("://", at)) != std::string_view::npos) {
    auto ends_url = [&](char ch) { return ends_key(ch) || ch == '<' || ch == '>' || ch == '`'; };
    std::size_t i = at + 3;
    const std::size_t host_start = i;
    while (i < text.size() && !ends_url(text[i]) && text[i] != '/' && text[i] != '?' && text[i] != '#') ++i;
    std::string_view host = text.substr(host_start, i - host_start);
    if (std::size_t user = host.rfind('@'); user != std::string_view::npos) host.remove_prefix(user + 1);
    const std::string lowered_host = unicode_text::ascii_lower(host);
    bool hooked = lowered_host.starts_with("hooks.") || lowered_host.find("webhook") != std::string::npos;
    bool after_key_name = false;
    while (i < text.size() && text[i] == '/') {
      const std::size_t seg_start = ++i;
      while (i < text.size() && !ends_url(text[i]) && text[i] != '/' && text[i] != '?' && text[i] != '#') ++i;
      const std::string_view segment = text.substr(seg_start, i - seg_start);
      if (segment.empty()) continue;
      if (std::size_t token = bot_token_at(segment); token != std::string_view::npos) {
        out.replace(seg_start + token, i, kRedacted);
      } else if ((hooked || after_key_name) && looks_generated(segment)) {
        out.replace(seg_start, i, kRedacted);
      }
      hooked = hooked || is_hook_word(segment);
      after_key_name = is_sensitive_key(segment);
    }
    at = std::max(i, at + 3);
  }
  return std::move(out).finish();
}

// --- keys written in base64 ---

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// What the first characters of a base64 run decode to (either alphabet).
std::string decode_base64_prefix(std::string_view run) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : run) {
    const int v = base64_value(c);
    if (v < 0) break;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  return out;
}

// Whether decoded text opens with a secret: a key's prefix or shape, a
// "Bearer " token, or a setting or header that names one.
bool opens_with_secret(std::string_view decoded) {
  for (auto prefix : kKeyPrefixes) {
    if (decoded.starts_with(prefix)) return true;
  }
  for (const auto& shape : kTokenShapes) {
    if (decoded.starts_with(shape.start)) return true;
  }
  if (iequals_at(decoded, 0, "bearer ") || decoded.starts_with("SG.")) return true;
  return mask_secret_assignments(decoded) != decoded || mask_secret_headers(decoded) != decoded;
}

// Every run of base64 (at least 20 characters) whose decoded start is a
// secret: a key sent on encoded is still the key. Only a bounded start of
// each run is decoded, so the pass stays one walk of the text.
std::string mask_base64_secrets(std::string_view text) {
  constexpr std::size_t kMinRun = 20;
  constexpr std::size_t kDecoded = 96;  // characters: 72 bytes
  auto in_run = [](char c) { return base64_value(c) >= 0; };
  Rewrite out(text);
  std::size_t at = 0;
  while (at < text.size()) {
    if (!in_run(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && in_run(text[end])) ++end;
    // The padding belongs to the run.
    for (int pad = 0; pad < 2 && end < text.size() && text[end] == '='; ++pad) ++end;
    if (end - at >= kMinRun && opens_with_secret(decode_base64_prefix(text.substr(at, std::min(end - at, kDecoded))))) {
      out.replace(at, end, kRedacted);
    }
    at = end;
  }
  return std::move(out).finish();
}

// The password of a curl login ("curl -u user:pass", "--user=user:pass",
// "-U user:pass" for the proxy) masked, the user kept; only within the
// command that starts with "curl", up to its line's end or a ";" or "|".
std::string mask_curl_logins(std::string_view text) {
  Rewrite out(text);
  std::size_t at = 0;
  while ((at = text.find("curl", at)) != std::string_view::npos) {
    if (!at_token_start(text, at) || (at + 4 < text.size() && text[at + 4] != ' ' && text[at + 4] != '\t')) {
      at += 4;
      continue;
    }
    std::size_t i = at + 4;
    bool login_next = false;
    // One word at a time, quotes kept in the word.
    while (i < text.size() && text[i] != '\n' && text[i] != ';' && text[i] != '|') {
      if (text[i] == ' ' || text[i] == '\t') {
        ++i;
        continue;
      }
      std::size_t start = i, end = i;
      if (text[i] == '\'' || text[i] == '"') {
        const char quote = text[i];
        end = text.find(quote, i + 1);
        end = end == std::string_view::npos ? text.size() : end + 1;
      } else {
        while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
      }
      std::string_view word = text.substr(start, end - start);
      std::size_t login = std::string_view::npos;  // where the login starts in the word
      if (login_next) {
        login = 0;
      } else if (word.starts_with("--user=") || word.starts_with("--proxy-user=")) {
        login = word.find('=') + 1;
      } else if (word.size() > 2 && (word.starts_with("-u") || word.starts_with("-U")) && word[2] != '-') {
        login = 2;
      }
      login_next = word == "-u" || word == "-U" || word == "--user" || word == "--proxy-user";
      if (login != std::string_view::npos) {
        std::size_t colon = word.find(':', login);
        std::size_t stop = word.size();
        if (stop > login && (word[login] == '\'' || word[login] == '"') && word.back() == word[login]) --stop;
        if (colon != std::string_view::npos && colon + 1 < stop &&
            word.substr(colon + 1, stop - colon - 1) != kRedacted) {
          out.replace(start + colon + 1, start + stop, kRedacted);
        }
      }
      i = end;
    }
    at = i;
  }
  return std::move(out).finish();
}

bool is_base64_block(const json& object) {
  auto type = object.find("type");
  if (type != object.end() && type->is_string() && *type == "base64") return true;
  return object.contains("data") && (object.contains("mimeType") || object.contains("media_type"));
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  std::string name = normalize_key(key);
  if (contains(kSensitiveNames, name)) return true;
  for (auto word : kSensitiveWords) {
    if (name.find(word) != std::string::npos) return true;
  }
  if (holds_secret_token_word(name)) return true;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find('_', start);
    if (end == std::string::npos) end = name.size();
    if (end > start && part_names_a_secret(std::string_view(name).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string mask_api_keys(std::string_view input, KeyMask mask) {
  std::string text(input);
  for (auto prefix : kKeyPrefixes) {
    Rewrite out(text);
    std::size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
      std::size_t rest = at + prefix.size();
      std::size_t end = key_end(text, rest);
      if (mask == KeyMask::KeepPrefix) {
        out.replace(rest, end, "***");
      } else if (text.compare(at, end - at, kRedacted) != 0) {
        out.replace(at, end, kRedacted);
      }
      at = std::max(end, rest);
    }
    text = std::move(out).finish();
  }
  return text;
}

std::optional<std::string> summarize_knowledge_faq(std::string_view text) {
  auto start = unicode_text::trim(text);
  if (!start.starts_with("{")) return std::nullopt;
  auto parsed = json_input::parse(text, json_input::kServiceReply);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& object = *parsed;
  if (!object.contains("markdown") || !object.contains("attachments")) return std::nullopt;
  const json& attachments = object["attachments"];
  std::size_t count = attachments.is_array() ? attachments.size() : 0;
  std::string location = "knowledge note";
  if (auto it = object.find("location"); it != object.end() && it->is_string()) {
    const auto& shown = it->get_ref<const std::string&>();
    if (!is_absolute_path(shown)) location = shown;
  }
  return fmt::format("[knowledge FAQ loaded: {} attachment(s); location={}]", count, location);
}

std::string redact_sensitive_text(std::string_view text) {
  if (auto summary = summarize_knowledge_faq(text)) return *summary;
  if (std::size_t i = text.find(";base64,"); i != std::string_view::npos && i >= 5 && text.starts_with("data:")) {
    return fmt::format("{};base64,{}", text.substr(0, i), kBase64Omitted);
  }
  if (is_absolute_path(unicode_text::trim(text))) return std::string(kAbsolutePathOmitted);
  // Each pass is one walk of the text, so a reply of any size costs a few
  // walks of it.
  std::string out = omit_inline_base64(text);
  out = mask_private_keys(out);
  out = mask_bearer(out);
  out = mask_api_keys(out, KeyMask::Whole);
  out = mask_token_shapes(out);
  out = mask_secret_headers(out);
  out = mask_secret_assignments(out);
  out = mask_curl_logins(out);
  out = mask_url_path_secrets(out);
  out = mask_base64_secrets(out);
  return net::url::mask_userinfo(out, kRedacted);
}

std::string redact_url(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return redact_sensitive_text(url);
  // The path may carry a key too (a webhook's secret, a bot's token).
  std::string out = net::url::mask_userinfo(mask_url_path_secrets(url.substr(0, q)), kRedacted) + "?";
  std::string_view query = url.substr(q + 1);
  bool first = true;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      out += name;
      out += '=';
      out += is_sensitive_key(decode_name(name)) ? std::string(kRedacted) : redact_sensitive_text(piece.substr(eq + 1));
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

json redact_json_value(const json& value) {
  if (value.is_string()) return redact_sensitive_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& item : value) out.push_back(redact_json_value(item));
    return out;
  }
  if (!value.is_object()) return value;
  bool block = is_base64_block(value);
  json out = json::object();
  for (const auto& [key, item] : value.items()) {
    if (is_sensitive_key(key) || contains(kPayloadNames, normalize_key(key)) || (block && key == "data")) {
      out[key] = kRedacted;
    } else {
      out[key] = redact_json_value(item);
    }
  }
  return out;
}

}  // namespace agent::run_persist
