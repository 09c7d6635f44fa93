#pragma once
// The message format between a page's bridge script (frontend/bridge.js) and
// the native web view: requests posted by the page, and the scripts the
// native side runs to answer them and to deliver events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace platform::bridge_message {

// The name of the script message handler pages post to.
inline constexpr std::string_view kHandlerName = "plinva";

struct Request {
  std::uint64_t id = 0;
  std::string cmd;
  std::string args_json = "{}";  // always a JSON object, compact
};

// Parses {"id": <positive integer>, "cmd": "<name>", "args": {...}} as posted by
// the page. A missing or null "args" is {}; "args" keeps the page's key order.
// The message is read within the page-message limits (json_input) and never
// held as a tree, so its cost stays near its own size.
Result<Request> parse_request(std::string_view message);

// The id of a message that parse_request refused, when the page gave one
// before the fault (bridge.js writes it first), so the page's call can be
// answered with the error instead of waiting for ever.
std::optional<std::uint64_t> refused_request_id(std::string_view message);

// Script answering request `id`: the JSON result on success.
Result<std::string> resolve_ok_script(std::uint64_t id, std::string_view result_json);
// Script answering request `id` with an error text.
std::string resolve_error_script(std::uint64_t id, std::string_view error);
// Script delivering event `name` with its JSON payload ("null" when none).
Result<std::string> emit_script(std::string_view name, std::string_view payload_json);

// JSON text made safe to embed in a script: valid JSON (re-encoded, so no page
// or peer can smuggle code through it) with U+2028 and U+2029 escaped.
Result<std::string> script_literal(std::string_view json_text);

// A payload ready to stand in a page's script: one JSON value with U+2028
// and U+2029 escaped. Text from elsewhere is read and re-encoded (`checked`);
// text that one of our own JSON writers just wrote (the configuration
// records' writer, json_input's CompactWriter) is valid by construction and
// is taken as it is, with only those two characters escaped, so a large
// payload is not read again on its way to the page.
class PageJson {
 public:
  static Result<PageJson> checked(std::string_view json_text);
  static PageJson from_own_writer(std::string json_text);
  const std::string& text() const { return text_; }

 private:
  explicit PageJson(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Script delivering event `name` with a payload ready for the page.
std::string emit_script(std::string_view name, const PageJson& payload);

}  // namespace platform::bridge_message
