#pragma once
// The agent's model client: the request body of each of the four model
// families (chat completions, the OpenAI responses interface, Claude
// messages, Gemini content generation) built from the one conversation
// shape, the readers of their replies, the texts of failures with their retry
// hints, the call trace of each attempt, and the model call with its retries.
//
// The conversation is a list of JSON messages in the chat-completions shape
// ("role", "content", "tool_calls", "tool_call_id", "tool_name",
// "provider_metadata"); the provider's wire family in the catalogue picks the
// body and the reader: the responses interface, Claude messages, Gemini, and
// chat completions for every other id (ids compare exactly).
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/types.hpp"
#include "base/result.hpp"
#include "config/ai_correction.hpp"
#include "config/llm_catalog.hpp"
#include "net/ai_chat.hpp"

namespace platform {
class Shell;
}
namespace rt {
class Clock;
}
namespace net {
struct HttpRequest;
struct HttpError;
}

namespace agent::llm_client {

using OpenRouterRoutePreference = config::ai_correction::OpenRouterRoutePreference;
using Json = nlohmann::json;

// --- limits ---

// The output-token limit of a request, by the provider's wire family.
std::uint32_t default_max_tokens(std::string_view provider, std::string_view model);
std::uint32_t default_max_tokens(config::llm_catalog::Wire wire, std::string_view model);

// --- request bodies ---

// System and assistant content as one text: a string as it is, the string
// "text" members of an array joined with "\n", other values as compact JSON.
std::optional<std::string> content_to_text(const Json* content);
std::optional<Json> responses_tool_definition(const Json& tool);
Json build_openai_responses_body(const std::vector<Json>& messages, const std::vector<Json>& tools,
                                 std::string_view model);
// Chat completions for every provider but those of the responses interface
// (which get the responses body): the messages unchanged, the provider's
// thinking switch, the Ark service tier and the OpenRouter route.
Json build_openai_body_with_service_tier(const std::vector<Json>& messages, const std::vector<Json>& tools,
                                         std::string_view model, std::string_view provider,
                                         const std::optional<std::string>& service_tier,
                                         const std::optional<OpenRouterRoutePreference>& route);
Json claude_content_blocks(const Json& content);
std::optional<Json> build_claude_body_tool_entry(std::size_t position, std::size_t count, const Json& tool);
Json build_claude_body(const std::vector<Json>& messages, const std::vector<Json>& tools, std::string_view model);
std::optional<Json> build_gemini_body_tool_entry(const Json& tool);
Json build_gemini_body(const std::vector<Json>& messages, const std::vector<Json>& tools, std::string_view model);
// The body for the provider's family.
Json build_request_body(const std::vector<Json>& messages, const std::vector<Json>& tools, std::string_view model,
                        std::string_view provider, const std::optional<std::string>& service_tier,
                        const std::optional<OpenRouterRoutePreference>& route);

// "X-Trace-ID" (trimmed, when not blank) and "X-Agent-Round" for the member
// service's agent endpoint only.
void apply_member_observability_headers(net::HttpRequest& request, std::string_view provider,
                                        const std::optional<std::string>& trace_id,
                                        std::optional<std::uint64_t> step);

// --- replies ---

std::optional<std::string> extract_content(const types::LlmResponse& response);
// The calls in reply order. Empty arguments read as {}; arguments that are
// not JSON give a call with {} and `argument_error` set, which the runner
// answers with an error tool message instead of running it.
std::vector<types::ToolCall> extract_tool_calls(const types::LlmResponse& response);
// Prompt and completion tokens; a count that is not a non-negative integer is 0.
std::pair<std::uint64_t, std::uint64_t> extract_usage(const types::LlmResponse& response);

// One reply counted into a run's usage: one model call, its prompt and
// completion tokens, the first cache count found ("/usage/cache_read_input_tokens",
// "/usage/prompt_tokens_details/cached_tokens",
// "/usage/input_tokens_details/cached_tokens",
// "/usageMetadata/cachedContentTokenCount") when it is a whole number, and a
// number at "/usage/credits" added to the credits.
void add_reply_to_usage(types::SessionUsage& usage, const types::LlmResponse& response);

// The tool message's text for a call whose arguments were not JSON.
std::string invalid_arguments_message(const types::ToolCall& call);

// --- failures ---

inline constexpr std::string_view kRequestFailed = "Agent LLM request failed: {}";
inline constexpr std::string_view kResponseReadError = "Response read error: {}";
inline constexpr std::string_view kResponseParseError = "Response parse error: {}";
inline constexpr std::string_view kApiError = "API error {}: {}";
inline constexpr std::string_view kRetryAfterMarker = " [retry-after:{}]";
// The longest wait a server's hint may ask for.
inline constexpr std::chrono::seconds kMaxRetryAfter{60};

// At most 500 bytes (then "...(truncated)"), keys behind the known prefixes
// masked as "sk-***".
std::string sanitize_error_text(std::string_view text);
using ai_chat::parse_retry_after_seconds;

// --- call traces ---

struct LlmTraceContext {
  std::optional<std::uint32_t> iteration;
  std::string phase = "agent_loop";
  std::vector<types::LlmCallTrace>* calls = nullptr;
  std::uint32_t attempt = 1;
};

std::optional<Json> trace_response_body_from_text(std::string_view text);
void push_llm_trace(LlmTraceContext* context, std::string_view provider, std::string_view model,
                    std::string_view url, const Json& request_body, std::optional<std::uint16_t> status,
                    std::uint64_t duration_ms, const std::optional<Json>& response,
                    const std::optional<std::string>& error, std::optional<std::uint64_t> retry_after_ms);
// The proxy mode's two labels ("auto"/"auto_system", "system"/"system",
// "manual"/"manual", "none"/"direct").
std::pair<std::string_view, std::string_view> proxy_labels();

// --- the model call ---

// Where the request goes (the run's, the chat's or the summary's endpoint,
// copied whole), and what it sends.
struct LlmRequest : config::llm_catalog::ModelEndpoint {
  std::optional<std::uint64_t> step;
  const std::vector<Json>* messages = nullptr;
  const std::vector<Json>* tools = nullptr;
  std::optional<std::string> trace_id;
};
// A request to `where`, of nothing yet.
LlmRequest request_to(const config::llm_catalog::ModelEndpoint& where);

// The random part of a retry's wait. Thread-safe.
class Jitter {
 public:
  virtual ~Jitter() = default;
  // A whole number of milliseconds from 0 to `max`: a random draw.
  virtual std::uint64_t draw(std::uint64_t max) const;
};

// What a call needs of its surroundings; tests put the clock and the jitter.
struct CallEnv {
  rt::Clock* clock = nullptr;     // the default clock when null
  const Jitter* jitter = nullptr;  // a random draw when null
  platform::Shell* shell = nullptr;  // "retrying" events; none when null
  std::optional<std::string> run_id;
  types::AgentRunProfile profile = types::AgentRunProfile::VoiceAssistant;
  // Ends the call where it stands (a request in flight or a wait): nothing
  // more is sent and the unfinished request leaves no trace.
  std::stop_token stop;
  // What the call is made under, judged before every request goes (a retry's
  // wait, a compaction's, each round's): once it is withdrawn nothing more is
  // sent. None: no premise.
  const types::RunPremise* premise = nullptr;
};

inline constexpr std::string_view kCancelled = "Agent LLM request cancelled";

// A failed model call, read once where the answer arrives (the one value
// the correction's failures carry too).
using CallFailure = ai_chat::ModelFailure;
using FailureKind = ai_chat::FailureKind;
using ai_chat::classify_error_answer;
using ai_chat::transport_failure_kind;
using ai_chat::worth_retrying;

using CallResult = std::expected<types::LlmResponse, CallFailure>;

inline constexpr std::uint32_t kMaxRetries = 3;
inline constexpr std::uint64_t kFirstBackoffMs = 500;
inline constexpr std::uint64_t kMaxBackoffMs = 10000;

// One request; appends one trace when a context is given.
CallResult call_with_tools(const LlmRequest& request, LlmTraceContext* trace, const CallEnv& env = {});
// Up to three retries after failures `worth_retrying`; the wait is the
// server's hint (at most a minute), else the doubling backoff.
CallResult call_with_retry(const LlmRequest& request, LlmTraceContext* trace, const CallEnv& env = {});

}  // namespace agent::llm_client
