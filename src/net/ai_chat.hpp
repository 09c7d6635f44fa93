#pragma once
// The provider decisions every model request of the assistant, the chat and
// the correction shares, each read from the provider's catalogue row: which
// URL its requests go to, how its key travels, which members of a
// chat-completions body switch the model's thinking off (or to its lowest
// level), the correction's one-shot request; the readers of a
// responses-interface reply; and the one sender every model request leaves
// by, which reads its answer into a reply or a failure of a kind. All but the
// sender are pure; provider ids compare exactly, and an id the catalogue does
// not know takes the chat-completions rules.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/ai_correction.hpp"
#include "config/llm_catalog.hpp"
#include "net/http_client.hpp"

namespace ai_chat {

// The request URL by the row's rule (`config::llm_catalog::Url`): the base
// without its trailing "/" characters, then "/messages",
// "/models/{model}:generateContent" (the Gemini key travels in a header,
// never in the URL), "/responses" (a base that ends in it stays, a
// "/chat/completions" end is replaced), "/v1/chat/completions", the member
// agent endpoint, or "/chat/completions" unless the base already ends in it.
std::string build_chat_url(std::string_view base, std::string_view provider, std::string_view model);

// The member service's agent endpoint; a blank base is the built-in member API base.
std::string member_agent_completions_url(std::string_view base, bool total_recall);

// Switches thinking off or down the way the switch says; the correction
// requests that switch it the same way use it too.
void apply_thinking_switch(nlohmann::json& body, config::llm_catalog::Thinking thinking, std::string_view model);
// The provider row's thinking switch.
void apply_reasoning_controls(nlohmann::json& body, std::string_view provider, std::string_view model);
// "service_tier": "fast" for a provider with the Ark tiers and the tier "fast" (trimmed).
void apply_volcengine_service_tier(nlohmann::json& body, std::string_view provider,
                                   const std::optional<std::string>& service_tier);
// The route for a provider that routes to upstreams (OpenRouter).
void apply_openrouter_route(nlohmann::json& body, std::string_view provider,
                            const std::optional<config::ai_correction::OpenRouterRoutePreference>& route);

// The key's headers for the provider's wire family: "x-api-key" with the
// Anthropic version (Claude), "x-goog-api-key" (Gemini), else a bearer
// token; none for a blank key.
net::HttpHeaders key_headers(std::string_view provider, const std::optional<std::string>& key);

// The "text" of every "output_text" part of every "message" item of the
// reply's "output", in order.
std::vector<std::string> extract_responses_output_text(const nlohmann::json& reply);
// A responses-interface answer's text: the top "output_text" trimmed when it
// is not blank, else the output texts joined (untrimmed) when they are not blank.
std::optional<std::string> responses_text(const nlohmann::json& reply);

// --- one-shot requests (the model test and the correction): a system prompt,
// one user turn with at most one JPEG picture (base64, no data-URL prefix;
// empty counts as none)

// A responses-interface request of one user message with these content
// parts: "model", "instructions", "input", "max_output_tokens", "store"
// false, and the model family's generation options with thinking at its
// lowest (a reasoning effort, or the temperature).
nlohmann::json build_responses_request(std::string_view model, std::string_view instructions,
                                       nlohmann::json user_parts, std::uint32_t max_tokens, double temperature);

// The responses interface for the providers that speak it, chat completions
// for every other id (thinking off, the Ark tier, the OpenRouter route; a
// provider that takes no pictures never gets it).
nlohmann::json build_openai_body(std::string_view system_prompt, std::string_view user_text,
                                 const std::optional<std::string>& image, double temperature,
                                 std::uint32_t max_tokens, std::string_view model, std::string_view provider,
                                 const std::optional<std::string>& service_tier,
                                 const std::optional<config::ai_correction::OpenRouterRoutePreference>& route);
nlohmann::json build_claude_body(std::string_view system_prompt, std::string_view user_text,
                                 const std::optional<std::string>& image, double temperature,
                                 std::uint32_t max_tokens, std::string_view model);
nlohmann::json build_gemini_body(std::string_view system_prompt, std::string_view user_text,
                                 const std::optional<std::string>& image, double temperature,
                                 std::uint32_t max_tokens, std::string_view model);

// --- the correction's one-shot request: the system prompt and the dictated
// text, formed by the family's canonical row (`Row::one_shot`)

struct OneShotRequest {
  std::string_view model;
  std::string_view system_prompt;
  std::string_view text;
  float temperature = 0.1f;
  std::uint32_t max_tokens = 4096;
  // The `return_correction` tool goes with it, in the family's form.
  bool correction_tool = false;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<config::ai_correction::OpenRouterRoutePreference> route;
  std::optional<std::string> api_version;  // Azure's; none: the default version
};

// The address for the base by the row's URL rule (nothing for a client that
// forms its own).
std::string one_shot_url(const config::llm_catalog::Row& row, std::string_view base, const OneShotRequest& request);
// The key's headers by the row's rule; none for a client that signs its own.
net::HttpHeaders one_shot_key_headers(const config::llm_catalog::Row& row, const std::optional<std::string>& key);
// The body by the row's rule; null for a client that builds its own.
nlohmann::json one_shot_body(const config::llm_catalog::Row& row, const OneShotRequest& request);

// The `return_correction` tool's parameters: status, text and reason.
nlohmann::json correction_tool_parameters();
inline constexpr std::string_view kCorrectionToolDescription =
    "Return the correction result for the transcription as structured data.";
// The system and the user message of a chat-completions body: plain strings,
// or one text part each.
nlohmann::json chat_messages(std::string_view system_prompt, std::string_view text, bool content_parts);

// The answer text of a one-shot reply by provider family; nothing when the
// reply has none where the family puts it.
std::optional<std::string> extract_content(const nlohmann::json& reply, std::string_view provider);

struct TokenCounts {
  std::optional<std::uint32_t> prompt;
  std::optional<std::uint32_t> completion;
  std::optional<std::uint32_t> total;
  bool operator==(const TokenCounts&) const = default;
};
// A count only where the reply holds a non-negative integer (its low 32 bits).
TokenCounts extract_tokens(const nlohmann::json& reply, std::string_view provider);

// --- failures ---

// What a failed model call was, read once where the answer arrives and
// decided on by the callers (retry, compaction, sign-in, a card, keeping the
// dictated text): never found again in the message's words.
enum class FailureKind : std::uint8_t {
  Auth,           // 401: the key or the session is not accepted
  Denied,         // 403: the key is known but its plan or rights do not cover the request
  RateLimited,    // 429 and the like: a passing limit, with the wait when the server names one
  Quota,          // the account's quota is spent: waiting does not help
  BadRequest,     // the request as made is refused (a 400, or a request that cannot be sent)
  ModelNotFound,  // 404: the model or the address does not exist
  // The provider refused the request as too large for the model's context
  // (its code, or its documented message, says so): compacting the
  // conversation may help, another identical try does not.
  ContextOverflow,
  ContentRefused,  // the provider's content checks refused it
  Server,          // 5xx: the service's own fault
  Transport,       // no answer: connecting, sending or the proxy failed
  // A 2xx answer whose body broke off or ran past its cap: another try
  // would download it all again.
  CutBody,
  BadReply,   // a 2xx answer that is not JSON, or holds no answer
  Cancelled,  // the caller's stop
  // The user took back what the call was to be made under (a switch, the
  // provider, its address or key, the sign-in): nothing was sent.
  Withdrawn,
  TimedOut,   // the request's time limit passed
};

// A failed model call: the message is what is shown, stored and traced;
// callers choose what to do by the kind (and the status, the provider's code,
// the wait), never by the message's words.
struct ModelFailure {
  using Kind = FailureKind;
  Kind kind = Kind::Server;
  std::string message;
  std::optional<std::uint16_t> status;
  // The provider's own name of the failure: "error.code" (else "error.type")
  // in the OpenAI style, Claude's "error.type", Gemini's "error.status"; a
  // bare code word as the "error" itself (the member service's).
  std::optional<std::string> provider_code;
  // The server's "retry-after", a plain number of seconds.
  std::optional<std::chrono::seconds> retry_after;

