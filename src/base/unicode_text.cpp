#include "base/unicode_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace unicode_text {

namespace {

// Length and value of the code point at s[i]; len 0 for an invalid sequence.
std::pair<int, char32_t> next(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (cb & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {len, c};
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto [len, c] = next(text, i);
    out += len ? c : U'\uFFFD';
    i += len ? len : 1;
  }
  return out;
}

std::string cut_chars(std::string_view text, std::size_t max_chars, std::string_view mark) {
  std::u32string chars = decode_utf8(text);
  if (chars.size() <= max_chars) return std::string(text);
  chars.resize(max_chars);
  return encode_utf8(chars) + std::string(mark);
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string sanitize_utf8(std::string_view text) {
  // One pass over the bytes: well-formed runs are copied as they stand, and
  // each byte where no well-formed sequence starts becomes one U+FFFD, as
  // decoding and encoding again would make it, without a copy four bytes a
  // character wide.
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t valid = valid_utf8_prefix(text);
    out.append(text.substr(0, valid));
    if (valid == text.size()) break;
    out.append(kReplacement);
    text.remove_prefix(valid + 1);
  }
  return out;
}

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  // Hold back the start of a sequence that the next piece may complete.
  std::size_t keep = 0;
  for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
    auto b = static_cast<unsigned char>(pending_[pending_.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t need = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
    if (need > back) keep = back;
    break;
  }
  std::string out = sanitize_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out = sanitize_utf8(pending_);
  pending_.clear();
  return out;
}

std::u16string to_utf16(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  c -= 0x10000;
  return {static_cast<char16_t>(0xD800 + (c >> 10)), static_cast<char16_t>(0xDC00 + (c & 0x3FF))};
}

std::string utf16_to_utf8(std::u16string_view in) {
  std::u32string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = U'\uFFFD';
    }
    out += c;
  }
  return encode_utf8(out);
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  // Only the ends are read: a long text is not decoded to find its first
  // and last characters that are not white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [len, c] = next(text, begin);
    if (len == 0 || !is_space(c)) break;
    begin += static_cast<std::size_t>(len);
  }
  if (begin == text.size()) return text.substr(0, 0);
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at the last byte that is no continuation
    // byte (a white space character has at most three bytes); a lead byte
    // always starts a character, read from the front as above.
    std::size_t start = end - 1;
    while (start > begin && end - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [len, c] = next(text, start);
    if (len == 0 || start + static_cast<std::size_t>(len) != end || !is_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t valid_utf8_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text is ASCII: eight bytes at a time while none has its high bit.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      while (i + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ull) != 0) break;
        i += 8;
      }
      while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
      if (i == text.size()) break;
    }
    // The well-formed sequences by their bytes' ranges, without decoding
    // them: a lead byte, and the range its first continuation byte must lie
    // in (narrower after E0, ED, F0 and F4, which rules out overlong forms,
    // surrogates and values past U+10FFFF).
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      break;
    }
    if (i + len > text.size()) break;
    const auto first = static_cast<unsigned char>(text[i + 1]);
    if (first < low || first > high) break;
    bool rest = true;
    for (std::size_t k = 2; k < len; ++k) rest = rest && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (!rest) break;
    i += len;
  }
  return i;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  // The C library's case tables of the UTF-8 locale that glibc always has;
  // without it, ASCII alone. Loaded by the first text that needs them: the
  // load reads the locale archive, which ASCII names (a model's) never need.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return ascii_lower(text);
  std::u32string chars = decode_utf8(text);
  for (char32_t& c : chars) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
  return encode_utf8(chars);
}

std::size_t count_chars(std::string_view utf8) {
  // Every byte but a continuation byte (10xxxxxx) starts a character; eight
  // bytes are told apart at once, their continuation bytes summed by a
  // multiplication.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  std::size_t n = 0, i = 0;
  for (; i + 8 <= utf8.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, utf8.data() + i, 8);
    const std::uint64_t continuation = word & ~(word << 1) & kHigh;
    n += 8 - static_cast<std::size_t>(((continuation >> 7) * kOnes) >> 56);
  }
  for (; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view cut_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string cut_bytes(std::string_view text, std::size_t max_bytes, std::string_view mark) {
  if (text.size() <= max_bytes) return std::string(text);
  return std::string(cut_bytes(text, max_bytes)) + std::string(mark);
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string join_trimmed_lines(std::string_view text) {
  std::string out;
  for (auto line : split_lines(text)) {
    std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += ' ';
    out += trimmed;
  }
  return out;
}

}  // namespace unicode_text
