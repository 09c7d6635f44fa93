#include "asr/text_util.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/unicode_text.hpp"

namespace asr::text_util {

char32_t decode_at(std::string_view s, std::size_t& pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int i = 1; i < len; ++i) {
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

std::size_t last_char_start(std::string_view s) {
  if (s.empty()) return std::string_view::npos;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

bool is_white_space(char32_t c) { return unicode_text::is_space(c); }

bool is_numeric(char32_t c) {
  static constexpr std::array<std::pair<char32_t, char32_t>, 38> kRanges{{
      {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x660, 0x669},
      {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},     {0xA66, 0xA6F},
      {0xAE6, 0xAEF},     {0xB66, 0xB6F},     {0xBE6, 0xBF2},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},
      {0xD66, 0xD78},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},     {0x1040, 0x1049},
      {0x1369, 0x137C},   {0x16EE, 0x16F0},   {0x17E0, 0x17E9},   {0x1810, 0x1819},   {0x2070, 0x2070},
      {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2189},   {0x2460, 0x249B},   {0x24EA, 0x24FF},
      {0x2776, 0x2793},   {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303A},   {0x3192, 0x3195},
      {0x3220, 0x3229},   {0x3248, 0x32BF},   {0xFF10, 0xFF19},
  }};
  return std::any_of(kRanges.begin(), kRanges.end(),
                     [c](const auto& r) { return c >= r.first && c <= r.second; });
}

std::string_view trim(std::string_view s) { return unicode_text::trim(s); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  std::size_t word = std::string_view::npos;
  while (pos < s.size()) {
    std::size_t at = pos;
    bool space = is_white_space(decode_at(s, pos));
    if (space && word != std::string_view::npos) {
      parts.push_back(s.substr(word, at - word));
      word = std::string_view::npos;
    } else if (!space && word == std::string_view::npos) {
      word = at;
    }
  }
  if (word != std::string_view::npos) parts.push_back(s.substr(word));
  return parts;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  for (auto part : split_white_space(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(part);
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? s.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace asr::text_util