  static ModelFailure of(Kind kind, std::string message, std::optional<std::uint16_t> status = std::nullopt) {
    ModelFailure failure;
    failure.kind = kind;
    failure.message = std::move(message);
    failure.status = status;
    return failure;
  }
};

// Whether another identical try may succeed: a rate limit, a server fault,
// no answer, a time-out.
bool worth_retrying(FailureKind kind);

// The failure of an answer with a status outside 2xx: its kind from the
// provider's code (its row's table of signs), then from the status. The
// message is left to the caller.
ModelFailure classify_error_answer(std::string_view provider, std::uint16_t status, std::string_view body,
                                   std::optional<std::chrono::seconds> retry_after);
// The kind the provider's code (or documented message) in an answer's
// "error" names: a context overflow, a content refusal or a spent quota;
// nothing when it names none of them.
std::optional<FailureKind> kind_by_provider_code(std::string_view provider, std::string_view body,
                                                 std::optional<std::string>* code = nullptr);
// The kind of a failure of the HTTP client itself, by the client's own kind.
FailureKind transport_failure_kind(const net::HttpError& error);

// A plain unsigned number of seconds from a "retry-after" value; a date gives
// nothing.
std::optional<std::uint64_t> parse_retry_after_seconds(std::string_view value);

// --- the one sender: every model request of the assistant, the chat,
// learning, the compaction and the correction leaves here, and its answer is
// read here, once, into a reply or a failure of a kind

// One request as it leaves: the exact body text (a signature may cover it)
// and every header in order.
struct ModelPost {
  std::string url;
  net::HttpHeaders headers;
  std::string body;
  // Over the whole exchange, head and body; none: the HTTP client's own.
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_token stop;
};

// A 2xx answer whose body is JSON.
struct ModelReply {
  std::uint16_t status = 0;
  std::string reason;
  std::string body;  // as it arrived
  std::shared_ptr<nlohmann::json> json;  // never null
};

// A request that brought no usable answer. The failure's kind, status,
// provider code and wait are set; its message is the caller's to word, from
// what is kept here.
struct SendFailure {
  ModelFailure failure;
  // The HTTP client's own error, when no whole answer arrived.
  std::optional<net::HttpError> transport;
  // The server's wait as it was sent (the failure holds it as a duration).
  std::optional<std::uint64_t> retry_after_secs;
  std::string reason;
  // An error answer's body, or a 2xx body that is not JSON (with the
  // reader's error).
  std::string body;
  std::string parse_error;
};

using SendResult = std::expected<ModelReply, SendFailure>;

// POSTs through `client` and reads the answer: the caller's stop is
// `Cancelled`, a passed limit `TimedOut`, a 2xx body that broke off `CutBody`
// (with the status), an error answer whose body broke off that answer with
// an empty body, any other client failure its own kind; an answer outside 2xx
// is classified by the provider's code and its status, with its retry-after;
// a 2xx body that is not JSON is `BadReply`.
SendResult send(const net::HttpClient& client, std::string_view provider, ModelPost post);

}  // namespace ai_chat
