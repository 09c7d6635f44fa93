#pragma once
// SHA-256 digests and HMAC-SHA256 codes as lower-case hexadecimal text,
// standard base64, and the program's one 64-bit hash (SipHash-1-3).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace digest {

// Incremental SHA-256. Not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; the object is spent afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 (RFC 2104) of `message` under `key`; nothing when the library
// cannot compute it.
std::optional<std::string> hmac_sha256_hex(std::string_view key, std::string_view message);

// SipHash-1-3 with both key words zero. Stored values (frame hashes, the
// audio topology) are compared across restarts, so the function is fixed.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);
std::uint64_t siphash13(std::string_view bytes);

// RFC 4648 alphabet with "=" padding.
std::string base64(std::span<const unsigned char> bytes);
std::string base64(std::string_view bytes);

}  // namespace digest
