#include "ai/providers/quenlark.hpp"

#include <algorithm>
#include <optional>

#include "base/digest.hpp"
#include "base/random_id.hpp"

#ifndef PLINVA_QUENLARK_SIGNING_KEY
#define PLINVA_QUENLARK_SIGNING_KEY ""
#endif

namespace ai::providers::quenlark {

namespace {

constexpr std::size_t kSigningKeyBytes = 32;

std::optional<std::string> from_hex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Decoded when a request is signed, never kept.
Result<std::string> build_signing_key() {
  auto key = from_hex(PLINVA_QUENLARK_SIGNING_KEY);
  if (!key || key->size() != kSigningKeyBytes) {
    return fail("This build has no request signing key for the Quenlark API");
  }
  return std::move(*key);
}

}  // namespace

std::string QuenlarkProvider::generate_nonce() {
  std::string id = random_id::uuid_v4();
  std::erase(id, '-');
  return id;
}

Result<std::string> QuenlarkProvider::generate_signature(std::string_view method, std::string_view path,
                                                         std::string_view api_key, std::string_view timestamp,
                                                         std::string_view nonce, std::string_view body) {
  auto key = build_signing_key();
  if (!key) return fail(key.error());
  auto signature = sign_request(*key, method, path, api_key, timestamp, nonce, body);
  std::fill(key->begin(), key->end(), '\0');
  return signature;
}

std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view api_key,
                                   std::string_view timestamp, std::string_view nonce, std::string_view body) {
  std::string out(method);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; });
  for (std::string_view part : {path, api_key, timestamp, nonce, body}) {
    out += '\n';
    out += part;
  }
  return out;
}

Result<std::string> sign_request(std::string_view key, std::string_view method, std::string_view path,
                                 std::string_view api_key, std::string_view timestamp, std::string_view nonce,
                                 std::string_view body) {
  auto mac = digest::hmac_sha256_hex(key, canonical_request_text(method, path, api_key, timestamp, nonce, body));
  if (!mac) return fail("Failed to set up the request signer");
  return std::move(*mac);
}

}  // namespace ai::providers::quenlark
