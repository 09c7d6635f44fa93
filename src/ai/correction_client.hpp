#pragma once
// The interface every correction client implements, apart from the corrector
// that drives them, so that the provider clients and the corrector's table
// of clients do not include each other: the provider kinds with their ids,
// the settings a client reads, one call's request, its answer and its
// failure.
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/ai_correction.hpp"
#include "config/llm_catalog.hpp"
#include "net/ai_chat.hpp"
#include "net/http_client.hpp"
#include "net/model_response.hpp"

namespace ai::corrector {

using net::TokenUsage;
using OpenRouterRoutePreference = config::ai_correction::OpenRouterRoutePreference;

// The 22 provider kinds: the catalogue's families, in order, each known by
// its canonical id.
struct CorrectorProvider : config::llm_catalog::Families {
  using Value = config::llm_catalog::Family;

  constexpr CorrectorProvider() = default;
  constexpr CorrectorProvider(Value v) : value(v) {}  // NOLINT: a kind is its value

  Value value = Volcengine;

  // Lower-cases the id and looks it up in the catalogue: every provider id
  // names its family ("xai", "stepfun", "ark_coding" and every
  // "custom_provider_..." id the OpenAI-compatible one, "codex" and
  // "codex_oauth" local Codex, "quenlark_member" the member service).
  // Otherwise "Unknown corrector provider: {}" with the id as given.
  static Result<CorrectorProvider> from_str(std::string_view id);
  std::string_view as_str() const;
  // Whether the provider's answers lose their thinking blocks.
  bool strips_thinking_blocks() const;

  bool operator==(const CorrectorProvider& other) const { return value == other.value; }
  bool operator==(Value v) const { return value == v; }
};

// The provider settings of one corrector, filled from the configuration of
// the selected provider id. Clients read what they need.
struct CorrectorConfig {
  std::string model;
  std::optional<std::string> endpoint;  // absent: the client's built-in base URL
  std::optional<std::string> api_key;
  std::optional<std::string> api_version;
  std::optional<std::string> service_tier;
  std::optional<std::string> reasoning_effort;
  // OpenRouter only: present with mode "prefer" or "only" (lower case) and a
  // trimmed, non-empty tag; the corrector settles this when it is built.
  std::optional<OpenRouterRoutePreference> openrouter_route;
};

// What one client call returns.
struct CorrectionAnswer {
  std::string text;
  std::optional<TokenUsage> usage;
};

using FailureKind = ai_chat::FailureKind;

// A failed call: the message, the HTTP client's own error when the
// transport failed, what the failure means to the user where a caller acts
// on it, and what failed, set where the client read it: the corrector's retry
// and its keeping of a refused text decide by that, never by the message.
struct CorrectionError {
  enum class Kind : std::uint8_t {
    Failed,
    SessionExpired,  // the member service refused the session: sign in again
  };
  std::string message;
  std::optional<net::HttpError> transport;
  Kind kind = Kind::Failed;
  FailureKind failure = FailureKind::BadReply;
  std::optional<std::uint16_t> status;
};
using AttemptResult = std::expected<CorrectionAnswer, CorrectionError>;

// A failure with no HTTP answer to tell it: an answer that holds none.
inline std::unexpected<CorrectionError> correction_error(std::string message) {
  CorrectionError error;
  error.message = std::move(message);
  return std::unexpected(std::move(error));
}
inline std::unexpected<CorrectionError> correction_error(FailureKind failure, std::string message,
                                                         std::optional<std::uint16_t> status = std::nullopt) {
  return std::unexpected(CorrectionError{std::move(message), std::nullopt, CorrectionError::Kind::Failed, failure, status});
}
// A failure of the HTTP client, of the kind the client names.
CorrectionError transport_error(std::string message, const net::HttpError& error);

// Whether a failure is worth one retry on freshly built HTTP clients: a
// connection that could not be made or broke, never a time-out (a second try
// would make the user wait as long again).
bool is_retryable(const CorrectionError& error);

// One call: the settings are borrowed for its length.
struct CorrectionRequest {
  CorrectorProvider provider;
  const CorrectorConfig& settings;
  std::string_view system_prompt;
  std::string_view text;
  float temperature = 0.1f;
  std::uint32_t max_tokens = 4096;
  std::uint64_t timeout_secs = 10;
  bool use_function_call = false;
  std::stop_token stop;
};

// A provider client. One HTTP request per call, no retry, no fallback, no
// removal of thinking blocks. The `return_correction` tool and a forced tool
// choice go with the request exactly when `use_function_call` is on. A
// transport failure keeps the HTTP client's error; every failure carries its
// kind (a content-filter outcome is `ContentRefused`). The member
// service's client builds its own prompt: it reads the key as the session
// token and ignores the prompt, temperature, token limit and tool switch.
// Thread-safe: calls may run at once.
class CorrectionClient {
 public:
  virtual ~CorrectionClient() = default;
  virtual AttemptResult correct(const CorrectionRequest& request) const = 0;
};

}  // namespace ai::corrector
