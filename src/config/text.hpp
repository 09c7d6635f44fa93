#pragma once
// Text helpers of the configuration store. "White space" is Unicode white
// space throughout: configuration texts come from users and may hold
// ideographic or no-break spaces around a value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/lifetime.hpp"

namespace config::text {

// Whether the code point is Unicode white space.
bool is_space(char32_t c);

// Decodes one UTF-8 scalar starting at `i` and advances `i`; an invalid byte
// decodes as U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i);

std::string_view trim(std::string_view s PLINVA_LIFETIMEBOUND);
std::string_view trim_end(std::string_view s PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::string_view trim(const S& s PLINVA_LIFETIMEBOUND) {
  return trim(std::string_view(s));
}
template <lifetime::OwnedText S>
std::string_view trim_end(const S& s PLINVA_LIFETIMEBOUND) {
  return trim_end(std::string_view(s));
}
// Empty or only white space.
bool is_blank(std::string_view s);
inline bool is_set(const std::optional<std::string>& s) { return s && !is_blank(*s); }

// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Whether the part before the first "." is a device name that some desktops
// refuse as a file name: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9
// (ASCII case ignored).
bool is_reserved_device_name(std::string_view name);

// U+0000 to U+001F and U+007F to U+009F.
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace config::text
