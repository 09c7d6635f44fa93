#pragma once
// The text corrector: one configured correction client that sends a
// recognised text with a system prompt to one language-model provider and
// returns the corrected text with the provider's token usage. It makes one
// transport retry on fresh HTTP clients, keeps the input on a content-safety
// refusal or an empty answer, and removes thinking blocks where providers
// send them. Also the table that picks the client of a provider kind; the
// interface the clients implement is in `ai/correction_client.hpp`.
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

#include "base/edition.hpp"
#include "ai/correction_client.hpp"

namespace ai::corrector {

// --- the table of clients ---

// The client of a provider kind; nothing for a kind without one.
std::shared_ptr<const CorrectionClient> correction_client(CorrectorProvider provider);
// Replaces the client of one kind and returns the previous one (tests, and
// clients that are plugged in at start-up).
std::shared_ptr<const CorrectionClient> set_correction_client(CorrectorProvider provider,
                                                              std::shared_ptr<const CorrectionClient> client);

// --- the corrector ---

inline constexpr std::string_view kLocalCodexNotSupported = "本地 Codex 只支持语音助手高级大模型，不支持优化表达";
// Also the reason the card and the history give for an uncorrected dictation.
inline constexpr std::string_view kEmptyAnswerFallback =
    edition::text("AI 返回了空结果", "LLM returned empty result");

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
  // Why the input came back, without any address in it; none for an empty input.
  std::optional<std::string> failure;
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
