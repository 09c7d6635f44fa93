// Redaction of what run records store: secrets masked, inline base64 data and
// absolute paths left out, knowledge-note payloads summarised.
#include <fmt/core.h>

#include <array>

#include <nlohmann/json.hpp>

#include "agent/run_persist.hpp"
#include "base/json_input.hpp"
#include "base/unicode_text.hpp"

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
constexpr std::array<std::string_view, 11> kSensitiveWords = {
    "secret", "password", "passwd",     "api_key", "apikey", "authorization",
    "private_key", "access_key", "credential", "cookie", "bearer",
};
constexpr std::array<std::string_view, 5> kPayloadNames = {
    "base64", "image_data", "data_base64", "binary_data", "image_base64",
};
constexpr std::array<std::string_view, 4> kKeyPrefixes = {"sk-", "xai-", "gsk_", "key-"};
// Header names whose value is a credential, as they stand in logs and shell output.
constexpr std::array<std::string_view, 7> kSecretHeaders = {
    "authorization", "proxy-authorization", "x-api-key", "x-goog-api-key", "api-key", "cookie", "set-cookie",
};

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

bool ends_key(char c) {
  return c == '"' || c == '&' || c == '\'' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

// Where a key that starts at `from` ends: before the first white space,
// double quote, ampersand or apostrophe.
std::size_t key_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    if (ends_key(text[i])) break;
    // Unicode white space outside ASCII (no-break space, ideographic space ...).
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      std::size_t len = 1;
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      std::u32string c = unicode_text::decode_utf8(text.substr(i, len));
      if (!c.empty() && unicode_text::is_space(c[0])) break;
      i += len;
      continue;
    }
    ++i;
  }
  return i;
}

bool iequals_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  return unicode_text::ascii_lower(text.substr(at, word.size())) == word;
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_base64_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }

bool is_absolute_path(std::string_view text) {
  if (text.starts_with("/")) return true;
  return text.size() >= 3 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
         text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// The token after every "Bearer " (any letter case) masked; the word stays.
std::string mask_bearer(std::string text) {
  std::size_t at = 0;
  while (at + 7 <= text.size()) {
    if (!iequals_at(text, at, "bearer ")) {
      ++at;
      continue;
    }
    std::size_t start = at + 7;
    std::size_t end = key_end(text, start);
    if (end > start && text.compare(start, end - start, kRedacted) != 0) {
      text.replace(start, end - start, kRedacted);
      at = start + kRedacted.size();
    } else {
      at = start;
    }
  }
  return text;
}

// The value of every credential header ("Authorization: token abc") masked
// up to the end of its line or a closing quote; a "Bearer " before it stays.
std::string mask_secret_headers(std::string text) {
  for (auto name : kSecretHeaders) {
    std::size_t at = 0;
    while (at < text.size()) {
      if (!iequals_at(text, at, name) || (at > 0 && (is_alnum(text[at - 1]) || text[at - 1] == '-'))) {
        ++at;
        continue;
      }
      std::size_t i = at + name.size();
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i >= text.size() || text[i] != ':') {
        at = i;
        continue;
      }
      ++i;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (iequals_at(text, i, "bearer ")) i += 7;
      std::size_t end = i;
      while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"' && text[end] != '\'') {
        ++end;
      }
      if (end > i && text.compare(i, end - i, kRedacted) != 0) {
        text.replace(i, end - i, kRedacted);
        end = i + kRedacted.size();
      }
      at = end;
    }
  }
  return text;
}

// The payload of every "data:<type>;base64,<payload>" inside a text.
std::string omit_inline_base64(std::string text) {
  std::size_t at = 0;
  while ((at = text.find("data:", at)) != std::string::npos) {
    std::size_t i = at + 5;
    while (i < text.size() && text[i] != ';' && !ends_key(text[i])) ++i;
    if (text.compare(i, 8, ";base64,") != 0) {
      at = i;
      continue;
    }
    std::size_t start = i + 8;
    std::size_t end = start;
    while (end < text.size() && is_base64_char(text[end])) ++end;
    if (end > start) text.replace(start, end - start, kBase64Omitted);
    at = start;
  }
  return text;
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
  return holds_secret_token_word(name);
}

std::string mask_api_keys(std::string_view input, KeyMask mask) {
  std::string text(input);
  for (auto prefix : kKeyPrefixes) {
    std::size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
      std::size_t rest = at + prefix.size();
      std::size_t end = key_end(text, rest);
      if (mask == KeyMask::KeepPrefix) {
        text.replace(rest, end - rest, "***");
        at = rest + 3;
      } else if (text.compare(at, end - at, kRedacted) != 0) {
        text.replace(at, end - at, kRedacted);
        at += kRedacted.size();
      } else {
        at = end;
      }
    }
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
  std::string out = omit_inline_base64(std::string(text));
  out = mask_bearer(std::move(out));
  out = mask_api_keys(out, KeyMask::Whole);
  return mask_secret_headers(std::move(out));
}

std::string redact_url(std::string_view url) {
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return redact_sensitive_text(url);
  std::string out(url.substr(0, q + 1));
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
      out += is_sensitive_key(name) ? std::string(kRedacted) : redact_sensitive_text(piece.substr(eq + 1));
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
