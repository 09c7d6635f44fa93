#pragma once
// The maker's model API: its signed requests, where every request carries a
// one-time value and an HMAC-SHA256 signature over its method, path, key,
// time, nonce and exact body, under a key shared with the maker's service
// (a build setting, PLINVA_QUENLARK_SIGNING_KEY, 64 hexadecimal digits; a
// build without it cannot sign); and what its correction client does in its
// own way: the body with its own correction tool, the service's result code,
// answers wrapped in "data".
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/correction_client.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/model_response.hpp"

namespace ai::providers::quenlark {

inline constexpr std::string_view kSignedPath = "/v1/chat/completions";
inline constexpr std::string_view kMissingKey =
    "Missing Quenlark API Key. Enter your API key in the Quenlark provider settings.";
inline constexpr std::string_view kTextCorrectionToolName = "text_correction";
// The result code of a key the service does not know.
inline constexpr std::int64_t kInvalidKeyCode = 401004;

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

using Signer = Result<std::string> (*)(std::string_view method, std::string_view path, std::string_view api_key,
                                      std::string_view timestamp, std::string_view nonce, std::string_view body);

// "max_output_tokens", plain-text messages, "temperature", and with function
// calling the `text_correction` tool, forced. No model.
nlohmann::json build_payload(const corrector::CorrectionRequest& request);
nlohmann::json text_correction_tool();
// Authorization (sensitive), X-Timestamp, X-Nonce and X-Signature for the
// exact body text, signed by `signer`.
Result<net::HttpHeaders> signed_headers(std::string_view api_key, std::string_view body, Signer signer);
// The same with this build's signing key.
Result<net::HttpHeaders> request_headers(const corrector::CorrectorConfig& settings, std::string_view body);
// A non-zero integer "code": the invalid-key text, the answer's "message"
// or "Unknown error".
std::optional<corrector::CorrectionError> check_service_code(const nlohmann::json& answer);
// From "data" when the answer has it: with function calling the first
// `text_correction` call with a non-blank "corrected_text" (trimmed), else
// the shared reading.
net::ExtractedResponse extract_text(const nlohmann::json& answer, bool use_function_call);

}  // namespace ai::providers::quenlark
