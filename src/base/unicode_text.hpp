#pragma once
// Small UTF-8 helpers for text that crosses into other applications.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/lifetime.hpp"

namespace unicode_text {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// Invalid UTF-8 replaced with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// The first `max_chars` characters followed by `mark`, or `text` itself when it
// has no more; counted (and invalid sequences replaced) as decode_utf8 does.
std::string cut_chars(std::string_view text, std::size_t max_chars, std::string_view mark);
// Decodes UTF-8 that arrives in pieces (a response body): a character whose
// bytes are split between pieces is completed by the next piece; invalid
// sequences become U+FFFD. Used by one reader at a time.
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);
  // What is still held back (an unfinished last character) as U+FFFD.
  std::string finish();

 private:
  std::string pending_;
};
std::u16string to_utf16(char32_t c);
std::string utf16_to_utf8(std::u16string_view text);
// Unicode White_Space.
bool is_space(char32_t c);
// Without Unicode white space at both ends.
std::string_view trim(std::string_view text PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::string_view trim(const S& s PLINVA_LIFETIMEBOUND) {
  return trim(std::string_view(s));
}
// Bytes of the longest prefix that is well-formed UTF-8 (no overlong forms,
// surrogates or values above U+10FFFF).
std::size_t valid_utf8_prefix(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }
// ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);
// Every letter lower-cased by its Unicode simple mapping ("É" to "é", the
// Kelvin sign to "k"); invalid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view text);
// The lines of a text: a line feed ends a line, a carriage return before it
// is dropped; a text that ends with a line feed has an empty last line.
std::vector<std::string_view> split_lines(std::string_view text PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::vector<std::string_view> split_lines(const S& s PLINVA_LIFETIMEBOUND) {
  return split_lines(std::string_view(s));
}
// The lines trimmed of white space, the empty ones left out, joined with
// single spaces.
std::string join_trimmed_lines(std::string_view text);
// Number of Unicode scalar values in UTF-8 text: the bytes that are not
// continuation bytes (no decoding, so invalid text is counted too).
std::size_t count_chars(std::string_view utf8);
// The program's byte-bounded cut: the longest prefix of at most `max_bytes`
// bytes that does not end inside a character (it never stops before a
// continuation byte). No decoding, so invalid text is cut the same way.
std::string_view cut_bytes(std::string_view text PLINVA_LIFETIMEBOUND, std::size_t max_bytes);
template <lifetime::OwnedText S>
std::string_view cut_bytes(const S& s PLINVA_LIFETIMEBOUND, std::size_t max_bytes) {
  return cut_bytes(std::string_view(s), max_bytes);
}
// `text` itself when it has at most `max_bytes` bytes, else that prefix
// followed by `mark`.
std::string cut_bytes(std::string_view text, std::size_t max_bytes, std::string_view mark);
// The first `max_chars` characters, counted as count_chars counts them (no
// decoding); the whole text when it has no more.
std::string_view prefix_chars(std::string_view text PLINVA_LIFETIMEBOUND, std::size_t max_chars);
template <lifetime::OwnedText S>
std::string_view prefix_chars(const S& s PLINVA_LIFETIMEBOUND, std::size_t max_chars) {
  return prefix_chars(std::string_view(s), max_chars);
}

}  // namespace unicode_text
