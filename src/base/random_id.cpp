#include "base/random_id.hpp"

#include <openssl/rand.h>

#include <random>

namespace random_id {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) == 1) return value;
  // OpenSSL could not seed itself; the kernel's source is asked directly.
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

std::string uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::string alphanumeric(std::size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kCount = sizeof kChars - 1;
  // Bytes at or past the last whole multiple of the alphabet are drawn again,
  // so every character is as likely as any other.
  constexpr unsigned kLimit = 256 / kCount * kCount;
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    std::uint64_t bits = random_u64();
    for (int i = 0; i < 8 && out.size() < length; ++i, bits >>= 8) {
      const unsigned byte = static_cast<unsigned>(bits & 0xFF);
      if (byte < kLimit) out += kChars[byte % kCount];
    }
  }
  return out;
}

}  // namespace random_id
