#pragma once
// SHA-256 digests and HMAC-SHA256 codes as lower-case hexadecimal text, and
// standard base64.
#include <cstddef>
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

// RFC 4648 alphabet with "=" padding.
std::string base64(std::span<const unsigned char> bytes);
std::string base64(std::string_view bytes);

}  // namespace digest
