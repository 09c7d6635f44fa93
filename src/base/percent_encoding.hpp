#pragma once
// Percent escapes ("%2F") in addresses and link targets.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace percent_encoding {

// Every "%" followed by two hex digits (either case) decoded; nothing when a
// "%" is not followed by two hex digits.
std::optional<std::string> decode_strict(std::string_view text);
// Well-formed escapes decoded, any other "%" kept as it is.
std::string decode_lenient(std::string_view text);
// Whether the text holds a "%" followed by two hex digits.
bool has_escape(std::string_view text);

// application/x-www-form-urlencoded, as browsers write a query value:
// letters, digits and "*-._" kept, space as "+", every other byte as "%XX".
std::string form_encode(std::string_view text);
// The name and value pairs of a form-encoded text ("a=1&b=x+y"), in order:
// "+" read as a space, escapes decoded leniently, empty pieces skipped, a
// piece without "=" giving an empty value.
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view text);

}  // namespace percent_encoding
