#pragma once
// Random identifiers drawn from the system's cryptographic random source.
#include <cstddef>
#include <cstdint>
#include <string>

namespace random_id {

// A version 4 UUID, hyphenated and lower-case; empty when the random source fails.
std::string uuid_v4();

// 64 random bits.
std::uint64_t random_u64();

// `length` characters of [A-Za-z0-9], for temporary file names.
std::string alphanumeric(std::size_t length);

}  // namespace random_id
