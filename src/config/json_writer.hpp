#pragma once
// Writers of the JSON tree: indented text for files, compact text for command
// results, and a value of the JSON library (which keeps object keys sorted).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/json_node.hpp"

namespace config::json {

// Two spaces per level, ": " after keys, "{}" and "[]" for empty containers.
std::string write_pretty(const Node& node);
// The pretty form of a value that stands `level` levels deep in a document
// (its inner lines indented for that depth), appended to `out`.
void append_pretty(std::string& out, const Node& node, int level);
// No white space at all.
std::string write_compact(const Node& node);
// How many characters write_compact's text of `node` holds, counted
// without writing the text (a history's token estimate counts them).
std::size_t compact_chars(const Node& node);
// 32-bit floats are widened, so 0.1f becomes 0.10000000149011612.
nlohmann::json to_library(const Node& node);
// Appends exactly the text the library's compact dump gives for `value`
// (dump(-1, ' ', false, error_handler_t::replace)), written by runs of bytes
// rather than a character at a time; any depth of nesting.
void append_library_compact(std::string& out, const nlohmann::json& value);

// Shortest text that reads back to the same value in its own width; integral
// values keep ".0" and far magnitudes use exponent form ("1e20", "1.5e-7").
std::string format_double(double value);
std::string format_float(float value);
// The same digits in plain decimal notation, never with an exponent ("1e20" as
// "100000000000000000000", "1.5e-7" as "0.00000015"); for error texts.
std::string format_double_plain(double value);

// Appends `s` as a JSON string literal: quote, backslash and control
// characters escaped, invalid UTF-8 replaced with U+FFFD, everything else
// (non-ASCII included) unchanged. What is written always reads back.
void append_quoted(std::string& out, std::string_view s);

// One high bit for each of the eight bytes at `p` that a JSON string escapes:
// a quote, a backslash or a control character. Texts are mostly long runs
// without one, crossed a word at a time. The lowest bit set is always exact
// (a false mark can only stand above a true one), so on a little-endian
// machine it finds the first such byte.
inline std::uint64_t escape_bits(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHigh;
  return control | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'));
}
// Whether any of the eight bytes at `p` is one a JSON string escapes (exact
// for "any byte").
inline bool escape_in_word(const char* p) { return escape_bits(p) != 0; }

}  // namespace config::json
