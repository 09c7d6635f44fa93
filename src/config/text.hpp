#pragma once
// Text helpers of the configuration store. "White space" is Unicode white
// space throughout: configuration texts come from users and may hold
// ideographic or no-break spaces around a value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace config::text {

// Whether the code point is Unicode white space.
bool is_space(char32_t c);

// Decodes one UTF-8 scalar starting at `i` and advances `i`; an invalid byte
// decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);
// Empty or only white space.
bool is_blank(std::string_view s);
inline bool is_set(const std::optional<std::string>& s) { return s && !is_blank(*s); }

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace config::text
