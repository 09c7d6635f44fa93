#pragma once
// Random identifiers.
#include <string>

namespace uuid {

// A random (version 4) UUID in its hyphenated lower-case form; empty in the
// unlikely case that the system's random source fails.
std::string new_v4();

}  // namespace uuid
