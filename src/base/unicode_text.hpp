#pragma once
// Small UTF-8 helpers for text that crosses into other applications.
#include <string>
#include <string_view>

namespace unicode_text {

// Decodes UTF-8, replacing every invalid sequence with U+FFFD.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);
// Invalid UTF-8 replaced with U+FFFD.
std::string sanitize_utf8(std::string_view text);
// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);
std::u16string to_utf16(char32_t c);
std::string utf16_to_utf8(std::u16string_view text);
// Unicode White_Space.
bool is_space(char32_t c);
// Without Unicode white space at both ends.
std::string_view trim(std::string_view text);
// ASCII letters lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace unicode_text
