#pragma once
// The text corrector: one configured correction client that sends a
// recognised text with a system prompt to one language-model provider and
// returns the corrected text with the provider's token usage. It makes one
// transport retry on fresh HTTP clients, keeps the input on a content-safety
// refusal or an empty answer, and removes thinking blocks where providers
// send them. The correction core (`Corrector`) holds the client of each
// provider kind and where its events go; the program builds one and hands it
// to those that correct. The interface the clients implement is in
// `ai/correction_client.hpp`.
//
// Logs never hold the dictated text, the prompt or a key: only their lengths.
#include <array>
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

namespace net {
class Network;
}

namespace ai::corrector {

// --- the correction core ---

// Where the corrector's front-end events go (event name, null payload).
using EventEmitter = std::function<void(std::string_view event)>;

// The client of each provider kind, the network they send through (whose
// clients a transport failure rebuilds, and whose clock times a correction)
// and where the corrector's events go. The program builds one from the
// built-in clients (`ai/providers/clients.hpp`) on its network; a test builds
// one with its fakes. Never changed once built; thread-safe.
class Corrector {
 public:
  // A null client: that kind has none in this build.
  using Clients = std::array<std::shared_ptr<const CorrectionClient>, CorrectorProvider::kCount>;

  // Without an emitter nothing is announced. `network` is never null.
  Corrector(Clients clients, std::shared_ptr<net::Network> network, EventEmitter emit = {});

  // The client of a provider kind; nothing for a kind without one.
  std::shared_ptr<const CorrectionClient> client(CorrectorProvider provider) const;
  net::Network& network() const { return *network_; }
  // Tells the front end ("auth-expired") when the member session expired.
  void notify_if_auth_expired(const CorrectionError& error) const;

 private:
  Clients clients_;
  std::shared_ptr<net::Network> network_;
  EventEmitter emit_;
};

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
  // The provider's content checks refused the text.
  bool refused = false;
};

// What `correct_or_fallback_with_usage` returns; it never fails.
struct FallbackCorrection {
  std::string text;
  bool corrected = false;
  std::optional<TokenUsage> usage;
  // Why the input came back, without any address in it; none for an empty input.
  std::optional<std::string> failure;
};

// One correction with a provider's client of `core`, made for one use. Plain
// data: a caller may replace `system_prompt` after construction. Not changed
// while a correction runs.
struct TextCorrector {
  // The corrector prompt (asks for a `return_correction` call) when
  // `use_function_call`, else the formatter prompt; 10 s, 0.1, 4096. Without
  // a core no provider is available.
  TextCorrector(std::shared_ptr<const Corrector> core, CorrectorProvider provider, CorrectorConfig config,
                bool use_function_call);

  std::shared_ptr<const Corrector> core;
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
};

}  // namespace ai::corrector
