#pragma once
// Random identifiers and the hexadecimal form of bytes.
#include <string>
#include <string_view>

namespace uuid {

// A random (version 4) UUID, hyphenated and lower-case; empty when the random
// source fails.
std::string new_v4();

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::string_view bytes);

}  // namespace uuid
