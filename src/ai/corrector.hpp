#pragma once
// The text corrector: one configured correction client that sends a
// recognised text with a system prompt to one language-model provider and
// returns the corrected text with the provider's token usage. It makes one
// transport retry on fresh HTTP clients, keeps the input on a content-safety
// refusal or an empty answer, and removes thinking blocks where providers
// send them. Also the provider kinds with their ids, and the one interface
// every provider client implements, picked by kind from one table.
//
// Logs never hold the dictated text, the prompt or a key: only their lengths.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/ai_correction.hpp"
#include "net/http_client.hpp"
#include "net/model_response.hpp"

namespace ai::corrector {

using ai::common::TokenUsage;
using OpenRouterRoutePreference = config::ai_correction::OpenRouterRoutePreference;

// The 22 provider kinds, in order, with their canonical ids.
struct CorrectorProvider {
  enum Value : std::uint8_t {
    Volcengine,        // "volcengine"
    OpenAI,            // "openai"
    Zhipu,             // "zhipu"
    DeepSeek,          // "deepseek"
    Qwen,              // "qwen"
    Ollama,            // "ollama"
    LocalCodex,        // "local_codex": no correction client
    Kimi,              // "kimi"
    Minimax,           // "minimax"
    Siliconflow,       // "siliconflow"
    OpenAICompatible,  // "openai_compatible"
    OpenRouter,        // "openrouter"
    Quenlark,          // "quenlark": the maker's model API
    QuenlarkMember,    // "plinva_member": the member service
    Gemini,            // "gemini"
    Claude,            // "claude"
    AzureOpenAI,       // "azure_openai"
    CustomApi,         // "custom_api"
    LmStudio,          // "lm_studio"
    Mimo,              // "mimo"
    MimoTokenPlan,     // "mimo_token_plan"
    MinimaxTokenPlan,  // "minimax_token_plan"
  };
  static constexpr std::size_t kCount = 22;

  Value value = Volcengine;

  // Lower-cases the id and matches it; aliases: "xai", "stepfun",
  // "ark_coding" and every "custom_provider_..." id are OpenAI-compatible,
  // "codex" and "codex_oauth" local Codex, "quenlark_member" the member
  // service. Otherwise "Unknown corrector provider: {}" with the id as given.
  static Result<CorrectorProvider> from_str(std::string_view id);
  std::string_view as_str() const;
  // Whether the provider's answers lose their thinking blocks.
  bool strips_thinking_blocks() const;

  bool operator==(const CorrectorProvider&) const = default;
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

// --- the provider clients ---

// What one client call returns.
struct CorrectionAnswer {
  std::string text;
  std::optional<TokenUsage> usage;
};

// A failed call: the message, and the HTTP client's own error when the
// transport failed (so the corrector can tell a retryable failure).
struct CorrectionError {
  std::string message;
  std::optional<ai::common::HttpError> transport;
};
using AttemptResult = std::expected<CorrectionAnswer, CorrectionError>;

inline std::unexpected<CorrectionError> correction_error(std::string message) {
  return std::unexpected(CorrectionError{std::move(message), std::nullopt});
}

// Whether a failure is worth one retry on freshly built HTTP clients.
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
// transport failure keeps the HTTP client's error; a time-out message holds
// "timeout"; a content-filter outcome holds "content filtered". The member
// service's client builds its own prompt: it reads the key as the session
// token and ignores the prompt, temperature, token limit and tool switch.
// Thread-safe: calls may run at once.
class CorrectionClient {
 public:
  virtual ~CorrectionClient() = default;
  virtual AttemptResult correct(const CorrectionRequest& request) const = 0;
};

// The client of a provider kind; nothing for a kind without one.
std::shared_ptr<const CorrectionClient> correction_client(CorrectorProvider provider);
// Replaces the client of one kind and returns the previous one (tests, and
// clients that are plugged in at start-up).
std::shared_ptr<const CorrectionClient> set_correction_client(CorrectorProvider provider,
                                                              std::shared_ptr<const CorrectionClient> client);

// --- the corrector ---

inline constexpr std::string_view kLocalCodexNotSupported = "本地 Codex 只支持语音助手高级大模型，不支持优化表达";
inline constexpr std::string_view kEmptyAnswerFallback = "LLM returned empty result";

struct CorrectionResult {
  std::string text;
  std::optional<TokenUsage> usage;
  std::uint64_t duration_ms = 0;
  // False when the input came back unchanged for want of a usable answer
  // (a content-safety refusal, an empty answer) or because it was empty:
  // such a text is no correction and no success.
  bool corrected = false;
  // Why the input came back: the refusal's message, or kEmptyAnswerFallback.
  std::optional<std::string> fallback_reason;
};

// What `correct_or_fallback_with_usage` returns; it never fails.
struct FallbackCorrection {
  std::string text;
  bool corrected = false;
  std::optional<TokenUsage> usage;
};

// One correction client, made for one use. Plain data: a caller may replace
// `system_prompt` after construction. Not changed while a correction runs.
struct TextCorrector {
  // The corrector prompt (asks for a `return_correction` call) when
  // `use_function_call`, else the formatter prompt; 10 s, 0.1, 4096.
  TextCorrector(CorrectorProvider provider, CorrectorConfig config, bool use_function_call);

  CorrectorConfig config;
  std::string system_prompt;
  std::uint64_t timeout_secs = 10;
  float temperature = 0.1f;
  std::uint32_t max_tokens = 4096;
  bool use_function_call = false;
  CorrectorProvider provider;

  // An empty text comes back at once, without a request.
  std::expected<CorrectionResult, CorrectionError> correct(std::string_view text, std::stop_token stop = {}) const;
  // Any failure gives the input with `corrected` false, after the sign-in
  // expiry notice.
  FallbackCorrection correct_or_fallback_with_usage(std::string_view text, std::stop_token stop = {}) const;
  // One attempt with the provider's client.
  AttemptResult correct_with_provider(std::string_view text, std::stop_token stop = {}) const;
  // Tells the front end ("auth-expired") when the member session expired.
  static void notify_if_auth_expired(const CorrectionError& error);
};

// Where the corrector's front-end events go (event name, null payload); set
// by start-up. Nothing is emitted while it is unset.
void set_event_emitter(std::function<void(std::string_view event)> emitter);

}  // namespace ai::corrector
