#pragma once
// Percent escapes ("%2F") in addresses and link targets.
#include <optional>
#include <string>
#include <string_view>

namespace percent_encoding {

// Every "%" followed by two hex digits (either case) decoded; nothing when a
// "%" is not followed by two hex digits.
std::optional<std::string> decode_strict(std::string_view text);
// Well-formed escapes decoded, any other "%" kept as it is.
std::string decode_lenient(std::string_view text);
// Whether the text holds a "%" followed by two hex digits.
bool has_escape(std::string_view text);
// One path segment of a URL: every byte but the unreserved characters and
// ":" and "@" escaped, "/" included.
std::string encode_path_segment(std::string_view segment);

}  // namespace percent_encoding
