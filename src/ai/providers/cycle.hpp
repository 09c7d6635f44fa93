#pragma once
// The correction cycle every provider client runs, written once over a table
// row that describes the client: check the required settings, form the URL
// and the body, log the request (its shape, never its texts), send it through
// the shared HTTP client under one deadline over head and body, check the
// status, read and parse the answer, refuse an error member, run the
// client's own answer checks, take the text (tool arguments first), turn a
// safety signal into "content filtered", read the usage. Also the pieces the
// rows are made of: the chat-completions body, the correction tool
// `return_correction` in the forms the services take, the URL rules and the
// key headers.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/correction_client.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/model_response.hpp"

namespace ai::providers {

using corrector::CorrectionRequest;
using corrector::CorrectorConfig;

// How a client names itself in its texts.
struct ClientNames {
  std::string_view error_name;   // "Kimi" in "Failed to read Kimi response: {}", "Kimi content filtered ({})"
  std::string_view api_name;     // "Kimi API" in "Kimi API timeout after {}s", "Kimi API returned error: {}"
  std::string_view log_name;     // "Kimi" in "[AI] Kimi response received, status: {}"
  std::string_view payload_tag;  // "kimi" in "[AI][kimi] Request payload:"
};

// The key as a bearer token, when there is one.
Result<net::HttpHeaders> bearer_if_key(const CorrectorConfig& settings, std::string_view body);
// `extract_text_from_response` of the whole answer.
net::ExtractedResponse extract_from_answer(const nlohmann::json& answer, bool use_function_call);

// The default request log; the names {name}, {url}, {base}, {model} and
// {function_call} are filled in.
inline constexpr std::string_view kRequestLog = "[AI] {name} request to {url} with model {model}, function_call={function_call}";

// One client: what differs between the services, as data and a few small
// functions. A new provider is a new row.
struct ClientRow {
  ClientNames names{};
  // The text of the failure when a required setting is absent; empty for a
  // setting the client can do without. The key is checked first.
  std::string_view missing_key{};
  std::string_view missing_endpoint{};
  // The base URL when the settings have no endpoint; with `fixed_base` the
  // endpoint setting is never read.
  std::string_view default_base{};
  bool fixed_base = false;
  // The request URL for the base.
  std::string (*url)(std::string_view base, const CorrectorConfig& settings) = nullptr;
  // Headers besides "Content-Type: application/json". They see the exact
  // body text, which a signature covers.
  Result<net::HttpHeaders> (*headers)(const CorrectorConfig& settings, std::string_view body) = bearer_if_key;
  nlohmann::json (*body)(const CorrectionRequest& request) = nullptr;
  // The "error" member of an answer ends the call (null counts as none).
  bool error_member_check = true;
  // The service's own failure records, read after the error member; a
  // failure ends the call with it.
  std::optional<corrector::CorrectionError> (*check_answer)(const nlohmann::json& answer) = nullptr;
  net::ExtractedResponse (*extract)(const nlohmann::json& answer, bool use_function_call) = extract_from_answer;
  std::optional<net::TokenUsage> (*usage)(const nlohmann::json& answer) = net::extract_usage_from_response;
  std::string_view request_log = kRequestLog;
  // The client's own debug lines with the request's and the answer's shape.
  bool payload_log = true;
  bool body_log = true;
  // The routing key of the shared HTTP client for the base; the payload tag
  // when null.
  std::string (*http_route)(std::string_view base) = nullptr;
};

// The URL a row sends to with these settings.
std::string request_url(const ClientRow& row, const CorrectorConfig& settings);
// One call, one request at most, through `network`'s clients.
corrector::AttemptResult run_client(const ClientRow& row, const CorrectionRequest& request, const net::Network& network);

// A client made of one row, sending through the program's network. Thread-safe.
class TableClient final : public corrector::CorrectionClient {
 public:
  TableClient(const ClientRow& row, std::shared_ptr<net::Network> network) : row_(row), network_(std::move(network)) {}
  corrector::AttemptResult correct(const CorrectionRequest& request) const override {
    return run_client(row_, request, *network_);
  }

 private:
  ClientRow row_;
  std::shared_ptr<net::Network> network_;
};

// --- pieces of rows ---

// A base without its trailing slashes.
std::string_view without_trailing_slashes(std::string_view base);
// The base and "/chat/completions", as they are.
std::string append_chat_completions(std::string_view base, const CorrectorConfig& settings);

// --- reading answers ---

// "200 OK": the status and its reason phrase.
std::string status_line(std::uint16_t status, std::string_view reason);

// A member of an object; null for a missing one or a value that is no object.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// Whether the value is the text `expected`, exactly.
bool text_is(const nlohmann::json* value, std::string_view expected);
// A JSON integer that fits 64 signed bits.
std::optional<std::int64_t> signed_integer(const nlohmann::json& value);
// A token count: a non-negative integer kept to its low 32 bits; nothing
// for any other value.
std::optional<std::uint32_t> token_count(const nlohmann::json* value);
// The sum of two counts, held at the largest count.
std::uint32_t token_sum(std::uint32_t a, std::uint32_t b);
// {"type": "disabled"}, the thinking switch several families share.
nlohmann::json thinking_disabled();

inline constexpr std::string_view kCorrectionToolDescription =
    "Return the correction result for the transcription as structured data.";
// The tool's parameters schema: status, text and reason.
nlohmann::json return_correction_parameters();
// The flat form of the responses interface.
nlohmann::json return_correction_tool();
// The chat-completions form, and its forced choice.
nlohmann::json return_correction_chat_tool();
nlohmann::json return_correction_chat_tool_choice();
// The system and the user message of a chat-completions body: plain strings,
// or (with function calling) one text part each.
nlohmann::json chat_messages(std::string_view system_prompt, std::string_view text, bool use_function_call);

// What a chat-completions body holds besides the messages and temperature.
struct ChatShape {
  bool model = true;
  bool max_tokens = true;
  // With function calling, the contents as one-part lists.
  bool content_parts = true;
  // With function calling, the tool forced; otherwise "auto".
  bool forced_tool = true;
};
// "max_tokens", "messages", "model", "temperature" (the 32-bit value
// widened), and with function calling "tool_choice" and "tools".
nlohmann::json chat_body(const CorrectionRequest& request, ChatShape shape = {});

}  // namespace ai::providers
