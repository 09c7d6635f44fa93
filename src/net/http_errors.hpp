#pragma once
// Texts of network failures: the sentence shown for a service's error status,
// the service's own message, error texts without URLs or proxy credentials,
// short sentences for failures of the HTTP client, model output without its
// reasoning blocks, and the debug line of a request body, which shows its
// shape and sizes but never its contents.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_error.hpp"

namespace net {

// The service's own message: "message" at the top, or (only when that key is
// absent) "message" of the "error" object; a non-empty string only.
std::optional<std::string> extract_api_error_message(std::string_view body);
// The sentence shown when a model service answers with an error status.
std::string format_http_error(std::uint16_t status, std::string_view body);
// Without the "for url (...)" part of client errors; every http(s)/ws(s) URL
// becomes "***"; user information of any other URL becomes "***" too.
std::string strip_url_from_error(std::string_view text);
// One sentence for a failure of the HTTP client.
std::string simplify_network_error(const HttpError& error);
// The sentence for a proxy that answered the tunnel's CONNECT with `status`
// instead of opening it: the proxy's refusal, told as the proxy's (its asking
// for credentials apart), never as the service's answer. The localiser
// keeps the Chinese ones as the proxy's too.
std::string proxy_refusal_text(std::uint16_t status);
// How the HTTP client's own failure texts begin ("error sending request:
// connect error" ...); the client writes them, `describe_client_failure`
// reads them back.
std::string_view client_failure_prefix(HttpError::Kind kind);
// A reason that is one of the HTTP client's failure texts, for the user: the
// sentence of its kind in the edition's words, with the library's own text
// after it as a detail in the international edition only. Nothing for any
// other text. Logs keep the text as it was.
std::optional<std::string> describe_client_failure(std::string_view text);
// A status as its number and standard reason phrase ("503 Service
// Unavailable"); the number alone for a status without one.
std::string status_line(std::uint16_t status);
// Model output without <think>, <thought> and <thinking> blocks, trimmed.
std::string strip_thinking_tags(std::string_view text);

// The body's shape for the log: object keys and numbers, booleans and nulls
// kept; every string replaced by its size ("<N bytes>") unless its key only
// names the structure ("model", "role", "type").
nlohmann::json payload_shape(const nlohmann::json& body);
// Logs "[AI][tag] Request payload:\n{shape}" at debug level.
void log_request_payload(std::string_view provider_tag, const nlohmann::json& body);

}  // namespace net
