#pragma once
// The signed requests of the maker's model API: every request carries a
// one-time value and an HMAC-SHA256 signature over its method, path, key,
// time, nonce and exact body, under a key shared with the maker's service.
// The key is a build setting (PLINVA_QUENLARK_SIGNING_KEY, 64 hexadecimal
// digits); a build without it cannot sign.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ai::providers::quenlark {

inline constexpr std::string_view kSignedPath = "/v1/chat/completions";

class QuenlarkProvider {
 public:
  // 32 lower-case hexadecimal digits: a random UUID without its hyphens.
  static std::string generate_nonce();
  // 64 lower-case hexadecimal digits under this build's signing key; fails
  // when the build has no valid key or the signer cannot be set up.
  static Result<std::string> generate_signature(std::string_view method, std::string_view path,
                                                std::string_view api_key, std::string_view timestamp,
                                                std::string_view nonce, std::string_view body);
};

// The six values on six lines, the method upper-cased, no final line feed.
std::string canonical_request_text(std::string_view method, std::string_view path, std::string_view api_key,
                                   std::string_view timestamp, std::string_view nonce, std::string_view body);
// The signature of the canonical text under `key`.
Result<std::string> sign_request(std::string_view key, std::string_view method, std::string_view path,
                                 std::string_view api_key, std::string_view timestamp, std::string_view nonce,
                                 std::string_view body);

}  // namespace ai::providers::quenlark
