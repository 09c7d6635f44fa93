#pragma once
// The path-security check every path a tool names passes first.
#include <string_view>

#include "base/result.hpp"

namespace agent::security {

inline constexpr std::string_view kNullByte = "Path contains null byte";
inline constexpr std::string_view kTraversal = "Path traversal (..) not allowed";

// Refuses a NUL character and two consecutive dots anywhere in the text (a
// substring test, so "notes..md" is refused too).
Status validate_path_security(std::string_view path);

}  // namespace agent::security
