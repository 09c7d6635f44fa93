#pragma once
// The correction cycle every provider client runs, written once over a table
// row that describes the client: check the required settings, form the URL,
// the key's headers and the body by the family's catalogue row (unless the
// client forms its own), log the request (its shape, never its texts), send it
// through the one model sender under one deadline over head and body, refuse
// an error member, run the client's own answer checks, take the text (tool
// arguments first), turn a safety signal into "content filtered", read the
// usage.
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/correction_client.hpp"
#include "base/lifetime.hpp"
#include "base/result.hpp"
#include "config/llm_catalog.hpp"
#include "net/ai_chat.hpp"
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

// `extract_text_from_response` of the whole answer.
net::ExtractedResponse extract_from_answer(const nlohmann::json& answer, bool use_function_call);

// The default request log; the names {name}, {url}, {base}, {model} and
// {function_call} are filled in.
inline constexpr std::string_view kRequestLog = "[AI] {name} request to {url} with model {model}, function_call={function_call}";

// One client: what differs between the services, as data and a few small
// functions. A new provider is a new row.
struct ClientRow {
  // Whose catalogue row forms the request: its base, URL rule, key and body.
  config::llm_catalog::Family family{};
  ClientNames names{};
  // The text of the failure when a required setting is absent; empty for a
  // setting the client can do without. The key is checked first.
  std::string_view missing_key{};
  std::string_view missing_endpoint{};
  // The base URL when the settings have no endpoint (empty: the family's
  // catalogue base); with `fixed_base` the endpoint setting is never read.
  std::string_view default_base{};
  bool fixed_base = false;
  // A client that forms its own request (the family's row says `Own`): the
  // URL for the base, the headers besides "Content-Type: application/json"
  // (they see the exact body text, which a signature covers), the body.
  std::string (*url)(std::string_view base, const CorrectorConfig& settings) = nullptr;
  Result<net::HttpHeaders> (*headers)(const CorrectorConfig& settings, std::string_view body) = nullptr;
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

// The URL a row sends to with these settings, and the body of a call.
std::string request_url(const ClientRow& row, const CorrectorConfig& settings);
nlohmann::json request_body(const ClientRow& row, const CorrectionRequest& request);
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
std::string_view without_trailing_slashes(std::string_view base PLINVA_LIFETIMEBOUND);
template <lifetime::OwnedText S>
std::string_view without_trailing_slashes(const S& s PLINVA_LIFETIMEBOUND) {
  return without_trailing_slashes(std::string_view(s));
}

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
using ai_chat::chat_messages;
using ai_chat::kCorrectionToolDescription;

}  // namespace ai::providers
