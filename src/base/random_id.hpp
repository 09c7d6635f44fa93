#pragma once
// Random identifiers drawn from the system's cryptographic generator.
#include <string>

namespace random_id {

// A version 4 UUID in lower case with hyphens (36 characters); empty when the
// generator fails.
std::string new_uuid_v4();

}  // namespace random_id
