#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding) of bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace base64
