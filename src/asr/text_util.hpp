#pragma once
// Small UTF-8 helpers the recognisers share: Unicode white space and numerals.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/lifetime.hpp"

namespace asr::text_util {

// Decodes the scalar value starting at `pos` and advances `pos`; invalid bytes
// decode as U+FFFD one byte at a time.
char32_t decode_at(std::string_view s, std::size_t& pos);
// The last scalar value and the byte offset where it starts; npos when empty.
std::size_t last_char_start(std::string_view s);

bool is_white_space(char32_t c);
// The Unicode general categories Nd, Nl and No: decimal digits of every
// script, letter-like numerals (Roman numerals) and other numerals (fractions,
// superscripts, circled digits, numerators). Letters with a numeric value,
// such as CJK numerals, are not.
bool is_numeric(char32_t c);

std::string_view trim(std::string_view s PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::string_view trim(const S& s PLINVA_LIFETIMEBOUND) {
  return trim(std::string_view(s));
}
std::vector<std::string_view> split_white_space(std::string_view s PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::vector<std::string_view> split_white_space(const S& s PLINVA_LIFETIMEBOUND) {
  return split_white_space(std::string_view(s));
}
// Splits at runs of white space and joins with single spaces (also trims).
std::string collapse_white_space(std::string_view s);
// Lines split at "\n", each without its "\r\n" or "\n"; a last line without
// an end counts, a final line end does not start another line.
std::vector<std::string_view> lines(std::string_view s PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::vector<std::string_view> lines(const S& s PLINVA_LIFETIMEBOUND) {
  return lines(std::string_view(s));
}
// Replaces every occurrence of `from` (non-empty) with `to`, left to right.
void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace asr::text_util
